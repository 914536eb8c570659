// The list jobs through their dialog, opened from the Lists menu: subtract,
// common and count on real files, their checks, their summary, and a stop
// in each phase.
#include "algebra/worker.h"
#include "listjobs.h"
#include "tempdir.h"
#include "uitest.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>

using namespace tessily;
using namespace tessily::test;

namespace {

// The dialog as the Lists menu opens it.
TListJobDialog* Open(TForm1& form, QAction* action) {
    action->trigger();
    return form.listJobs;
}

void AddLists(TScriptedDialogs& dialogs, TListJobDialog* d, const QStringList& files) {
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
    const QRegularExpression done("^Done: " + QRegularExpression::escape(summary) +
                                  " in \\d+\\.\\d\\d s$");
    QVERIFY2(done.match(d->lblstatus->text()).hasMatch(), qPrintable(d->lblstatus->text()));
}

const std::string kSource = "http://a.com/1\r\nhttp://b.com/2\r\nhttp://a.com/1\r\n"
                            "http://c.com/3\r\nhttp://d.com/4\r\n";

} // namespace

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
};

void ListJobs::menuOpensTheJobChosen_data() {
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
    QCOMPARE(d->edsrc->isVisible(), source);
    QCOMPARE(d->sptop->isVisible(), !source);
    QCOMPARE(d->ckremoved->isEnabled(), source);
    QCOMPARE(d->lbllists->text(), source ? QString("&Lists:") : QString("S&ources:"));
    QVERIFY(d->btncancel->isVisible());
    QVERIFY(!d->btncancel->isEnabled());
    d->close();
}

void ListJobs::subtract() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    WriteFile(dir / "l1.txt", "http://b.com/2\r\n");
    WriteFile(dir / "l2.txt", "http://d.com/4\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actSubtract);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "l1.txt"), Q(dir / "l2.txt")}, Q(dir / "d.txt"));
    QStringList phases;
    connect(d, &TListJobDialog::phaseReported, d, [&](int) { phases << d->lblstatus->text(); });

    Click(d->btnrun);

    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://a.com/1\r\nhttp://c.com/3\r\n"));
    ExpectDone(d, "5 lines read, 2 written, 3 removed");
    // The phases in their words, as the panels show theirs.
    QVERIFY2(phases.contains("Reading lists..."), qPrintable(phases.join('|')));
    QVERIFY(!d->busy);
    QVERIFY(d->btnrun->isEnabled());
    QCOMPARE(d->Lists(), (QStringList{Q(dir / "l1.txt"), Q(dir / "l2.txt")}));
    // A list taken out is no longer run against.
    d->lstlists->item(1)->setSelected(true);
    Click(d->btnremove);
    QCOMPARE(d->Lists(), QStringList{Q(dir / "l1.txt")});
    Click(d->btnrun);
    QCOMPARE(ReadFile(dir / "d.txt"),
             std::string("http://a.com/1\r\nhttp://c.com/3\r\nhttp://d.com/4\r\n"));
    QCOMPARE(dialogs.unexpected, 0);
}

void ListJobs::commonWithTheRemovedLines() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    WriteFile(dir / "l.txt", "http://a.com/9\r\nhttp://c.com/9\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actCommon);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "l.txt")}, Q(dir / "d.txt"));
    d->cbkey->setCurrentIndex(int(TKeyKind::kHost));
    // Ticking the box asks where the removed lines go.
    dialogs.fileAnswers.push_back(Q(dir / "r.txt"));
    d->ckremoved->click();
    QVERIFY(d->ckremoved->isChecked());
    QCOMPARE(d->edremoved->text(), Q(dir / "r.txt"));

    Click(d->btnrun);

    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://a.com/1\r\nhttp://c.com/3\r\n"));
    QCOMPARE(ReadFile(dir / "r.txt"),
             std::string("http://b.com/2\r\nhttp://a.com/1\r\nhttp://d.com/4\r\n"));
    ExpectDone(d, "5 lines read, 2 written, 3 removed");
}

void ListJobs::countByHost() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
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
    QCOMPARE(ReadFile(dir / "c.txt"), std::string("3\ta.com\r\n2\tb.com\r\n"));
    ExpectDone(d, "7 lines read, 4 keys, 2 rows written");
}

void ListJobs::utf8ListsUnderTheUtf8Encoding() {
    TempDir dir;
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
    const auto before = dir.List();
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, action == "actSubtract" ? form.actSubtract
                                   : action == "actCommon" ? form.actCommon
                                                           : form.actCount);
    if (source)
        Choose(dialogs, d->edsrc, Q(dir / "s.txt"));
    if (lists)
        AddLists(dialogs, d, {Q(dir / "s.txt")});
    if (target)
        Choose(dialogs, d->eddst, Q(dir / "d.txt"));

    Click(d->btnrun);

    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(dialogs.warnings[0].text, message);
    QCOMPARE(dialogs.warnings[0].caption, kProduct);
    QCOMPARE(dialogs.warnings[0].owner, d);
    QCOMPARE(d->lblstatus->text(), QString());
    QCOMPARE(dir.List(), before);
}

void ListJobs::aRefusedListIsNamed() {
    TempDir dir;
    WriteFile(dir / "s.txt", kSource);
    // A list with a UTF-16 mark is read as it says; UTF-32 is read by no
    // job.
    WriteFile(dir / "wide.txt", std::string("\xFF\xFE\0\0"
                                            "a\0\0\0\r\0\0\0\n\0\0\0",
                                            16));
    WriteFile(dir / "d.txt", "old\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    TListJobDialog* d = Open(form, form.actSubtract);
    Fill(dialogs, d, Q(dir / "s.txt"), {Q(dir / "wide.txt")}, Q(dir / "d.txt"));

    Click(d->btnrun);

    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QVERIFY2(dialogs.warnings[0].text.contains(Q(dir / "wide.txt")),
             qPrintable(dialogs.warnings[0].text));
    QCOMPARE(d->lblstatus->text(), QString("Failed"));
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("old\r\n"));
}

void ListJobs::cancelInEachPhase_data() {
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("phase");
    for (const char* job : {"subtract", "count"})
        for (int phase : {kAlgebraReading, kAlgebraSorting, kAlgebraComparing, kAlgebraWriting})
            QTest::newRow(qPrintable(QString("%1, %2").arg(job, AlgebraStatusText(phase))))
                << QString(job) << phase;
}

void ListJobs::cancelInEachPhase() {
    QFETCH(QString, job);
    QFETCH(int, phase);
    TempDir dir;
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "http://h" + std::to_string(i % 40) + ".example/" + std::to_string(i % 700) + "\r\n";
    WriteFile(dir / "s.txt", big);
    WriteFile(dir / "l.txt", "http://h1.example/1\r\n");
    WriteFile(dir / "d.txt", "old\r\n");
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
    connect(d, &TListJobDialog::phaseReported, d, [&](int code) {
        seen << code;
        if (code == phase && !clicked) {
            clicked = true;
            QVERIFY(d->btncancel->isEnabled());
            Click(d->btncancel);
        }
    });

    Click(d->btnrun);

    if (!clicked)
        QSKIP(qPrintable(QString("%1 does not go through this phase (phases: %2)")
                             .arg(job)
                             .arg(QString::number(seen.size()))));
    QCOMPARE(d->lblstatus->text(), QString("Cancelled"));
    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(dir.List(), before);
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("old\r\n"));
    QVERIFY(!d->busy);
    QVERIFY(d->btnrun->isEnabled());
    QVERIFY(!d->btncancel->isEnabled());
}

TESSILY_UI_TEST(ListJobs);

#include "test_listjobs.moc"
