// The list jobs through their dialog, opened from the Lists menu: subtract,
// common and count on real files, their checks, their summary, and a stop
// in each phase.
#include "algebra/worker.h"
#include "countview.h"
#include "listjobs.h"
#include "tempdir.h"
#include "uitest.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace tessily;
using namespace tessily::test;

namespace {

// The dialog as the Lists menu opens it.
TListJobDialog* Open(TForm1& form, QAction* action) {
    // The pointer is read after the trigger because opening the dialog is the action's work;
    // menuOpensTheJobChosen checks that it is set by then.
    action->trigger();
    return form.listJobs;
}

void AddLists(TScriptedDialogs& dialogs, TListJobDialog* d, const QStringList& files) {
    // The answer has to be queued before the click, since the file dialog is asked for while Click
    // runs. One entry in listAnswers is one whole selection, however many files it holds.
    dialogs.listAnswers.push_back(files);
    Click(d->btnadd);
}

// A filtering job's files, chosen through the dialog's own buttons.
void Fill(TScriptedDialogs& dialogs, TListJobDialog* d, const QString& source,
          const QStringList& lists, const QString& target) {
    Choose(dialogs, d->edsrc, source);
    AddLists(dialogs, d, lists);
    Choose(dialogs, d->eddst, target);
}

// "Done: 3 lines read, 2 written, 1 removed in 0.01 s"
void ExpectDone(TListJobDialog* d, const QString& summary) {
    // The elapsed time differs from run to run, so just its form is checked: "in 0.01 s" passes,
    // "in 0.1 s" does not. The summary is escaped so that it is matched as plain text. A failure
    // here returns from this helper alone: the test is marked as failed, but its caller goes on.
    const QRegularExpression done("^Done: " + QRegularExpression::escape(summary) +
                                  " in \\d+\\.\\d\\d s$");
    QVERIFY2(done.match(d->lblstatus->text()).hasMatch(), qPrintable(d->lblstatus->text()));
}

const std::string kSource = "http://a.com/1\r\nhttp://b.com/2\r\nhttp://a.com/1\r\n"
                            "http://c.com/3\r\nhttp://d.com/4\r\n";

// A subtract of s.txt by l1.txt and l2.txt into d.txt, ready to run.
TListJobDialog* SubtractOfTwoLists(TScriptedDialogs& dialogs, TForm1& form, const TempDir& dir) {
    // No d.txt is written here, so the first run has nothing to replace and asks no question;
    // subtract() relies on that when it counts the questions.
    WriteFile(dir / "s.txt", kSource);
    WriteFile(dir / "l1.txt", "http://b.com/2\r\n");
    WriteFile(dir / "l2.txt", "http://d.com/4\r\n");
    form.show();
    TListJobDialog* d = Open(form, form.actSubtract);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "l1.txt"), Q(dir / "l2.txt")}, Q(dir / "d.txt"));
    return d;
}

// A subtract of s.txt by a UTF-16 list, which it refuses, into d.txt.
TListJobDialog* SubtractOfAWideList(TScriptedDialogs& dialogs, TForm1& form, const TempDir& dir) {
    WriteFile(dir / "s.txt", kSource);
    // The length is given because the text holds NUL bytes, at which a plain C string would end: 2
    // bytes of byte order mark and three 2-byte units make 8. The literal is in two pieces because
    // the hex escape would otherwise take the "a" as a further digit.
    WriteFile(dir / "wide.txt", std::string("\xFF\xFE"
                                            "a\0\r\0\n\0",
                                            8));
    // An earlier target with known content lets the tests see that a refused run leaves it as it
    // was.
    WriteFile(dir / "d.txt", "old\r\n");
    form.show();
    TListJobDialog* d = Open(form, form.actSubtract);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "wide.txt")}, Q(dir / "d.txt"));
    return d;
}

// The rows of a count's file, read here on their own: COUNT<TAB>KEY, the
// line end given.
QVector<TCountRow> RowsOfFile(const std::string& text, const std::string& end, bool utf8) {
    // Every row, the last one included, has to end in `end`, and each has to hold a tab: neither
    // search result is checked.
    QVector<TCountRow> rows;
    for (size_t at = 0; at < text.size();) {
        // For "3\ta.com\r\n" the first pass finds the end at 7 and the tab at 1, giving count 3
        // and key "a.com", and goes on at 9, the end of the text.
        const size_t stop = text.find(end, at);
        const std::string line = text.substr(at, stop - at);
        // The first tab is the separator, so a key that holds tabs itself stays whole.
        const size_t tab = line.find('\t');
        TCountRow row;
        row.count = std::stoull(line.substr(0, tab));
        const std::string key = line.substr(tab + 1);
        // Windows-1252 holds no byte above 0x7F in these keys but 0xE9.
        row.key = utf8 ? QString::fromUtf8(key) : QString::fromLatin1(key);
        rows << row;
        at = stop + end.size();
    }
    return rows;
}

// Two decimals, as the table's third column shows them: 3 of 6 lines give "50.00%", 2 of 6 give
// "33.33%". `lines` must not be zero.
QString Share(uint64_t count, uint64_t lines) {
    return QString::number(100.0 * static_cast<double>(count) / static_cast<double>(lines), 'f',
                           2) +
           "%";
}

// The dialog's subtract and common wait at `gate` before they run.
class HeldListJobs : public TListJobDialog {
public:
    HeldListJobs(TDialogs& dialogs, QWidget* parent, Gate& gate)
        : TListJobDialog(dialogs, parent), gate_(gate) {}
    int destroyed = 0;

protected:
    // This replaces the worker of the set operations alone; a count started in this dialog is not
    // held at the gate.
    std::unique_ptr<TSetOpThread> CreateSetOpThread() override {
        return NewWorker<HeldWorker<TSetOpThread>>(gate_, destroyed, std::string());
    }

private:
    // Held by reference, so the gate must outlive the dialog. The test declares its gate before
    // the window, whose destruction takes this child dialog with it.
    Gate& gate_;
};

// A main window that differs from the real one just in the dialog it creates, so the Lists menu
// leads to HeldListJobs by the usual path and Open() works on it unchanged.
class HeldListForm : public TForm1 {
public:
    HeldListForm(TDialogs& dialogs, Gate& gate) : TForm1(dialogs), dialogs_(dialogs), gate_(gate) {}

protected:
    TListJobDialog* CreateListJobDialog() override {
        // With the window as parent, Qt deletes the dialog together with the window.
        return new HeldListJobs(dialogs_, this, gate_);
    }

private:
    TDialogs& dialogs_;
    Gate& gate_;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot it is named after, which then runs once per row. Each test builds its own window and
// scripted answers, so none depends on another having run.
class ListJobs : public QObject {
    Q_OBJECT
private slots:
    void menuOpensTheJobChosen_data();
    void menuOpensTheJobChosen();
    void subtract();
    void commonWithTheRemovedLines();
    void countByHost();
    void utf8ListsUnderTheUtf8Encoding();
    void missingChoicesAreSaid_data();
    void missingChoicesAreSaid();
    void aRefusedListIsNamed();
    void cancelInEachPhase_data();
    void cancelInEachPhase();
    void eachJobKeepsItsOwnChoices();
    void countShowsItsRowsAsATableAndAChart_data();
    void countShowsItsRowsAsATableAndAChart();
    void countTableSortsByEachColumn();
    void aDoneJobAfterAFailedOneShowsItsOwnEnd();
    void theJobGoesOnWhileTheQuestionIsUp();
};

void ListJobs::menuOpensTheJobChosen_data() {
    // The action is passed by name because the QAction itself belongs to a window that does not
    // exist until the test body builds it.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("job");
    QTest::addColumn<bool>("source"); // a source field of its own
    QTest::newRow("subtract") << "actSubtract" << int(TListJob::kSubtract) << true;
    QTest::newRow("common") << "actCommon" << int(TListJob::kCommon) << true;
    QTest::newRow("count") << "actCount" << int(TListJob::kCount) << false;
}

void ListJobs::menuOpensTheJobChosen() {
    QFETCH(QString, action);
    QFETCH(int, job);
    QFETCH(bool, source);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QAction* a = action == "actSubtract" ? form.actSubtract
                 : action == "actCommon" ? form.actCommon
                                         : form.actCount;
    TListJobDialog* d = Open(form, a);
    QVERIFY(d);
    QVERIFY(d->isVisible());
    QCOMPARE(d->windowModality(), Qt::WindowModal);
    QCOMPARE(int(d->Job()), job);
    // `source` tells the two shapes of the dialog apart. Subtract and common have a source field
    // and can keep the removed lines; count has neither, takes its sources from the list box and
    // offers a limit on the rows instead.
    QCOMPARE(d->edsrc->isVisible(), source);
    QCOMPARE(d->sptop->isVisible(), !source);
    QCOMPARE(d->ckremoved->isEnabled(), source);
    QCOMPARE(d->lbllists->text(), source ? QString("&Lists:") : QString("S&ources:"));
    // With no job running the button is shown but cannot be pressed; cancelInEachPhase checks that
    // it is enabled during a run.
    QVERIFY(d->btncancel->isVisible());
    QVERIFY(!d->btncancel->isEnabled());
    d->close();
}

void ListJobs::subtract() {
    TempDir dir;
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    TListJobDialog* d = SubtractOfTwoLists(dialogs, form, dir);
    QStringList phases;
    // The label is read at the moment of the signal, so the dialog has to set the text before it
    // reports the phase; otherwise the words of the phase before would be recorded.
    connect(d, &TListJobDialog::phaseReported, d, [&](int) { phases << d->lblstatus->text(); });

    // The checks below read the finished file at once, so they rely on Click returning after the
    // job has ended.
    Click(d->btnrun);

    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://a.com/1\r\nhttp://c.com/3\r\n"));
    ExpectDone(d, "5 lines read, 2 written, 3 removed");
    // The phases in their words, as the panels show theirs.
    QVERIFY2(phases.contains("Reading lists..."), qPrintable(phases.join('|')));
    QVERIFY(!d->busy);
    QVERIFY(d->btnrun->isEnabled());
    QCOMPARE(d->Lists(), (QStringList{Q(dir / "l1.txt"), Q(dir / "l2.txt")}));
    // A list taken out is no longer run against. The target the first run
    // wrote is replaced only once the user agrees.
    d->lstlists->item(1)->setSelected(true);
    Click(d->btnremove);
    QCOMPARE(d->Lists(), QStringList{Q(dir / "l1.txt")});
    // Queued before the click, because the question is put while the run is being started.
    dialogs.questionAnswers = {true};
    Click(d->btnrun);
    // The count covers both runs: one question in all means that the first run, which had no d.txt
    // to replace, did not ask.
    QCOMPARE(dialogs.questions.size(), size_t(1));
    QCOMPARE(dialogs.questions[0].text,
             "\"" + Q(dir / "d.txt") + "\" already exists.\nReplace it?");
    QCOMPARE(dialogs.questions[0].owner, d);
    QCOMPARE(ReadFile(dir / "d.txt"),
             std::string("http://a.com/1\r\nhttp://c.com/3\r\nhttp://d.com/4\r\n"));
    QCOMPARE(dialogs.unexpected, 0);
}

void ListJobs::commonWithTheRemovedLines() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    // The path /9 does not occur in the source, so compared as whole lines the two files have
    // nothing in common. Any match comes from the host key.
    WriteFile(dir / "l.txt", "http://a.com/9\r\nhttp://c.com/9\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actCommon);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "l.txt")}, Q(dir / "d.txt"));
    // The index is the enum's value, so the entries of the combo box must stand in the order of
    // TKeyKind.
    d->cbkey->setCurrentIndex(int(TKeyKind::kHost));
    // Ticking the box asks where the removed lines go.
    dialogs.fileAnswers.push_back(Q(dir / "r.txt"));
    // click() emits the clicked signal as a user's click does, which setChecked() would not; the
    // file answer must already be queued by then.
    d->ckremoved->click();
    QVERIFY(d->ckremoved->isChecked());
    QCOMPARE(d->edremoved->text(), Q(dir / "r.txt"));

    Click(d->btnrun);

    QVERIFY(dialogs.warnings.empty());
    // The hosts of the source are a, b, a, c, d, and the list holds a and c. The first a.com line
    // and the c.com line are written; b.com, the second a.com line and d.com go to r.txt in source
    // order, so the 5 lines read are split into 2 and 3.
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://a.com/1\r\nhttp://c.com/3\r\n"));
    QCOMPARE(ReadFile(dir / "r.txt"),
             std::string("http://b.com/2\r\nhttp://a.com/1\r\nhttp://d.com/4\r\n"));
    ExpectDone(d, "5 lines read, 2 written, 3 removed");
}

void ListJobs::countByHost() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    // These two lines count towards a.com and b.com only if the host is taken without regard to
    // case and without its port.
    WriteFile(dir / "t.txt", "http://A.com/x\r\nhttp://b.com:8080/\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actCount);
    AddLists(dialogs, d, {Q(dir / "s.txt"), Q(dir / "t.txt")});
    Choose(dialogs, d->eddst, Q(dir / "c.txt"));
    d->cbkey->setCurrentIndex(int(TKeyKind::kHost));
    d->sptop->setValue(2);

    Click(d->btnrun);

    QVERIFY(dialogs.warnings.empty());
    // s.txt gives a.com 2 and b.com, c.com and d.com 1 each; t.txt adds one to a.com and one to
    // b.com. That makes 7 lines and 4 keys, of which the limit of 2 lets the two largest through.
    QCOMPARE(ReadFile(dir / "c.txt"), std::string("3\ta.com\r\n2\tb.com\r\n"));
    ExpectDone(d, "7 lines read, 4 keys, 2 rows written");
}

void ListJobs::utf8ListsUnderTheUtf8Encoding() {
    TempDir dir;
    // The source starts with a UTF-8 byte order mark and the list does not. The mark must not
    // become part of the first line's key or text.
    WriteFile(dir / "s.txt", "\xEF\xBB\xBFhttp://a.com/\xC3\xA9\r\nhttp://b.com/\r\n");
    WriteFile(dir / "l.txt", "http://b.com/\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actSubtract);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "l.txt")}, Q(dir / "d.txt"));
    d->cbencoding->setCurrentIndex(static_cast<int>(TTextEncoding::kUtf8));

    Click(d->btnrun);

    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));
    // The two bytes of the accented letter come through unchanged, and the byte order mark is not
    // carried into the target.
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://a.com/\xC3\xA9\r\n"));
}

void ListJobs::missingChoicesAreSaid_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("source");
    QTest::addColumn<bool>("lists");
    QTest::addColumn<bool>("target");
    QTest::addColumn<QString>("message");
    const QString filter = "Please select the source, at least one list and the target file!";
    const QString count = "Please select the sources and the target file!";
    QTest::newRow("subtract, no list") << "actSubtract" << true << false << true << filter;
    QTest::newRow("common, no source") << "actCommon" << false << true << true << filter;
    QTest::newRow("subtract, no target") << "actSubtract" << true << true << false << filter;
    // Count has no source field, so `source` is false in both of its rows and `lists` stands for
    // its sources. Each row of the table leaves out one choice that its job needs.
    QTest::newRow("count, no source") << "actCount" << false << false << true << count;
    QTest::newRow("count, no target") << "actCount" << false << true << false << count;
}

void ListJobs::missingChoicesAreSaid() {
    QFETCH(QString, action);
    QFETCH(bool, source);
    QFETCH(bool, lists);
    QFETCH(bool, target);
    QFETCH(QString, message);
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    // Taken after s.txt is written, so that equal listings at the end mean the refused run created
    // nothing, not even an empty target.
    const auto before = dir.List();
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, action == "actSubtract" ? form.actSubtract
                                   : action == "actCommon" ? form.actCommon
                                                           : form.actCount);
    if (source)
        Choose(dialogs, d->edsrc, Q(dir / "s.txt"));
    // The source doubles as the list: its content does not matter, because a choice is missing in
    // each row and the run is turned down before it starts.
    if (lists)
        AddLists(dialogs, d, {Q(dir / "s.txt")});
    if (target)
        Choose(dialogs, d->eddst, Q(dir / "d.txt"));

    Click(d->btnrun);

    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(dialogs.warnings[0].text, message);
    QCOMPARE(dialogs.warnings[0].caption, kProduct);
    QCOMPARE(dialogs.warnings[0].owner, d);
    // An empty status, not "Failed": a missing choice is not a job that ended badly, unlike the
    // refused list in aRefusedListIsNamed.
    QCOMPARE(d->lblstatus->text(), QString());
    QCOMPARE(dir.List(), before);
}

void ListJobs::aRefusedListIsNamed() {
    TempDir dir;
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    TListJobDialog* d = SubtractOfAWideList(dialogs, form, dir);

    Click(d->btnrun);

    QCOMPARE(dialogs.warnings.size(), size_t(1));
    // Just the path is looked for, which is what tells the user which of several lists to take
    // out; the rest of the wording is free to change.
    QVERIFY2(dialogs.warnings[0].text.contains(Q(dir / "wide.txt")),
             qPrintable(dialogs.warnings[0].text));
    QCOMPARE(d->lblstatus->text(), QString("Failed"));
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("old\r\n"));
}

void ListJobs::cancelInEachPhase_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("phase");
    // Two jobs by four phases make eight rows, each named with the words the user sees for that
    // phase.
    for (const char* job : {"subtract", "count"})
        for (int phase : {kAlgebraReading, kAlgebraSorting, kAlgebraComparing, kAlgebraWriting})
            QTest::newRow(qPrintable(QString("%1, %2").arg(job, AlgebraStatusText(phase))))
                << QString(job) << phase;
}

void ListJobs::cancelInEachPhase() {
    QFETCH(QString, job);
    QFETCH(int, phase);
    TempDir dir;
    // The host repeats every 40 lines and the page every 700, so a whole line repeats every 1400:
    // 1400 distinct lines among 3000. The line in l.txt is the one for i = 1, 1401 and 2801, so
    // the subtract has something to remove.
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "http://h" + std::to_string(i % 40) + ".example/" + std::to_string(i % 700) + "\r\n";
    WriteFile(dir / "s.txt", big);
    WriteFile(dir / "l.txt", "http://h1.example/1\r\n");
    WriteFile(dir / "d.txt", "old\r\n");
    // d.txt is already there, so the listing afterwards shows whether a cancelled run left a
    // temporary file behind or took the old target away.
    const auto before = dir.List();
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    const bool count = job == "count";
    TListJobDialog* d = Open(form, count ? form.actCount : form.actSubtract);
    if (count) {
        AddLists(dialogs, d, {Q(dir / "s.txt"), Q(dir / "l.txt")});
        // Line keys are counted through every phase.
        d->cbkey->setCurrentIndex(int(TKeyKind::kLine));
    } else {
        Choose(dialogs, d->edsrc, Q(dir / "s.txt"));
        AddLists(dialogs, d, {Q(dir / "l.txt")});
    }
    Choose(dialogs, d->eddst, Q(dir / "d.txt"));
    QList<int> seen;
    bool clicked = false;
    // The cancel is clicked from inside the report, while the job is in that very phase. `clicked`
    // is set before the click, so a further report of the same phase cannot press the button
    // again.
    connect(d, &TListJobDialog::phaseReported, d, [&](int code) {
        seen << code;
        if (code == phase && !clicked) {
            clicked = true;
            QVERIFY(d->btncancel->isEnabled());
            Click(d->btncancel);
        }
    });

    Click(d->btnrun);

    // A job may pass over a phase; then nothing was cancelled, the job ran to its end and the
    // checks below would not apply. The row is skipped, not failed.
    if (!clicked)
        QSKIP(qPrintable(QString("%1 does not go through this phase (phases: %2)")
                             .arg(job)
                             .arg(QString::number(seen.size()))));
    // A cancel is the user's own wish, so it ends with its own status and no warning box, and the
    // earlier target keeps its content.
    QCOMPARE(d->lblstatus->text(), QString("Cancelled"));
    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(dir.List(), before);
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("old\r\n"));
    QVERIFY(!d->busy);
    QVERIFY(d->btnrun->isEnabled());
    QVERIFY(!d->btncancel->isEnabled());
}

void ListJobs::eachJobKeepsItsOwnChoices() {
    TempDir dir;
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    TListJobDialog* d = SubtractOfTwoLists(dialogs, form, dir);
    d->cbkey->setCurrentIndex(int(TKeyKind::kHost));
    dialogs.fileAnswers.push_back(Q(dir / "r.txt"));
    d->ckremoved->click();
    Click(d->btnrun);
    ExpectDone(d, "5 lines read, 2 written, 3 removed");
    // The full text with its elapsed time is kept, so the later comparison shows that the old
    // status was restored and not put together anew.
    const QString subtractDone = d->lblstatus->text();

    // Count starts from nothing of subtract's: no lists as sources, no
    // target, and no removed lines at all.
    d->cbjob->setCurrentIndex(int(TListJob::kCount));
    QCOMPARE(d->Lists(), QStringList());
    QCOMPARE(d->eddst->text(), QString());
    // Subtract was left on the host key, so the line key here is count's own starting value.
    QCOMPARE(d->cbkey->currentIndex(), int(TKeyKind::kLine));
    QVERIFY(!d->ckremoved->isVisible());
    QVERIFY(!d->ckremoved->isChecked());
    QVERIFY(!d->lblremoved->isVisible());
    QVERIFY(!d->edremoved->isVisible());
    QCOMPARE(d->lblstatus->text(), QString());
    AddLists(dialogs, d, {Q(dir / "s.txt")});
    Choose(dialogs, d->eddst, Q(dir / "c.txt"));
    d->cbkey->setCurrentIndex(int(TKeyKind::kSite));
    d->sptop->setValue(3);

    // Back to subtract, through the menu: everything as it was left.
    form.actSubtract->trigger();
    // The same `d` is used from here on: the menu has to switch the open dialog to the other job,
    // not make a new one. Every field set before the change is then compared, the removed lines'
    // path included.
    QCOMPARE(int(d->Job()), int(TListJob::kSubtract));
    QCOMPARE(d->edsrc->text(), Q(dir / "s.txt"));
    QCOMPARE(d->Lists(), (QStringList{Q(dir / "l1.txt"), Q(dir / "l2.txt")}));
    QCOMPARE(d->eddst->text(), Q(dir / "d.txt"));
    QCOMPARE(d->cbkey->currentIndex(), int(TKeyKind::kHost));
    QVERIFY(d->ckremoved->isVisible());
    QVERIFY(d->ckremoved->isChecked());
    QVERIFY(d->ckremoved->isEnabled());
    QCOMPARE(d->edremoved->text(), Q(dir / "r.txt"));
    QVERIFY(d->edremoved->isEnabled());
    QCOMPARE(d->lblstatus->text(), subtractDone);

    // Common has choices of its own, still empty.
    d->cbjob->setCurrentIndex(int(TListJob::kCommon));
    QCOMPARE(d->edsrc->text(), QString());
    QCOMPARE(d->Lists(), QStringList());
    QVERIFY(!d->ckremoved->isChecked());

    // Count's, kept, run as chosen.
    d->cbjob->setCurrentIndex(int(TListJob::kCount));
    QCOMPARE(d->Lists(), QStringList{Q(dir / "s.txt")});
    QCOMPARE(d->eddst->text(), Q(dir / "c.txt"));
    QCOMPARE(d->cbkey->currentIndex(), int(TKeyKind::kSite));
    QCOMPARE(d->sptop->value(), 3);
    Click(d->btnrun);
    // The sites of kSource are a.com twice and b.com, c.com and d.com once each. Ties go by key,
    // so the limit of 3 cuts off d.com.
    QCOMPARE(ReadFile(dir / "c.txt"), std::string("2\ta.com\r\n1\tb.com\r\n1\tc.com\r\n"));
    // The subtract's files as its run left them.
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://a.com/1\r\nhttp://c.com/3\r\n"));
    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));
    QCOMPARE(dialogs.unexpected, 0);
}

void ListJobs::countShowsItsRowsAsATableAndAChart_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("keys");  // of the rows, in the file's order
    QTest::addColumn<QList<int>>("counts"); // likewise
    QTest::addColumn<bool>("warned");       // the run warns of what it read
    const QString e = QString::fromUtf8("\xC3\xA9");
    QTest::newRow("CR LF list, Windows-1252")
        << QByteArray("http://b.com/\r\nhttp://a.com/\xE9\r\nhttp://b.com/\r\nhttp://c.com/\r\n"
                      "http://a.com/\xE9\r\nhttp://b.com/\r\n")
        << QStringList{"http://b.com/", "http://a.com/" + e, "http://c.com/"} << QList<int>{3, 2, 1}
        << false;
    QTest::newRow("LF list, UTF-8")
        << QByteArray("http://b.com/\nhttp://a.com/\xC3\xA9\nhttp://b.com/\nhttp://c.com/\n"
                      "http://a.com/\xC3\xA9\nhttp://b.com/\n")
        << QStringList{"http://b.com/", "http://a.com/" + e, "http://c.com/"} << QList<int>{3, 2, 1}
        << false;
    // Only CR LF ends a row of a CR LF list: the LF is the key's.
    QTest::newRow("CR LF list, an LF inside a line")
        << QByteArray("http://a.com/x\ny\r\nhttp://b.com/\r\nhttp://a.com/x\ny\r\n"
                      "http://c.com/\r\nhttp://d.com/\r\nhttp://e.com/\r\n")
        << QStringList{"http://a.com/x\ny", "http://b.com/", "http://c.com/", "http://d.com/",
                       "http://e.com/"}
        << QList<int>{2, 1, 1, 1, 1} << true;
    // Every one of more keys than the chart holds.
    QByteArray many;
    // Fourteen keys, from 15 lines for the first down to 2 for the last. No two counts are equal,
    // so the expected order does not hang on how ties are settled.
    QStringList manyKeys;
    QList<int> manyCounts;
    for (int i = 0; i < 14; ++i) {
        const QString key = QString("http://h%1.example/").arg(QChar('a' + i));
        for (int n = 0; n < 15 - i; ++n)
            many += key.toLatin1() + "\r\n";
        manyKeys << key;
        manyCounts << 15 - i;
    }
    QTest::newRow("more keys than bars") << many << manyKeys << manyCounts << false;
}

void ListJobs::countShowsItsRowsAsATableAndAChart() {
    QFETCH(QByteArray, list);
    QFETCH(QStringList, keys);
    QFETCH(QList<int>, counts);
    QFETCH(bool, warned);
    TempDir dir;
    WriteFile(dir / "s.txt", list.toStdString());
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actCount);
    QVERIFY(!d->countView->isVisible());
    AddLists(dialogs, d, {Q(dir / "s.txt")});
    Choose(dialogs, d->eddst, Q(dir / "c.txt"));

    Click(d->btnrun);

    QCOMPARE(dialogs.warnings.size(), size_t(warned ? 1 : 0));
    // `lf` serves as the UTF-8 flag too: in this table the LF list is the one in UTF-8. The row
    // with an LF inside a line also holds CR, so it counts as a CR LF list.
    const bool lf = list.contains("\n") && !list.contains("\r");
    // Counting whole line ends gives 6 for the row with an LF inside a line, since the lone LF
    // there ends nothing.
    const uint64_t lines = static_cast<uint64_t>(list.count(lf ? "\n" : "\r\n"));
    // The file holds what the test expects, and the table and chart what the
    // file holds.
    const QVector<TCountRow> file = RowsOfFile(ReadFile(dir / "c.txt"), lf ? "\n" : "\r\n", lf);
    // The sizes are compared first, because a mismatch leaves the test before the loops below
    // index one list by the length of the other.
    QCOMPARE(file.size(), keys.size());
    for (int i = 0; i < keys.size(); ++i) {
        QCOMPARE(file[i].key, keys[i]);
        QCOMPARE(file[i].count, uint64_t(counts[i]));
    }
    QVERIFY(d->countView->isVisible());
    QTableView* table = d->countView->tblcounts;
    QCOMPARE(table->model()->rowCount(), file.size());
    QCOMPARE(table->model()->headerData(0, Qt::Horizontal).toString(), QString("Key"));
    QCOMPARE(table->model()->headerData(1, Qt::Horizontal).toString(), QString("Count"));
    QCOMPARE(table->model()->headerData(2, Qt::Horizontal).toString(), QString("Share of lines"));
    for (int i = 0; i < file.size(); ++i)
        QCOMPARE(d->countView->RowTexts(i),
                 (QStringList{file[i].key, QString::number(file[i].count),
                              Share(file[i].count, lines)}));
    const int bars = std::min<int>(file.size(), TKeyBarChart::kBars);
    // With fewer rows than the chart has bars, each row gets one; otherwise the chart holds the
    // first kBars rows.
    QCOMPARE(d->countView->chart->Bars(), file.mid(0, bars));
    QVERIFY(d->countView->chart->isVisible());
    // Each bar as long as its count says, the first the longest.
    const double unit = d->countView->chart->BarRect(0).width() / double(file[0].count);
    for (int i = 0; i < bars; ++i)
        QVERIFY2(std::abs(d->countView->chart->BarRect(i).width() - unit * double(file[i].count)) <=
                     1.5,
                 qPrintable(QString("bar %1").arg(i)));
    QCOMPARE(
        d->countView->lblcounts->text(),
        QString("The %1 rows of \"c.txt\"; the first %2 in the chart").arg(file.size()).arg(bars));
    // Keys and rows are the same number because the limit on the rows was left as the dialog sets
    // it, which lets every key of these lists through.
    ExpectDone(d, QString("%1 lines read, %2 keys, %2 rows written").arg(lines).arg(file.size()));

    // Another job shows no count; count shows its own again.
    d->cbjob->setCurrentIndex(int(TListJob::kSubtract));
    QVERIFY(!d->countView->isVisible());
    d->cbjob->setCurrentIndex(int(TListJob::kCount));
    // No run lies between the two changes of job, so the view has to keep its rows while another
    // job is shown.
    QVERIFY(d->countView->isVisible());
    QCOMPARE(d->countView->RowTexts(0).at(0), file[0].key);
}

void ListJobs::countTableSortsByEachColumn() {
    // 1200 keys, each 1 to 3 times: more rows than the table takes.
    TempDir dir;
    // 7919 has no common factor with 1200, so the product modulo 1200 meets each key number once,
    // in scattered order: i = 1 gives k719, written twice. The file has 400 keys of each count
    // from 1 to 3, 2400 lines in all.
    std::string list;
    for (int i = 0; i < 1200; ++i)
        for (int n = 0; n <= i % 3; ++n)
            list += "http://k" + std::to_string((i * 7919) % 1200) + ".example/\r\n";
    WriteFile(dir / "s.txt", list);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actCount);
    AddLists(dialogs, d, {Q(dir / "s.txt")});
    Choose(dialogs, d->eddst, Q(dir / "c.txt"));
    Click(d->btnrun);
    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));

    const QVector<TCountRow> file = RowsOfFile(ReadFile(dir / "c.txt"), "\r\n", false);
    QCOMPARE(file.size(), 1200);
    TCountView* view = d->countView;
    QCOMPARE(view->tblcounts->model()->rowCount(), TCountView::kTableRows);
    // The numbers are written out, so a change of kTableRows or of the chart's bars shows up here
    // as well.
    QCOMPARE(view->lblcounts->text(),
             QString("The first 1000 of the 1200 rows of \"c.txt\"; the first 10 in the chart"));
    // Reads the table back as the user sees it, row by row in the displayed order, so it can be
    // compared with rows taken from the file.
    auto shown = [&] {
        QVector<TCountRow> rows;
        for (int i = 0; i < view->tblcounts->model()->rowCount(); ++i)
            rows << TCountRow{view->RowTexts(i)[0], view->RowTexts(i)[1].toULongLong()};
        return rows;
    };
    // At first in the file's order: the most first, ties by key.
    QCOMPARE(shown(), file.mid(0, TCountView::kTableRows));
    QHeaderView* header = view->tblcounts->horizontalHeader();
    // A header takes its mouse events on its viewport, so the click is sent there, a few pixels
    // inside the section and not on its border.
    auto clickHeader = [&](int column) {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, {},
            QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    // Each click sorts the file's rows anew; rows of one count or key keep
    // the file's order.
    QList<Qt::SortOrder> orders;
    // The second 0 checks that another click on the same column turns the order round. The last 1
    // checks that coming back to a column starts from its first order again.
    for (int column : {0, 0, 1, 2, 1}) {
        clickHeader(column);
        QCOMPARE(header->sortIndicatorSection(), column);
        orders << header->sortIndicatorOrder();
        const bool ascending = header->sortIndicatorOrder() == Qt::AscendingOrder;
        // The cut comes before the sort: a click orders the 1000 rows in the table and does not
        // bring in any of the 200 beyond them.
        QVector<TCountRow> expected = file.mid(0, TCountView::kTableRows);
        // Descending order swaps the operands and does not reverse the result, so that equal rows
        // stay in the file's order both ways.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const TCountRow& a, const TCountRow& b) {
                             if (column == 0)
                                 return ascending ? a.key < b.key : b.key < a.key;
                             // Count and share need one comparison between them: the share is the
                             // count over a fixed number of lines.
                             return ascending ? a.count < b.count : b.count < a.count;
                         });
        QCOMPARE(shown(), expected);
    }
    // The keys from A, then the other way; a count or a share first the most.
    QCOMPARE(orders,
             (QList<Qt::SortOrder>{Qt::AscendingOrder, Qt::DescendingOrder, Qt::DescendingOrder,
                                   Qt::DescendingOrder, Qt::DescendingOrder}));
}

void ListJobs::aDoneJobAfterAFailedOneShowsItsOwnEnd() {
    TempDir dir;
    WriteFile(dir / "l.txt", "http://b.com/2\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    TListJobDialog* d = SubtractOfAWideList(dialogs, form, dir);
    Click(d->btnrun);
    QCOMPARE(d->lblstatus->text(), QString("Failed"));
    // The window reports the end of the job as well, so a stale "Failed" could stay behind in
    // either place.
    QCOMPARE(form.lblresult->text(), QString("Failed"));

    // The same job with a list it reads, then another job: each shows how it
    // ended, in the dialog and in the window's job bar.
    d->lstlists->item(0)->setSelected(true);
    Click(d->btnremove);
    AddLists(dialogs, d, {Q(dir / "l.txt")});
    Click(d->btnrun);
    ExpectDone(d, "5 lines read, 3 written, 2 removed");
    QVERIFY2(form.lblresult->text().startsWith("5 lines read, 3 written, 2 removed in "),
             qPrintable(form.lblresult->text()));
    d->cbjob->setCurrentIndex(int(TListJob::kCount));
    AddLists(dialogs, d, {Q(dir / "s.txt")});
    Choose(dialogs, d->eddst, Q(dir / "c.txt"));
    Click(d->btnrun);
    ExpectDone(d, "5 lines read, 4 keys, 4 rows written");
    QVERIFY2(form.lblresult->text().startsWith("5 lines read, 4 keys, 4 rows written in "),
             qPrintable(form.lblresult->text()));
    // Still the one warning of the first run: neither of the later jobs added another.
    QCOMPARE(dialogs.warnings.size(), size_t(1));
}

// As the window's own: the job runs while the close question is up, and
// its time is its own.
void ListJobs::theJobGoesOnWhileTheQuestionIsUp() {
    // The job is held at the gate until the close question is up. While it is asked, the gate
    // opens, the job finishes, and a further second passes before the answer "no" is given.
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    WriteFile(dir / "l.txt", "http://b.com/2\r\n");
    TScriptedDialogs dialogs;
    Gate gate;
    HeldListForm form(dialogs, gate);
    form.show();
    TListJobDialog* d = Open(form, form.actSubtract);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "l.txt")}, Q(dir / "d.txt"));
    dialogs.questionAnswers = {false};
    bool doneWhileAsked = false;
    QElapsedTimer asked;
    dialogs.whileAsked = [&] {
        asked.start();
        gate.Open();
        // While the question is up the label says just "Done"; the full summary is looked for
        // after it is answered. The limit of 30 seconds turns a job that stands still into a
        // failed check instead of an endless wait.
        doneWhileAsked = QTest::qWaitFor([&] { return d->lblstatus->text() == "Done"; }, 30000);
        // This second is the gap that the check on the reported time measures.
        QTest::qWait(1000);
    };
    // Set up before the click, because Click does not return until the run is over; the timer
    // fires from the event loop that runs in the meantime.
    QTimer::singleShot(0, d, [&] { d->close(); });

    Click(d->btnrun);
    // If the question did not come up, whileAsked did not run, and this is what lets the worker
    // go.
    gate.Open();

    QVERIFY(doneWhileAsked);
    QCOMPARE(dialogs.questions.size(), size_t(1));
    QCOMPARE(dialogs.questions[0].text, QString("A job is running. Stop it and close the window?"));
    QVERIFY(d->isVisible());
    QCOMPARE(ReadFile(dir / "d.txt"),
             std::string("http://a.com/1\r\nhttp://c.com/3\r\nhttp://d.com/4\r\n"));
    const QRegularExpression timed("^Done: 5 lines read, 3 written, 2 removed in (\\d+\\.\\d+) s$");
    const QRegularExpressionMatch m = timed.match(d->lblstatus->text());
    QVERIFY2(m.hasMatch(), qPrintable(d->lblstatus->text()));
    // With 1.30 s gone since the question came up, the job must report less than 0.40 s. A time
    // that included the extra second of waiting would be over that bound.
    QVERIFY2(m.captured(1).toDouble() < static_cast<double>(asked.elapsed()) / 1000 - 0.9,
             qPrintable(d->lblstatus->text()));
    QCOMPARE(dialogs.unexpected, 0);
}

TESSILY_UI_TEST(ListJobs);

#include "test_listjobs.moc"
