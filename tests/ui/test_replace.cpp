// No file is replaced unasked: a target that exists is replaced only when
// it was chosen in a save dialog (which asks first) and is still as it was
// then, or when the user says yes to the window's question; and a new
// source lets go of the target chosen for the one before.
#include "listjobs.h"
#include "tempdir.h"
#include "uitest.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTest>

using namespace tessily;
using namespace tessily::test;

namespace {

const std::string kOld = "old\r\n";
const std::string kSource = "http://a.com/1\r\nhttp://b.com/2\r\nhttp://a.com/1\r\n";

// How a target that exists got into its place.
enum class Case {
    DedupTargetDropped,      // dropped on the target field: no dialog asked
    DedupRemovedUnchosen,    // the removed lines' file set without its dialog
    DedupTargetWrittenSince, // chosen, then written by the run before
    MergeTargetDropped,
    SplitPartsOfAnEarlierSplit, // nobody chose their names
    SplitPartAfterAGap,         // the second part there, not the first
    SubtractTargetDropped,
    CountTargetWrittenSince,
    ChangedByAnotherProgram, // chosen in its dialog, then rewritten by another program
};

} // namespace

Q_DECLARE_METATYPE(Case)

class Replace : public QObject {
    Q_OBJECT
private slots:
    void existingFileReplacedOnlyAfterAsking_data();
    void existingFileReplacedOnlyAfterAsking();
    void chosenInTheSaveDialogIsNotAskedAgain();
    void newSourceLetsGoOfTheTarget_data();
    void newSourceLetsGoOfTheTarget();
    void listJobsNewSourceLetsGoOfTheTarget();
};

void Replace::existingFileReplacedOnlyAfterAsking_data() {
    QTest::addColumn<Case>("how");
    QTest::addColumn<QStringList>("asked"); // the files the question names
    auto row = [](const char* name, Case how, QStringList asked) {
        QTest::newRow(name) << how << asked;
    };
    row("dedup, target dropped on its field", Case::DedupTargetDropped, {"d.txt"});
    row("dedup, removed lines' file chosen in no dialog", Case::DedupRemovedUnchosen, {"r.txt"});
    row("dedup, target written by the run before", Case::DedupTargetWrittenSince, {"d.txt"});
    row("merge, target dropped on its field", Case::MergeTargetDropped, {"m.txt"});
    row("split, parts of an earlier split", Case::SplitPartsOfAnEarlierSplit,
        {"s_split_1.txt", "s_split_2.txt"});
    row("split, a part after a gap", Case::SplitPartAfterAGap, {"s_split_2.txt"});
    row("subtract, target dropped on its field", Case::SubtractTargetDropped, {"d.txt"});
    row("count, target written by the run before", Case::CountTargetWrittenSince, {"d.txt"});
    row("dedup, target rewritten by another program", Case::ChangedByAnotherProgram, {"d.txt"});
}

void Replace::existingFileReplacedOnlyAfterAsking() {
    QFETCH(Case, how);
    QFETCH(QStringList, asked);
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString d = Q(dir / "d.txt");
    TListJobDialog* jobs = nullptr;
    QAbstractButton* run = form.btnurl;
    switch (how) {
    case Case::DedupTargetDropped:
        WriteFile(dir / "d.txt", kOld);
        Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
        QVERIFY(Drop(form.eddst, {d}));
        break;
    case Case::DedupRemovedUnchosen:
        WriteFile(dir / "r.txt", kOld);
        Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
        Choose(dialogs, form.eddst, d);
        form.dedupChoices.removed = Q(dir / "r.txt");
        break;
    case Case::DedupTargetWrittenSince:
        Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
        Choose(dialogs, form.eddst, d);
        Click(form.btnurl);
        QVERIFY(dialogs.questions.empty());
        // Rewritten once more, so that the checks below know its bytes.
        WriteFile(dir / "d.txt", kOld);
        break;
    case Case::MergeTargetDropped:
        WriteFile(dir / "m.txt", kOld);
        SelectMergeFiles(dialogs, form, {Q(dir / "s.txt")});
        QVERIFY(Drop(form.edmergedst, {Q(dir / "m.txt")}));
        run = form.btnmergeexecute;
        break;
    case Case::SplitPartsOfAnEarlierSplit:
    case Case::SplitPartAfterAGap:
        if (how == Case::SplitPartsOfAnEarlierSplit)
            WriteFile(dir / "s_split_1.txt", kOld);
        WriteFile(dir / "s_split_2.txt", kOld);
        // Not a part of this split's.
        WriteFile(dir / "s_split_02.txt", kOld);
        Choose(dialogs, form.edSplitSource, Q(dir / "s.txt"));
        form.edLines->setText("2");
        run = form.btnSplit;
        break;
    case Case::SubtractTargetDropped:
        WriteFile(dir / "d.txt", kOld);
        WriteFile(dir / "l.txt", "http://b.com/2\r\n");
        form.actSubtract->trigger();
        jobs = form.listJobs;
        Choose(dialogs, jobs->edsrc, Q(dir / "s.txt"));
        dialogs.listAnswers.push_back({Q(dir / "l.txt")});
        Click(jobs->btnadd);
        QVERIFY(Drop(jobs->eddst, {d}));
        run = jobs->btnrun;
        break;
    case Case::CountTargetWrittenSince:
        form.actCount->trigger();
        jobs = form.listJobs;
        dialogs.listAnswers.push_back({Q(dir / "s.txt")});
        Click(jobs->btnadd);
        Choose(dialogs, jobs->eddst, d);
        Click(jobs->btnrun);
        QVERIFY(dialogs.questions.empty());
        WriteFile(dir / "d.txt", kOld);
        run = jobs->btnrun;
        break;
    case Case::ChangedByAnotherProgram:
        WriteFile(dir / "d.txt", "as the user saw it\r\n");
        Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
        Choose(dialogs, form.eddst, d);
        WriteFile(dir / "d.txt", kOld);
        break;
    }
    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));
    const auto before = dir.List();
    QString question = asked.size() == 1 ? QString() : "These files already exist:";
    for (const QString& name : asked)
        question += asked.size() == 1 ? "\"" + Q(dir.path()) + "/" + name + "\" already exists."
                                      : "\n\"" + Q(dir.path()) + "/" + name + "\"";
    question += asked.size() == 1 ? "\nReplace it?" : "\nReplace them?";
    QWidget* const owner = jobs != nullptr ? static_cast<QWidget*>(jobs) : &form;
    const QString result = form.lblresult->text();

    // No: nothing runs, nothing changes.
    dialogs.questionAnswers = {false};
    Click(run);
    QCOMPARE(dialogs.questions.size(), size_t(1));
    QCOMPARE(dialogs.questions[0].text, question);
    QCOMPARE(dialogs.questions[0].caption, kProduct);
    QCOMPARE(dialogs.questions[0].owner, owner);
    QCOMPARE(dir.List(), before);
    for (const QString& name : asked)
        QVERIFY(ReadFile(dir / name.toStdString()) == kOld);
    QCOMPARE(form.lblresult->text(), result);
    QVERIFY(!form.busy);

    // Yes: the job runs and replaces them.
    dialogs.questionAnswers = {true};
    Click(run);
    QCOMPARE(dialogs.questions.size(), size_t(2));
    QCOMPARE(dialogs.questions[1].text, question);
    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));
    for (const QString& name : asked)
        QVERIFY2(ReadFile(dir / name.toStdString()) != kOld, qPrintable(name));
    QCOMPARE(dialogs.unexpected, 0);
}

void Replace::chosenInTheSaveDialogIsNotAskedAgain() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    WriteFile(dir / "d.txt", kOld);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    // The save dialog asked before it gave back a file that exists.
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));

    Click(form.btnurl);

    QVERIFY(dialogs.questions.empty());
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    QVERIFY(ReadFile(dir / "d.txt") != kOld);
    // Chosen again in the dialog, the file the run wrote is agreed to anew.
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));
    Click(form.btnurl);
    QVERIFY(dialogs.questions.empty());
    QCOMPARE(dialogs.unexpected, 0);
}

void Replace::newSourceLetsGoOfTheTarget_data() {
    QTest::addColumn<QString>("how"); // how the new source comes
    QTest::addColumn<bool>("kept");   // the target stays
    QTest::newRow("File > Open List") << "open" << false;
    QTest::newRow("File > Open Recent") << "recent" << false;
    QTest::newRow("dropped on the source field") << "drop" << false;
    QTest::newRow("given to the program") << "arguments" << false;
    QTest::newRow("the same source again") << "same" << true;
}

void Replace::newSourceLetsGoOfTheTarget() {
    QFETCH(QString, how);
    QFETCH(bool, kept);
    TempDir dir;
    WriteFile(dir / "a.txt", kSource);
    WriteFile(dir / "b.txt", kSource);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    // A target chosen before any source belongs to the first source.
    Choose(dialogs, form.eddst, Q(dir / "a_dedup.txt"));
    Choose(dialogs, form.edsrc, Q(dir / "b.txt"));
    Choose(dialogs, form.edsrc, Q(dir / "a.txt"));
    QCOMPARE(form.eddst->text(), QString());
    Choose(dialogs, form.eddst, Q(dir / "a_dedup.txt"));
    QCOMPARE(form.eddst->text(), Q(dir / "a_dedup.txt"));
    const QString next = how == "same" ? Q(dir / "a.txt") : Q(dir / "b.txt");

    if (how == "open" || how == "same") {
        dialogs.fileAnswers.push_back(next);
        form.actOpen->trigger();
    } else if (how == "recent") {
        Choose(dialogs, form.edSplitSource, next); // offered under Open Recent now
        QAction* first = form.menuRecent->actions().first();
        QCOMPARE(first->toolTip(), next);
        first->trigger();
    } else if (how == "drop") {
        QVERIFY(Drop(form.edsrc, {next}));
    } else {
        form.OpenFiles({next});
    }

    QCOMPARE(form.edsrc->text(), next);
    if (kept) {
        QCOMPARE(form.eddst->text(), Q(dir / "a_dedup.txt"));
        return;
    }
    // Emptied, and the field says why; the run asks for a target.
    QCOMPARE(form.eddst->text(), QString());
    QCOMPARE(form.eddst->placeholderText(), TTargetTie::Prompt());
    const auto before = dir.List();
    Click(form.btnurl);
    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(dialogs.warnings[0].text, QString("Please select source and target file!"));
    QCOMPARE(dir.List(), before);
    // A target chosen for the new source is that source's.
    Choose(dialogs, form.eddst, Q(dir / "b_dedup.txt"));
    QCOMPARE(form.eddst->placeholderText(), QString());
    Click(form.btnurl);
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    QVERIFY(Exists(dir / "b_dedup.txt"));
    QVERIFY(!Exists(dir / "a_dedup.txt"));
    QCOMPARE(dialogs.unexpected, 0);
}

void Replace::listJobsNewSourceLetsGoOfTheTarget() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    form.actCommon->trigger();
    TListJobDialog* d = form.listJobs;
    Choose(dialogs, d->edsrc, "/lists/a.txt");
    Choose(dialogs, d->eddst, "/lists/a_common.txt");
    Choose(dialogs, d->edsrc, "/lists/b.txt");
    QCOMPARE(d->eddst->text(), QString());
    QCOMPARE(d->eddst->placeholderText(), TTargetTie::Prompt());
    // Switching jobs and back is no new source: the target chosen stays.
    Choose(dialogs, d->eddst, "/lists/b_common.txt");
    d->cbjob->setCurrentIndex(int(TListJob::kSubtract));
    d->cbjob->setCurrentIndex(int(TListJob::kCommon));
    QCOMPARE(d->edsrc->text(), QString("/lists/b.txt"));
    QCOMPARE(d->eddst->text(), QString("/lists/b_common.txt"));
    Choose(dialogs, d->edsrc, "/lists/c.txt");
    QCOMPARE(d->eddst->text(), QString());
    QCOMPARE(dialogs.unexpected, 0);
}

TESSILY_UI_TEST(Replace);

#include "test_replace.moc"
