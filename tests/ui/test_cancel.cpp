// Stopping a running job from the window: its Cancel button in every phase,
// Esc, and the close box, which asks first. A stopped job leaves the old
// target and nothing else, and the window says "Cancelled".
#include "tempdir.h"
#include "uitest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace tessily;
using namespace tessily::test;

namespace {

// No line of Source() equals this text, so a target that differs from it was rewritten, and one
// that equals it was left alone.
const std::string kOld = "old target\r\n";

std::string Source() {
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text +=
            "http://h" + std::to_string(i % 50) + ".example/p" + std::to_string(i % 900) + "\r\n";
    return text;
}

// One source and two old targets in a fresh folder. `before` is listed after the three writes, so
// any name added later, hidden ones included, makes ExpectUntouched fail.
struct Files {
    TempDir dir;
    std::vector<std::string> before;
    Files() {
        WriteFile(dir / "s.txt", Source());
        WriteFile(dir / "d.txt", kOld);
        WriteFile(dir / "r.txt", kOld);
        before = dir.List();
    }
    // The old targets, and not one file more.
    void ExpectUntouched() const {
        // A failed QCOMPARE or QVERIFY returns from this helper only; the calling test is marked
        // failed but runs on.
        QCOMPARE(dir.List(), before);
        QVERIFY(ReadFile(dir / "d.txt") == kOld);
        QVERIFY(ReadFile(dir / "r.txt") == kOld);
    }
};

// The window says it stopped, and is idle again.
void ExpectCancelledWindow(TScriptedDialogs& dialogs, TForm1& form) {
    QCOMPARE(form.lblresult->text(), QString("Cancelled"));
    // A stop the user asked for is not an error, so no warning may have been shown.
    QVERIFY(dialogs.warnings.empty());
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(form.btncancel->isHidden());
}

// A window whose duplicate removal of s.txt into d.txt waits at `gate`.
struct HeldDedup {
    Files f;
    TScriptedDialogs dialogs;
    Gate gate;
    HeldForm form{dialogs, gate};
    HeldDedup() {
        form.show();
        (void)QTest::qWaitForWindowExposed(&form);
        Choose(dialogs, form.edsrc, Q(f.dir / "s.txt"));
        Choose(dialogs, form.eddst, Q(f.dir / "d.txt"));
    }
};

} // namespace

class Cancel : public QObject {
    Q_OBJECT
private slots:
    void cancelButtonOnlyWhileAJobRuns();
    void dedupInEachPhase_data();
    void dedupInEachPhase();
    void escapeStopsTheRun();
    void copyingJobs_data();
    void copyingJobs();
    void closingAsksFirst_data();
    void closingAsksFirst();
    void theJobGoesOnWhileTheQuestionIsUp();
};

void Cancel::cancelButtonOnlyWhileAJobRuns() {
    Files f;
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.btncancel->isHidden());
    Choose(dialogs, form.edsrc, Q(f.dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(f.dir / "d.txt"));
    // Both start false, so a run that never reports a phase fails the checks below. Each report
    // overwrites them, so the values checked are those of the last phase.
    bool shownWhileRunning = false;
    bool enabledWhileRunning = false;
    connect(&form, &TForm1::phaseReported, &form, [&](int) {
        shownWhileRunning = form.btncancel->isVisible();
        enabledWhileRunning = form.btncancel->isEnabled();
    });
    // The job has ended by the time this returns, which is why the idle state can be checked right
    // after it; the lambda above runs in the meantime.
    Click(form.btnurl);
    QVERIFY(shownWhileRunning);
    QVERIFY(enabledWhileRunning);
    QVERIFY(form.btncancel->isHidden());
    QCOMPARE(form.lblstatus->text(), QString("Done"));
}

void Cancel::dedupInEachPhase_data() {
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("sourceOrder"); // with the removed lines, in source order
    // Two orders times four phases make eight rows, the four in hash order first.
    for (bool order : {false, true})
        for (int phase : {kStatusReading, kStatusSorting, kStatusRemoving, kStatusWriting})
            QTest::newRow(qPrintable(
                QString("%1, %2").arg(order ? "source order" : "hash order", StatusText(phase))))
                << phase << order;
}

void Cancel::dedupInEachPhase() {
    QFETCH(int, phase);
    QFETCH(bool, sourceOrder);
    Files f;
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Choose(dialogs, form.edsrc, Q(f.dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(f.dir / "d.txt"));
    form.dedupChoices.keepOrder = sourceOrder;
    // The old removed-lines file was chosen in no save dialog here: the run
    // asks before it would replace it.
    if (sourceOrder) {
        form.dedupChoices.removed = Q(f.dir / "r.txt");
        dialogs.questionAnswers = {true};
    }
    // The click lands while the worker waits for its phase to be shown, so
    // the phase is the one that sees it.
    bool clicked = false;
    connect(&form, &TForm1::phaseReported, &form, [&](int code) {
        if (code == phase && !clicked) {
            clicked = true;
            Click(form.btncancel);
        }
    });

    Click(form.btnurl);

    QVERIFY(clicked);
    QCOMPARE(form.lblstatus->text(), QString("Cancelled"));
    ExpectCancelledWindow(dialogs, form);
    f.ExpectUntouched();
    // The window goes on as before: the next run is whole, and the files
    // agreed to, unchanged by the stopped run, are not asked about again.
    Click(form.btnurl);
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    QVERIFY(ReadFile(f.dir / "d.txt") != kOld);
    QCOMPARE(dialogs.questions.size(), size_t(sourceOrder ? 1 : 0));
    QCOMPARE(dialogs.unexpected, 0);
}

void Cancel::escapeStopsTheRun() {
    Files f;
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    // Waits for activation, not just exposure, because Qt delivers keyboard focus and shortcuts to
    // the active window.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    Choose(dialogs, form.edsrc, Q(f.dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(f.dir / "d.txt"));
    bool pressed = false;
    connect(&form, &TForm1::phaseReported, &form, [&](int code) {
        if (code == kStatusSorting && !pressed) {
            pressed = true;
            QTest::keyClick(&form, Qt::Key_Escape);
        }
    });

    // Starts the run from another dedup button than the tests above, so stopping is not checked
    // through btnurl alone.
    Click(form.btndomain);

    QVERIFY(pressed);
    QCOMPARE(form.lblstatus->text(), QString("Cancelled"));
    ExpectCancelledWindow(dialogs, form);
    f.ExpectUntouched();
}

// The rows hold object names, which the test resolves with findChild once its form exists.
void Cancel::copyingJobs_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("merge") << "btnmergeexecute";
    QTest::newRow("split") << "btnSplit";
}

// Merge and split report no phases: the stop is asked while the worker is
// held before its start.
void Cancel::copyingJobs() {
    QFETCH(QString, button);
    Files f;
    TScriptedDialogs dialogs;
    Gate gate;
    HeldForm form(dialogs, gate);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Both panels are filled in whichever button the row names, so one body serves both jobs. The
    // same source is given twice to make two merge inputs.
    SelectMergeFiles(dialogs, form, {Q(f.dir / "s.txt"), Q(f.dir / "s.txt")});
    Choose(dialogs, form.edmergedst, Q(f.dir / "d.txt"));
    Choose(dialogs, form.edSplitSource, Q(f.dir / "s.txt"));
    form.edLines->setText("100");
    bool clicked = false;
    // Queued before the click on the job's button, this fires once that click's run processes
    // events. `clicked` records whether Cancel was visible then, so the later check also proves it
    // was shown. The gate opens only after the stop is asked; the other way round, the worker
    // could finish first.
    QTimer::singleShot(0, &form, [&] {
        clicked = form.btncancel->isVisible();
        Click(form.btncancel);
        gate.Open();
    });

    Click(form.findChild<QAbstractButton*>(button));
    gate.Open();

    QVERIFY(clicked);
    QCOMPARE(form.created, 1);
    QCOMPARE(form.destroyed, 1);
    ExpectCancelledWindow(dialogs, form);
    f.ExpectUntouched();
    // The dedup panel's status is its own.
    QCOMPARE(form.lblstatus->text(), QString());
}

// The value is the answer to the one question the close box asks: false keeps the job, true gives
// it up.
void Cancel::closingAsksFirst_data() {
    QTest::addColumn<bool>("agree");
    QTest::newRow("no: the run goes on") << false;
    QTest::newRow("yes: the run stops, then the window closes") << true;
}

void Cancel::closingAsksFirst() {
    QFETCH(bool, agree);
    HeldDedup held;
    auto& [f, dialogs, gate, form] = held;
    QVERIFY(form.isVisible());
    dialogs.questionAnswers = {agree};
    bool closedAtOnce = true;
    QTimer::singleShot(0, &form, [&] {
        closedAtOnce = form.close();
        gate.Open();
    });

    Click(form.btnurl);
    gate.Open();

    // Never closed under a running job.
    QVERIFY(!closedAtOnce);
    QCOMPARE(dialogs.questions.size(), size_t(1));
    QCOMPARE(dialogs.questions[0].text, QString("A job is running. Stop it and close the window?"));
    QCOMPARE(dialogs.questions[0].caption, kProduct);
    QCOMPARE(dialogs.questions[0].owner, &form);
    QVERIFY(dialogs.warnings.empty());
    if (agree) {
        QCOMPARE(form.lblstatus->text(), QString("Cancelled"));
        f.ExpectUntouched();
        QVERIFY(!form.isVisible());
    } else {
        QCOMPARE(form.lblstatus->text(), QString("Done"));
        QVERIFY(ReadFile(f.dir / "d.txt") != kOld);
        QVERIFY(form.isVisible());
    }
    QCOMPARE(dialogs.unexpected, 0);
}

// The job is let go only once the question is up, and the question stays
// up until the job is over and a second more: the job never waits for the
// answer, and its summary tells its own time, not the question's.
void Cancel::theJobGoesOnWhileTheQuestionIsUp() {
    HeldDedup held;
    auto& [f, dialogs, gate, form] = held;
    dialogs.questionAnswers = {false};
    bool doneWhileAsked = false;
    QString statusWhileAsked;
    QElapsedTimer asked;
    dialogs.whileAsked = [&] {
        asked.start();
        gate.Open();
        doneWhileAsked = QTest::qWaitFor([&] { return form.lblstatus->text() == "Done"; }, 30000);
        statusWhileAsked = form.lblstatus->text();
        QTest::qWait(1000);
    };
    QTimer::singleShot(0, &form, [&] { form.close(); });

    Click(form.btnurl);
    gate.Open();

    QVERIFY2(doneWhileAsked, qPrintable(statusWhileAsked));
    QCOMPARE(dialogs.questions.size(), size_t(1));
    QVERIFY(form.isVisible());
    QVERIFY(ReadFile(f.dir / "d.txt") != kOld);
    const QRegularExpression timed(
        "^4000 lines read, \\d+ written, \\d+ removed in (\\d+\\.\\d+) s$");
    const QRegularExpressionMatch m = timed.match(form.lblresult->text());
    QVERIFY2(m.hasMatch(), qPrintable(form.lblresult->text()));
    const double askedFor = static_cast<double>(asked.elapsed()) / 1000;
    QVERIFY2(
        m.captured(1).toDouble() < askedFor - 0.9,
        qPrintable(
            QString("%1 with the question up for %2 s").arg(form.lblresult->text()).arg(askedFor)));
    QCOMPARE(dialogs.unexpected, 0);
}

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included here, after
// the class.
TESSILY_UI_TEST(Cancel);

#include "test_cancel.moc"
