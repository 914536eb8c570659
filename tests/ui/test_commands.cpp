// The four command handlers driven through the real window: their checks
// and messages, the running state, real runs on files, and failed runs.
#include "keys/hash.h"
#include "mergefiles.h"
#include "tempdir.h"
#include "uitest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <set>

using namespace tessily;
using namespace tessily::test;

namespace {

// Each of these is compared whole with the text of a warning, so a change of even one letter in
// the window's wording has to be made here too. The first is shared by both duplicate removals and
// the merge; a split has no target to choose and so has its own.
const QString kSelectBoth = "Please select source and target file!";
const QString kSelectSource = "Please select the source file!";
// Only the first line of the refusal: byteOrderMarkRefused appends a line feed, the quoted path
// and the reason before it compares.
const QString kOnlyAnsi = "Sorry, this version support only ansi text files!";

// Every command ready to run: s.txt as each source, d.txt and m.txt as the
// targets.
void FillEveryPanel(TScriptedDialogs& dialogs, TForm1& form, const TempDir& dir) {
    // Only s.txt has to exist beforehand; d.txt and m.txt are just named. A caller may therefore
    // list the folder after a run that wrote nothing and expect s.txt alone.
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));
    Choose(dialogs, form.edmergedst, Q(dir / "m.txt"));
    Choose(dialogs, form.edSplitSource, Q(dir / "s.txt"));
    SelectMergeFiles(dialogs, form, {Q(dir / "s.txt")});
}

// Counts CR LF pairs, not lines as such: "a\r\nb" gives 1, a lone LF counts for nothing, and empty
// text gives 0. The search resumes two bytes on, past the pair just found.
int CountLines(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++n;
    return n;
}

std::string NumberedLines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "http://host/" + std::to_string(i) + "\r\n";
    return text;
}

// What the window looked like while a held worker had not yet run.
struct RunSnapshot {
    // Has to be checked before the rest: the two lists below start empty, which is also what a
    // good run gives, so without this flag a snapshot that was never taken would pass on them.
    bool taken = false;
    bool busy = false;
    QStringList enabledInRunSet;
    QStringList disabledOutside;
    bool waitCursor = false;
    // Both close results start as true, the value the test rejects, so that only a close that was
    // really tried and refused can turn them to false.
    bool closeAccepted = true;
    bool windowCloseAccepted = true;
    bool visible = false;
    QString status;
};

// Call this while the worker is held and the window is shown. It first reads the state of the
// widgets and only then tries to close the window, so the attempts cannot colour what was read.
RunSnapshot Snapshot(TForm1& form) {
    RunSnapshot s;
    s.taken = true;
    s.busy = form.busy;
    const QStringList runSet = RunSetNames();
    for (QWidget* w : form.findChildren<QWidget*>()) {
        // Widgets are sorted into the two lists by object name, so one without a name cannot be
        // judged. Names starting with "qt_" belong to parts that Qt makes inside its own widgets,
        // and "browse" is left out of both lists.
        if (w->objectName().isEmpty() || w->objectName() == "browse" ||
            w->objectName().startsWith("qt_"))
            continue;
        if (runSet.contains(w->objectName())) {
            if (w->isEnabled())
                s.enabledInRunSet << w->objectName();
        } else if (!w->isEnabled()) {
            s.disabledOutside << w->objectName();
        }
    }
    // overrideCursor() returns null when no override is set, hence the test before its shape is
    // read.
    s.waitCursor =
        QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    // The Exit button is disabled; the close box and the window manager
    // still ask, and are refused.
    Click(form.btnexit);
    // Two different ways in: close() on the widget, then close() on its native window, which
    // exists only once the form has been shown. Visibility is read after both, so it tells whether
    // either of them hid the window.
    s.closeAccepted = form.close();
    s.windowCloseAccepted = form.windowHandle()->close();
    s.visible = form.isVisible();
    s.status = form.lblstatus->text();
    return s;
}

// A duplicate removal that goes through reading and writing at the pace
// the test sets: each phase's figure stands until its gate opens. Like the
// real worker, it clears the figure before it reports the next phase.
class PacedRemDup : public TRemDupThread {
public:
    // `gates` points to an array of at least two gates, one for each phase. It is not owned and
    // has to outlive the worker.
    explicit PacedRemDup(Gate* gates) : gates_(gates) {}

protected:
    // Touches no file: it only reports. 1 of 4 and 6 of 8 are the 25% and 75% that
    // statusShowsHowFarThePhaseIs waits for, so the numbers here and the texts there have to
    // change together. Each Pass() holds the worker until the test has seen the figure.
    void Execute() override {
        Phase(kStatusReading, 1, 4);
        gates_[0].Pass();
        Phase(kStatusWriting, 6, 8);
        gates_[1].Pass();
        progress.Reset();
        Synchronize([this] { onstatus(kStatusDone); });
        // Comes last, after the final status has been handed to the main thread, so that the end
        // of the run is not announced ahead of its "Done".
        SetTerminated();
    }

private:
    // The figure is cleared before the new words go out and set only after them. Otherwise the
    // label could join the old figure to the new phase, such as "Writing unique urls... 25%",
    // which the test would record as a third figure. `done` is stored ahead of `total`, so that
    // the new total does not stand beside a count not yet set.
    void Phase(int32_t code, uint64_t done, uint64_t total) {
        progress.Reset();
        Synchronize([this, code] { onstatus(code); });
        progress.done.store(done);
        progress.total.store(total);
    }
    Gate* gates_;
};

// A real window in which only the making of the duplicate removal worker is replaced; the command
// handler, the wait loop and the status label are those of TForm1. The gates are borrowed and are
// passed on to each worker it makes.
class PacedForm : public TForm1 {
public:
    PacedForm(TDialogs& dialogs, Gate* gates) : TForm1(dialogs), gates_(gates) {}

protected:
    std::unique_ptr<TRemDupThread> CreateRemDupThread() override {
        return NewWorker<PacedRemDup>(gates_);
    }

private:
    Gate* gates_;
};

} // namespace

// Qt Test runs each private slot as a test and, where a slot of the same name with "_data" exists,
// repeats it for each row of that table. QFETCH finds a column by its name and type, so both have
// to agree with addColumn. Each test builds its own window and scripted dialogs, so nothing
// carries over from one row to the next.
class Commands : public QObject {
    Q_OBJECT
private slots:
    void missingFields_data();
    void missingFields();
    void byteOrderMarkRefused_data();
    void byteOrderMarkRefused();
    void mergeSelection();
    void mergeSelectionInItsDialog();
    void mergeSelectionShownDuringAMerge();
    void linesPerFile_data();
    void linesPerFile();
    void badLinesPerFileRefused_data();
    void badLinesPerFileRefused();
    void runState_data();
    void runState();
    void statusShowsHowFarThePhaseIs();
    void dedupRun_data();
    void dedupRun();
    void mergeRun();
    void lfListsStayLists_data();
    void lfListsStayLists();
    void failedRun_data();
    void failedRun();
    void workerEndedWithoutFlag_data();
    void workerEndedWithoutFlag();
    void oneBoxSaysWhatTheOutputLacks_data();
    void oneBoxSaysWhatTheOutputLacks();
};

// Each row leaves out at least one thing its command needs. The source and target columns name
// files inside the test's folder, and an empty string means that the field is never filled.
void Commands::missingFields_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("selection"); // "cancel" cancels the dialog
    QTest::addColumn<QString>("message");
    // Values have to be streamed in the order in which the columns were added. The parameter types
    // turn the braces of a row into a QStringList, so {} is an empty selection.
    auto row = [](const char* name, QString button, QString source, QString target,
                  QStringList selection, QString message) {
        QTest::newRow(name) << button << source << target << selection << message;
    };
    row("domains, only the source", "btndomain", "s.txt", "", {}, kSelectBoth);
    row("urls, only the target", "btnurl", "", "d.txt", {}, kSelectBoth);
    row("urls, nothing chosen", "btnurl", "", "", {}, kSelectBoth);
    // A target is given, so it is the empty selection alone that brings the message.
    row("merge, selection cancelled", "btnmergeexecute", "", "m.txt", {"cancel"}, kSelectBoth);
    row("merge, files but no target", "btnmergeexecute", "", "", {"s.txt", "t.txt"}, kSelectBoth);
    row("split, no source", "btnSplit", "", "", {}, kSelectSource);
}

void Commands::missingFields() {
    QFETCH(QString, button);
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QStringList, selection);
    QFETCH(QString, message);
    TempDir dir;
    WriteFile(dir / "s.txt", "a\r\nb\r\na\r\n");
    WriteFile(dir / "t.txt", "c\r\n");
    const auto before = dir.List();
    const QString base = Q(dir.path()) + "/";

    TScriptedDialogs dialogs;
    Gate gate;
    // Opened before any click: should a command wrongly start a worker, it runs through and shows
    // up in `created` instead of blocking the test.
    gate.Open();
    HeldForm form(dialogs, gate);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const bool split = button == "btnSplit";
    const bool merge = button == "btnmergeexecute";
    if (!source.isEmpty())
        Choose(dialogs, split ? form.edSplitSource : form.edsrc, base + source);
    if (!target.isEmpty())
        Choose(dialogs, merge ? form.edmergedst : form.eddst, base + target);
    // An empty answer stands for a cancelled dialog. This differs from a row with an empty
    // selection, for which no merge dialog is opened at all.
    if (selection == QStringList{"cancel"}) {
        SelectMergeFiles(dialogs, form, {});
    } else if (!selection.isEmpty()) {
        QStringList paths;
        for (const QString& name : selection)
            paths << base + name;
        SelectMergeFiles(dialogs, form, paths);
    }

    Click(form.findChild<QAbstractButton*>(button));

    // Exactly one box, owned by the window, and no worker made: the check comes before the run is
    // set up, not as a failure of the run.
    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(dialogs.warnings[0].text, message);
    QCOMPARE(dialogs.warnings[0].caption, kProduct);
    QCOMPARE(dialogs.warnings[0].owner, &form);
    QCOMPARE(form.created, 0);
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The status label stays untouched here, unlike after a refused byte-order mark, which sets it
    // to "Failed".
    QCOMPARE(form.lblstatus->text(), QString());
    QCOMPARE(dir.List(), before);
    QCOMPARE(dialogs.unexpected, 0);
}

void Commands::byteOrderMarkRefused_data() {
    QTest::addColumn<QByteArray>("mark");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("why"); // after the file's name
    // `mark` is a QByteArray because the bytes are no valid text in themselves and have to reach
    // the file unchanged.
    auto row = [](const char* name, QByteArray mark, QString button, QString status, QString why) {
        QTest::newRow(name) << mark << button << status << why;
    };
    const QString utf8 = " is UTF-8 text with a byte-order mark; the encoding UTF-8 in Lists > "
                         "Duplicate Removal Options reads it";
    // The two marks get different reasons: UTF-8 text can be read once that encoding is chosen,
    // while UTF-16 is not read by duplicate removal at all.
    row("UTF-8, urls", "\xEF\xBB\xBF", "btnurl", "", utf8);
    row("UTF-16, domains", "\xFF\xFE", "btndomain", "",
        " is UTF-16 text, which duplicate removal does not read");
    // The status of an earlier run gives way.
    row("UTF-8 after a run", "\xEF\xBB\xBF", "btnurl", "Done", utf8);
}

void Commands::byteOrderMarkRefused() {
    QFETCH(QByteArray, mark);
    QFETCH(QString, button);
    QFETCH(QString, status);
    QFETCH(QString, why);
    TempDir dir;
    // Only the mark differs between the rows; the "a" and CR LF after it are single bytes even
    // behind the UTF-16 mark. The refusal thus has to come from the first bytes alone.
    WriteFile(dir / "marked.txt", mark.toStdString() + "a\r\n");
    TScriptedDialogs dialogs;
    Gate gate;
    gate.Open();
    HeldForm form(dialogs, gate);
    // Stands in for an earlier run: with "Done" already in the label, the refusal has to overwrite
    // it.
    form.lblstatus->setText(status);
    Choose(dialogs, form.edsrc, Q(dir / "marked.txt"));
    Choose(dialogs, form.eddst, Q(dir / "out.txt"));

    Click(form.findChild<QAbstractButton*>(button));

    // The refusal in its words, then the file beside them.
    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(dialogs.warnings[0].text, kOnlyAnsi + "\n\"" + Q(dir / "marked.txt") + "\"" + why);
    QCOMPARE(dialogs.warnings[0].caption, kProduct);
    QCOMPARE(form.created, 0);
    // All eleven, the split panel's included.
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // A refusal counts as a failed run in both labels, although no worker was made and no target
    // was opened.
    QCOMPARE(form.lblstatus->text(), QString("Failed"));
    QCOMPARE(form.lblresult->text(), QString("Failed"));
    QVERIFY(!Exists(dir / "out.txt"));
}

void Commands::mergeSelection() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    // These paths need not exist, since nothing is run: the list takes the names as the dialog
    // gives them. They are out of alphabetical order on purpose, so that a sorted list would fail
    // the comparison.
    SelectMergeFiles(dialogs, form, {"/l/c.txt", "/l/a.txt", "/l/b.txt"});
    QCOMPARE(form.lblfiles->text(), QString("3 files selected"));
    QCOMPARE(form.mergelist, (std::vector<std::string>{"/l/c.txt", "/l/a.txt", "/l/b.txt"}));

    // A new selection replaces the list; a cancelled one changes nothing.
    SelectMergeFiles(dialogs, form, {"/l/d.txt", "/l/e.txt"});
    SelectMergeFiles(dialogs, form, {});
    QCOMPARE(form.lblfiles->text(), QString("2 files selected"));
    QCOMPARE(form.mergelist, (std::vector<std::string>{"/l/d.txt", "/l/e.txt"}));

    // Twelve files make the count one digit longer than before, and the label has to be at least
    // as wide as its text asks for, or the end would be cut off.
    QStringList many;
    for (int i = 0; i < 12; ++i)
        many << QString("/l/%1.txt").arg(i);
    SelectMergeFiles(dialogs, form, many);
    QCOMPARE(form.lblfiles->text(), QString("12 files selected"));
    QVERIFY(form.lblfiles->width() >= form.lblfiles->sizeHint().width());

    // Three files, two files, the cancelled dialog and twelve files: the cancelled one was opened
    // as well and so counts.
    QCOMPARE(dialogs.fileCalls.size(), size_t(4));
    for (const FileDialogCall& call : dialogs.fileCalls) {
        QVERIFY(call.multiple);
        QCOMPARE(call.owner, &form);
        QCOMPARE(call.title, QString("Select multiple lists to merge..."));
        QCOMPARE(call.filter, QString("Text files (*.txt)"));
    }
    QVERIFY(dialogs.warnings.empty());
}

void Commands::mergeSelectionInItsDialog() {
    TempDir dir;
    // Each file holds its own name as its one line, so the merged output spells out the order in
    // which the files were taken.
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"})
        WriteFile(dir / name, std::string(name) + "\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Kept for the end of the test, which compares it with the button's place after the dialog has
    // been used.
    const QRect before = form.btnmergefiles->geometry();
    SelectMergeFiles(dialogs, form, {Q(dir / "1.txt"), Q(dir / "2.txt"), Q(dir / "3.txt")});

    // Seen in their order.
    TMergeFilesDialog* d = form.ShowMergeFiles();
    QVERIFY(d->isVisible());
    QCOMPARE(d->windowModality(), Qt::WindowModal);
    QCOMPARE(d->Files(), (QStringList{Q(dir / "1.txt"), Q(dir / "2.txt"), Q(dir / "3.txt")}));
    // The third up to the top, the (now) second removed, a fourth added.
    d->lstfiles->setCurrentRow(2);
    // From 1, 2, 3 the first click gives 1, 3, 2 and the second 3, 1, 2. The second moves the same
    // file only if the current row goes along with it.
    Click(d->btnup);
    Click(d->btnup);
    QVERIFY(!d->btnup->isEnabled());
    // Row 1 now holds 1.txt; removing it leaves 3, 2.
    d->lstfiles->setCurrentRow(1);
    Click(d->btnremove);
    // The answer is queued before the click, because Add asks for files while the click is being
    // handled.
    dialogs.listAnswers.push_back({Q(dir / "4.txt")});
    Click(d->btnadd);
    // The list is 3, 2, 4 by now; moving its first file down gives 2, 3, 4.
    d->lstfiles->setCurrentRow(0);
    Click(d->btndown);
    QCOMPARE(d->Files(), (QStringList{Q(dir / "2.txt"), Q(dir / "3.txt"), Q(dir / "4.txt")}));
    // Nothing changes until it is confirmed.
    QCOMPARE(form.lblfiles->text(), QString("3 files selected"));
    Click(d->btnok);
    // One removed and one added leave the count at 3, so the label cannot show whether the change
    // was taken over; the comparison of the list itself does.
    QCOMPARE(form.lblfiles->text(), QString("3 files selected"));
    QCOMPARE(form.mergelist,
             (std::vector<std::string>{dir / "2.txt", dir / "3.txt", dir / "4.txt"}));
    Choose(dialogs, form.edmergedst, Q(dir / "m.txt"));
    Click(form.btnmergeexecute);
    QCOMPARE(ReadFile(dir / "m.txt"), std::string("2.txt\r\n3.txt\r\n4.txt\r\n"));

    // Cancelled, the selection stays; emptied and confirmed, none is left.
    d = form.ShowMergeFiles();
    d->lstfiles->selectAll();
    Click(d->btnremove);
    QCOMPARE(d->Files(), QStringList());
    // Rejecting drops the emptied list, so the window still has its three files. The same steps
    // ended by accept() further down have to leave none, which shows that the two ways out really
    // differ.
    d->reject();
    QCOMPARE(form.mergelist.size(), size_t(3));
    d = form.ShowMergeFiles();
    d->lstfiles->selectAll();
    Click(d->btnremove);
    d->accept();
    QCOMPARE(form.lblfiles->text(), QString("0 files selected"));
    QVERIFY(form.mergelist.empty());
    // Through the panel's button; the panel's controls where they were.
    Click(form.btnmergefiles);
    QVERIFY(form.findChild<TMergeFilesDialog*>());
    QCOMPARE(form.btnmergefiles->parentWidget(), form.GroupBox2);
    QCOMPARE(form.btnmergefiles->geometry(), before);
    // geometry() is relative to the parent widget, so these rectangles can be compared because the
    // controls share the merge panel. The button must overlap none of them and, below, lie wholly
    // inside the panel.
    for (QWidget* other :
         {static_cast<QWidget*>(form.btnmergesrc), static_cast<QWidget*>(form.lblfiles),
          static_cast<QWidget*>(form.Label4), static_cast<QWidget*>(form.edmergedst),
          static_cast<QWidget*>(form.btnmergeexecute)})
        QVERIFY2(!other->geometry().intersects(before), qPrintable(other->objectName()));
    QVERIFY(form.GroupBox2->rect().contains(before));
    QCOMPARE(dialogs.unexpected, 0);
}

// While a merge runs its files are shown as it takes them, and stay so.
void Commands::mergeSelectionShownDuringAMerge() {
    TempDir dir;
    WriteFile(dir / "1.txt", "one\r\n");
    WriteFile(dir / "2.txt", "two\r\n");
    TScriptedDialogs dialogs;
    Gate gate;
    HeldForm form(dialogs, gate);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    SelectMergeFiles(dialogs, form, {Q(dir / "1.txt"), Q(dir / "2.txt")});
    Choose(dialogs, form.edmergedst, Q(dir / "m.txt"));
    // Both start with the value that fails the test, so a callback that never ran cannot pass for
    // a good result.
    bool shown = false, changeable = true;
    // The click on the merge button returns only when the job is over, so the look at the dialog
    // is queued beforehand and runs from the wait loop while the worker is held at the gate.
    QTimer::singleShot(0, &form, [&] {
        TMergeFilesDialog* d = form.ShowMergeFiles();
        shown = d->Files() == QStringList{Q(dir / "1.txt"), Q(dir / "2.txt")};
        // Gives Remove and the move buttons something to act on, so that a disabled button is due
        // to the running merge and not to an empty selection.
        d->lstfiles->selectAll();
        changeable = d->btnremove->isEnabled() || d->btnadd->isEnabled() || d->btnup->isEnabled() ||
                     d->btndown->isEnabled();
        // Goes round the disabled buttons: deleting an item takes it out of the list widget.
        // Accepting the emptied dialog must still change neither the window's selection nor the
        // merge, which the label and m.txt confirm below.
        qDeleteAll(d->lstfiles->selectedItems());
        d->accept();
        gate.Open();
    });
    Click(form.btnmergeexecute);
    gate.Open();
    QVERIFY(shown);
    QVERIFY(!changeable);
    QCOMPARE(form.lblfiles->text(), QString("2 files selected"));
    QCOMPARE(ReadFile(dir / "m.txt"), std::string("one\r\ntwo\r\n"));
}

void Commands::linesPerFile_data() {
    QTest::addColumn<QString>("lines");
    QTest::addColumn<int>("sourceLines");
    QTest::addColumn<QList<int>>("parts");
    // One line more than fits into a part, so a second part of a single line has to follow.
    QTest::newRow("500000") << "500000" << 500001 << QList<int>{500000, 1};
    QTest::newRow("2") << "2" << 5 << QList<int>{2, 2, 1};
    // Blanks around the number and a leading plus sign are accepted; 3 lines at 2 each give parts
    // of 2 and 1.
    QTest::newRow("+2 with blanks") << " +2 " << 3 << QList<int>{2, 1};
    QTest::newRow("1 gives one line each") << "1" << 3 << QList<int>{1, 1, 1};
    // The largest number accepted, one below the 2147483648 that badLinesPerFileRefused has
    // refused. It must give one part with all 13 lines.
    QTest::newRow("more than the lines") << "2147483647" << 13 << QList<int>{13};
}

void Commands::badLinesPerFileRefused_data() {
    QTest::addColumn<QString>("lines");
    // "+0" fails for its value, since a plus sign is allowed, and "12abc" shows that digits at the
    // start are not enough. The empty text needs a row name of its own.
    for (const char* text : {"0", "-5", "abc", "", "12abc", "+0", "2147483648", "1.5"})
        QTest::newRow(*text != 0 ? text : "empty") << QString::fromLatin1(text);
}

void Commands::badLinesPerFileRefused() {
    QFETCH(QString, lines);
    TempDir dir;
    WriteFile(dir / "big.txt", NumberedLines(28));
    const auto before = dir.List();
    TScriptedDialogs dialogs;
    Gate gate;
    gate.Open();
    HeldForm form(dialogs, gate);
    Choose(dialogs, form.edSplitSource, Q(dir / "big.txt"));
    form.edLines->setText(lines);

    Click(form.btnSplit);

    QCOMPARE(form.created, 0);
    // No part was created and, as the next line shows, the source was not altered either.
    QCOMPARE(dir.List(), before);
    QCOMPARE(ReadFile(dir / "big.txt"), NumberedLines(28));
    QCOMPARE(dialogs.warnings.size(), size_t{1});
    QCOMPARE(dialogs.warnings[0].owner, &form);
    QCOMPARE(dialogs.warnings[0].caption, kProduct);
    QCOMPARE(dialogs.warnings[0].text,
             "Lines per file must be a whole number from 1 to 2147483647, not \"" + lines + "\".");
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The refused text stays in the field as typed, so it can be corrected there.
    QCOMPARE(form.edLines->text(), lines);
    QVERIFY(form.edLines->isEnabled());
}

void Commands::linesPerFile() {
    QFETCH(QString, lines);
    QFETCH(int, sourceLines);
    QFETCH(QList<int>, parts);
    TempDir dir;
    const std::string source = NumberedLines(sourceLines);
    WriteFile(dir / "big.txt", source);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    Choose(dialogs, form.edSplitSource, Q(dir / "big.txt"));
    form.edLines->setText(lines);

    Click(form.btnSplit);

    QVERIFY(dialogs.warnings.empty());
    std::vector<std::string> expectedNames{"big.txt"};
    std::string joined;
    // Parts are numbered from 1 while the list of expected counts starts at 0, hence the i - 1.
    for (int i = 1; i <= parts.size(); ++i) {
        const std::string name = "big_split_" + std::to_string(i) + ".txt";
        expectedNames.push_back(name);
        const std::string part = ReadFile(dir / name);
        QCOMPARE(CountLines(part), parts[i - 1]);
        joined += part;
    }
    // List() returns sorted names, and sorting text is not counting: with ten parts
    // "big_split_10.txt" would come before "big_split_2.txt".
    std::sort(expectedNames.begin(), expectedNames.end());
    QCOMPARE(dir.List(), expectedNames);
    // The counts above would not notice lines that changed places; putting the parts together and
    // comparing them with the source does.
    QVERIFY(joined == source);
    QCOMPARE(form.edLines->text(), lines);
}

void Commands::runState_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("statusAfter");
    auto row = [](const char* name, QString button, QString statusAfter) {
        QTest::newRow(name) << button << statusAfter;
    };
    // Only duplicate removal reports a status; merge and split leave the label as it was, here
    // empty.
    row("remove dup urls", "btnurl", "Done");
    row("remove dup domains", "btndomain", "Done");
    row("merge", "btnmergeexecute", "");
    row("split", "btnSplit", "");
}

void Commands::runState() {
    QFETCH(QString, button);
    QFETCH(QString, statusAfter);
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\ny\r\nx\r\n");
    TScriptedDialogs dialogs;
    Gate gate;
    HeldForm form(dialogs, gate);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    FillEveryPanel(dialogs, form, dir);

    // Runs from the wait loop's event processing while the worker is held,
    // and always lets it go.
    RunSnapshot during;
    QTimer::singleShot(0, &form, [&] {
        during = Snapshot(form);
        gate.Open();
    });
    Click(form.findChild<QAbstractButton*>(button));
    gate.Open();

    QVERIFY(during.taken);
    QVERIFY(during.busy);
    QCOMPARE(during.enabledInRunSet, QStringList());
    QCOMPARE(during.disabledOutside, QStringList());
    QVERIFY(during.waitCursor);
    QVERIFY(!during.closeAccepted);
    QVERIFY(!during.windowCloseAccepted);
    QVERIFY(during.visible);
    // Still empty because the worker is held before it could report a phase.
    QCOMPARE(during.status, QString());

    // One worker was made and it is already gone when the click returns, so a command neither
    // starts a second one nor leaves the first behind.
    QCOMPARE(form.created, 1);
    QCOMPARE(form.destroyed, 1);
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(form.lblstatus->text(), statusAfter);
    QVERIFY(dialogs.warnings.empty());
    // The same close() that was refused during the run is accepted now, which shows that the
    // refusal ended with the job.
    QVERIFY(form.close());
    QVERIFY(!form.isVisible());
}

void Commands::statusShowsHowFarThePhaseIs() {
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\ny\r\n");
    TScriptedDialogs dialogs;
    Gate gates[2];
    PacedForm form(dialogs, gates);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));

    // Watches the label from the wait loop; each phase goes on once its
    // figure has been shown (or, should it never be, after a long while).
    QStringList shown;
    QElapsedTimer waited;
    waited.start();
    QTimer watch;
    // With an interval of 0 the timer fires whenever the event loop comes round, so the label is
    // looked at throughout the wait.
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString text = form.lblstatus->text();
        // Notes a text only when it differs from the last one noted, so the list holds the changes
        // and not each look.
        if (shown.isEmpty() || shown.last() != text)
            shown << text;
        // After 30 seconds both gates are opened whatever the label says: a figure that never
        // appears then fails the comparison below instead of hanging the test.
        const bool late = waited.elapsed() > 30000;
        if (text == "Reading source... 25%" || late)
            gates[0].Open();
        if (text == "Writing unique urls... 75%" || late)
            gates[1].Open();
    });
    watch.start();
    Click(form.btnurl);
    watch.stop();

    QCOMPARE(form.lblstatus->text(), QString("Done"));
    QVERIFY(dialogs.warnings.empty());
    // The phase's words alone may show before its figure does.
    QStringList figures;
    for (const QString& text : shown)
        if (text.contains('%') || text == "Done")
            figures << text;
    // Whether the timer still sees "Done" before the click returns is a matter of timing, so it is
    // dropped here; the final status has been checked above.
    if (figures.endsWith("Done"))
        figures.removeLast();
    // Exactly one figure for each phase: an extra one would mean that an old figure was shown with
    // the next phase's words.
    QCOMPARE(figures, (QStringList{"Reading source... 25%", "Writing unique urls... 75%"}));
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void Commands::dedupRun_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("expected"); // one line of each, any one of the alternatives
    QTest::newRow("urls") << "btnurl"
                          << QStringList{"http://a.com/1", "http://b.com/2", "http://a.com/3"};
    // Two of the addresses share the domain a.com, and either may be the one that is kept; the "|"
    // separates the lines that are equally good.
    QTest::newRow("domains") << "btndomain"
                             << QStringList{"http://a.com/1|http://a.com/3", "http://b.com/2"};
}

void Commands::dedupRun() {
    QFETCH(QString, button);
    QFETCH(QStringList, expected);
    TempDir dir;
    WriteFile(dir / "src.txt",
              "http://a.com/1\r\nhttp://b.com/2\r\nhttp://a.com/1\r\nhttp://a.com/3\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Choose(dialogs, form.edsrc, Q(dir / "src.txt"));
    Choose(dialogs, form.eddst, Q(dir / "dst.txt"));

    Click(form.findChild<QAbstractButton*>(button));

    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    const std::string out = ReadFile(dir / "dst.txt");
    // The final CR LF is checked and then cut off, since splitting with it in place would give an
    // empty last line.
    QVERIFY(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0);
    QStringList got = Q(out.substr(0, out.size() - 2)).split("\r\n");
    // Written in ascending hash order of the key.
    const bool domains = button == "btndomain";
    // Hashes the key and not always the line: for domains only the first DomainLength bytes count.
    // Hashing whole lines there would compare an order that the output does not have.
    std::vector<uint32_t> hashes;
    for (const QString& line : got) {
        const std::string bytes = line.toStdString();
        hashes.push_back(HashAnsi(domains ? bytes.substr(0, DomainLength(bytes)) : bytes));
    }
    QVERIFY(std::is_sorted(hashes.begin(), hashes.end()));
    // The equal count together with exactly one match for each entry leaves no room for a further
    // line in the output.
    QCOMPARE(got.size(), expected.size());
    for (const QString& alternatives : expected) {
        int found = 0;
        for (const QString& line : alternatives.split('|'))
            found += got.count(line);
        QVERIFY2(found == 1, qPrintable(alternatives));
    }
}

void Commands::mergeRun() {
    TempDir dir;
    WriteFile(dir / "1.txt", "one\r\ntwo\r\n");
    WriteFile(dir / "2.txt", "");
    // An empty source must add nothing, not even an empty line.
    WriteFile(dir / "3.txt", "three\r\nfour");
    // "four" has no line end, so the merge has to supply one before the next file; without it the
    // output would hold "fourone".
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    // Left over from a supposed duplicate removal; the merge must not touch it, as the check after
    // the run shows.
    form.lblstatus->setText("Done");
    SelectMergeFiles(dialogs, form, {Q(dir / "3.txt"), Q(dir / "2.txt"), Q(dir / "1.txt")});
    Choose(dialogs, form.edmergedst, Q(dir / "all.txt"));

    Click(form.btnmergeexecute);

    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(ReadFile(dir / "all.txt"), std::string("three\r\nfour\r\none\r\ntwo\r\n"));
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The sources are only read.
    QCOMPARE(ReadFile(dir / "3.txt"), std::string("three\r\nfour"));
}

void Commands::failedRun_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("source");    // dedup or split source
    QTest::addColumn<QString>("target");    // dedup or merge target
    QTest::addColumn<QStringList>("merge"); // merge sources
    QTest::addColumn<QString>("named");     // the path the message names
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("after"); // the folder afterwards
    auto row = [](const char* name, QString button, QString source, QString target,
                  QStringList merge, QString named, QString status, QStringList after) {
        QTest::newRow(name) << button << source << target << merge << named << status << after;
    };
    row("dedup, source missing", "btnurl", "missing.txt", "out.txt", {}, "missing.txt", "Failed",
        {"good.txt"});
    // Here the source is good and the target cannot be created, so the message has to name the
    // target's path.
    row("dedup, target folder missing", "btndomain", "good.txt", "nofolder/out.txt", {},
        "nofolder/out.txt", "Failed", {"good.txt"});
    // Unlike the other rows this one still leaves an output: the merge passes over the source it
    // cannot open and writes out.txt from good.txt alone.
    row("merge, one source missing", "btnmergeexecute", "", "out.txt", {"missing.txt", "good.txt"},
        "missing.txt", "", {"good.txt", "out.txt"});
    row("split, source missing", "btnSplit", "missing.txt", "", {}, "missing.txt", "",
        {"good.txt"});
}

void Commands::failedRun() {
    QFETCH(QString, button);
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QStringList, merge);
    QFETCH(QString, named);
    QFETCH(QString, status);
    QFETCH(QStringList, after);
    TempDir dir;
    WriteFile(dir / "good.txt", "g1\r\ng2\r\n");
    const QString base = Q(dir.path()) + "/";
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    if (button == "btnSplit") {
        Choose(dialogs, form.edSplitSource, base + source);
    } else if (button == "btnmergeexecute") {
        QStringList paths;
        for (const QString& name : merge)
            paths << base + name;
        SelectMergeFiles(dialogs, form, paths);
        Choose(dialogs, form.edmergedst, base + target);
    } else {
        Choose(dialogs, form.edsrc, base + source);
        Choose(dialogs, form.eddst, base + target);
    }

    Click(form.findChild<QAbstractButton*>(button));

    QCOMPARE(dialogs.warnings.size(), size_t(1));
    const WarningCall& w = dialogs.warnings[0];
    QCOMPARE(w.caption, kProduct);
    QCOMPARE(w.owner, &form);
    // Only the path and the system's own words for the error are looked for, so the rest of the
    // sentence may change. Taking the words from strerror keeps the check independent of the
    // system's language.
    QVERIFY2(w.text.contains(base + named), qPrintable(w.text));
    QVERIFY2(w.text.contains(QString::fromLocal8Bit(std::strerror(ENOENT))), qPrintable(w.text));
    QCOMPARE(form.lblstatus->text(), status);
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    std::vector<std::string> expected;
    for (const QString& name : after)
        expected.push_back(name.toStdString());
    QCOMPARE(dir.List(), expected);
    if (button == "btnmergeexecute")
        QCOMPARE(ReadFile(dir / "out.txt"), std::string("g1\r\ng2\r\n"));
}

void Commands::workerEndedWithoutFlag_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("remove dup urls") << QString("btnurl");
    QTest::newRow("merge") << QString("btnmergeexecute");
    QTest::newRow("split") << QString("btnSplit");
}

void Commands::workerEndedWithoutFlag() {
    QFETCH(QString, button);
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\n");
    TScriptedDialogs dialogs;
    Gate gate;
    gate.Open();
    HeldForm form(dialogs, gate);
    // Set before the click, as the worker is made during it. The warning has to repeat this text
    // unchanged, with nothing put before or after it.
    form.failure = "Cannot read \"" + (dir / "s.txt") + "\": Input/output error";
    FillEveryPanel(dialogs, form, dir);

    Click(form.findChild<QAbstractButton*>(button));

    QCOMPARE(form.destroyed, 1);
    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(dialogs.warnings[0].text, Q(form.failure));
    QCOMPARE(dialogs.warnings[0].caption, kProduct);
    // No phase was reported, so no "Done" either.
    QCOMPARE(form.lblstatus->text(), QString());
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Neither d.txt, m.txt nor a part of a split may appear after such an end.
    QCOMPARE(dir.List(), std::vector<std::string>{"s.txt"});
}

void Commands::oneBoxSaysWhatTheOutputLacks_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("sources"); // the merge's, or the split's one
    QTest::addColumn<QStringList>("says");    // in the one box, "@" for the folder
    QTest::addColumn<QString>("output");
    QTest::addColumn<QByteArray>("bytes");
    // The start of a whole line of the message; each row adds the count and the place after it.
    const QString lost = "Characters that Windows-1252 cannot hold were written as \"?\" ";
    QTest::newRow("merge, characters lost")
        << "btnmergeexecute" << QStringList{"plain.txt", "jp.txt"}
        << QStringList{lost + "in 1 line: line 2 of \"@jp.txt\""} << "out.txt"
        << QByteArray("a?\r\nok\r\nhttp://??.jp/\r\n");
    // jp.txt is given twice and loses characters in one line each time, which makes 2 lines with
    // only the first named. The source that cannot be opened is listed too, and the count says 2
    // of 3 sources.
    QTest::newRow("merge, a source skipped and characters lost")
        << "btnmergeexecute" << QStringList{"gone.txt", "jp.txt", "jp.txt"}
        << QStringList{"Skipped: Cannot open \"@gone.txt\": " +
                           QString::fromLocal8Bit(std::strerror(ENOENT)),
                       "\"@out.txt\" was written with 2 of 3 sources",
                       lost + "in 2 lines, the first of them line 2 of \"@jp.txt\""}
        << "out.txt" << QByteArray("ok\r\nhttp://??.jp/\r\nok\r\nhttp://??.jp/\r\n");
    QTest::newRow("split, characters lost")
        << "btnSplit" << QStringList{"jp.txt"}
        << QStringList{lost + "in 1 line: line 2 of \"@jp.txt\""} << "jp_split_1.txt"
        << QByteArray("ok\r\nhttp://??.jp/\r\n");
}

void Commands::oneBoxSaysWhatTheOutputLacks() {
    QFETCH(QString, button);
    QFETCH(QStringList, sources);
    QFETCH(QStringList, says);
    QFETCH(QString, output);
    QFETCH(QByteArray, bytes);
    TempDir dir;
    const QString base = Q(dir.path()) + "/";
    // No line end, so the merge has to add one; the expected output begins with "a?" and CR LF.
    WriteFile(dir / "plain.txt", "a?");
    // "http://例え.jp/" in UTF-8.
    WriteFile(dir / "jp.txt", "\xEF\xBB\xBFok\r\nhttp://\xE4\xBE\x8B\xE3\x81\x88.jp/");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.lblstatus->setText("Done");
    if (button == "btnSplit") {
        Choose(dialogs, form.edSplitSource, base + sources[0]);
    } else {
        QStringList paths;
        for (const QString& name : sources)
            paths << base + name;
        SelectMergeFiles(dialogs, form, paths);
        Choose(dialogs, form.edmergedst, base + "out.txt");
    }

    Click(form.findChild<QAbstractButton*>(button));

    QCOMPARE(dialogs.warnings.size(), size_t(1));
    const WarningCall& w = dialogs.warnings[0];
    QCOMPARE(w.caption, kProduct);
    QCOMPARE(w.owner, &form);
    // Takes a copy of each line, because replace() changes it in place. The folder is made anew
    // for each row, so the table can only hold "@" where its path belongs.
    for (QString line : says) {
        line.replace("@", base);
        QVERIFY2(w.text.split('\n').contains(line), qPrintable(w.text + "\nlacks: " + line));
    }
    // As many lines as expected and no more: together with the loop above, this rules out anything
    // else in the box.
    QCOMPARE(w.text.count('\n') + 1, says.size());
    // The two Japanese characters become two "?", one for each character and not one for each of
    // their six bytes, and the byte-order mark is not carried into the output.
    QCOMPARE(QByteArray::fromStdString(ReadFile(dir / output.toStdString())), bytes);
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    const QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void Commands::lfListsStayLists_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("remove dup urls") << "btnurl";
    QTest::newRow("merge") << "btnmergeexecute";
    QTest::newRow("split") << "btnSplit";
}

// Lists written on Linux end their lines in LF alone: each job reads them
// as lists, line by line, and writes LF lines back, not one long line.
void Commands::lfListsStayLists() {
    QFETCH(QString, button);
    TempDir dir;
    const std::string list = "http://a.com/1\nhttp://b.com/2\nhttp://a.com/1\nhttp://c.com/3\n";
    WriteFile(dir / "s.txt", list);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    FillEveryPanel(dialogs, form, dir);
    // Two lines for each file cut the four lines into the two parts read below.
    form.edLines->setText("2");

    Click(form.findChild<QAbstractButton*>(button));

    QVERIFY(dialogs.warnings.empty());
    std::vector<std::string> written;
    if (button == "btnurl")
        written = {ReadFile(dir / "d.txt")};
    else if (button == "btnmergeexecute")
        written = {ReadFile(dir / "m.txt")};
    else
        written = {ReadFile(dir / "s_split_1.txt"), ReadFile(dir / "s_split_2.txt")};
    QStringList lines;
    for (const std::string& text : written) {
        // A single CR would mean that line ends were turned into CR LF on the way.
        QVERIFY2(text.find('\r') == std::string::npos, text.c_str());
        QVERIFY2(!text.empty() && text.back() == '\n', text.c_str());
        lines += Q(text.substr(0, text.size() - 1)).split('\n');
    }
    // Duplicate removal writes in the order of the hashes, so its lines are sorted before the
    // comparison. Merge and split have to keep the source's order and its repeated line.
    if (button == "btnurl") {
        lines.sort();
        QCOMPARE(lines, (QStringList{"http://a.com/1", "http://b.com/2", "http://c.com/3"}));
    } else {
        QCOMPARE(lines, (QStringList{"http://a.com/1", "http://b.com/2", "http://a.com/1",
                                     "http://c.com/3"}));
    }
    // The joined lines above do not tell where the cut was made; this shows that it falls after
    // the second line.
    if (button == "btnSplit")
        QCOMPARE(written[0], std::string("http://a.com/1\nhttp://b.com/2\n"));
}

TESSILY_UI_TEST(Commands);

#include "test_commands.moc"
