// What every desktop program does: file dialogs with all files too, a save
// dialog that adds ".txt", folders and recent files kept across restarts,
// files dropped on the fields and the merge panel, files given to the
// program, About; and the duplicate removal's options, their defaults the
// panel's old behaviour, and each job's summary where the user looks.
#include "dedupoptions.h"
#include "settings.h"
#include "startargs.h"
#include "tempdir.h"
#include "tessily_version.h"
#include "uitest.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QSettings>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <functional>

using namespace tessily;
using namespace tessily::test;

namespace {

// Answers the real file dialogs that come up while it lives: `act` looks
// at each and accepts or rejects it. It acts again should the dialog still
// be up (an accept the dialog ignored while it was still reading its folder).
class FileDialogAnswer {
public:
    // Browse() and its like block the caller in the dialog's own event loop, so the answer has to
    // come from inside that loop: a timer looks every 50 ms for a modal file dialog. Build the
    // object before the call that opens the dialog and keep it until that call returns.
    explicit FileDialogAnswer(std::function<void(QFileDialog*)> act) : act_(std::move(act)) {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The cast gives null both when no modal window is up and when the one that is up is
            // not a file dialog; the tick then does nothing and the next one looks again.
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog != nullptr && dialog->isVisible())
                act_(dialog);
        });
        timer_.start();
    }

private:
    // Declared before the timer, so it is destroyed after it: no tick can reach a function that is
    // already gone.
    std::function<void(QFileDialog*)> act_;
    QTimer timer_;
};

// The name typed into the dialog's own field, as a user does.
void TypeName(QFileDialog* d, const QString& name) {
    // This is the object name inside Qt's own dialog widget, so the helper needs that dialog and
    // not the platform's native one. A failed QVERIFY leaves only this helper; the calling lambda
    // goes on.
    auto* field = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(field);
    field->setText(name);
}

// The temporary folder may be reached through a symbolic link, so the same folder can have two
// spellings. Resolving both sides before comparing removes that difference. A path that does not
// exist gives an empty string.
QString Canonical(const QString& path) {
    return QDir(path).canonicalPath();
}

// The anchors make the pattern cover the whole text, so extra words before or after a summary fail
// the check. They are joined on as plain text: a pattern with a top-level "|" would need its own
// group.
bool Matches(const QString& text, const QString& pattern) {
    return QRegularExpression("^" + pattern + "$").match(text).hasMatch();
}

} // namespace

// Qt Test runs each private slot as a test, except that init() runs before every test and every
// data row, and a slot ending in _data fills the table for the test it is named after. As the
// class with Q_OBJECT lives in a .cpp file, its moc output is included at the end.
class Desktop : public QObject {
    Q_OBJECT
private slots:
    void init();
    void saveDialogAddsTxtAndOffersAllFiles();
    void folderRememberedAcrossRestarts();
    void recentFilesAcrossRestarts();
    void dropFillsAField_data();
    void dropFillsAField();
    void severalFilesDroppedOnTheMergePanel();
    void noDropWhileAJobRuns();
    void startArguments_data();
    void startArguments();
    void filesGivenToTheProgram();
    void aboutNamesTheVersion();
    void titleAndAboutSayOneVersion();
    void fileDialogColumnsFitWhatTheyHold();
    void dedupOptionsOffByDefault();
    void dedupOptionsDialog();
    void dedupTextsSayWhatTheJobsDo();
    void dedupInSourceOrderWithTheRemovedLines();
    void dedupOfUtf8UnderTheUtf8Encoding();
    void summaryAfterEachJob_data();
    void summaryAfterEachJob();
};

// Empties the stored settings before each test and each data row, so a folder or recent file left
// by one cannot decide the result of the next.
void Desktop::init() {
    QSettings(QStringLiteral("Morvane"), QStringLiteral("tessily")).clear();
}

void Desktop::saveDialogAddsTxtAndOffersAllFiles() {
    TempDir dir;
    TQtDialogs real;
    TForm1 form(real);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QStringList filters;
    {
        // May run more than once for the same dialog, so each step can be repeated: the filter
        // list is assigned, not appended to, and the name is set afresh.
        FileDialogAnswer answer([&](QFileDialog* d) {
            filters = d->nameFilters();
            TypeName(d, Q(dir / "lf_dedup"));
            // QFileDialog makes accept() protected, while QDialog has it public. The call is
            // virtual, so through the base pointer it still runs the file dialog's own version
            // with its checks.
            static_cast<QDialog*>(d)->accept();
        });
        form.eddst->Browse();
    }
    QCOMPARE(filters, (QStringList{"Text files (*.txt)", "All files (*)"}));
    // The name was typed without an extension; the ".txt" has to be in the field, since that is
    // the path a job would write to.
    QCOMPARE(form.eddst->text(), Q(dir / "lf_dedup.txt"));

    // Under "All files" a name stays as typed.
    {
        FileDialogAnswer answer([&](QFileDialog* d) {
            d->selectNameFilter("All files (*)");
            // Selecting the filter from code is not a user's choice, so the signal is sent by hand
            // for whatever decides on the extension by listening to it.
            emit d->filterSelected("All files (*)");
            TypeName(d, Q(dir / "plain"));
            static_cast<QDialog*>(d)->accept();
        });
        form.edmergedst->Browse();
    }
    QCOMPARE(form.edmergedst->text(), Q(dir / "plain"));
}

// Only the stored settings link the two windows: the first is destroyed at the end of its block,
// before the second is made.
void Desktop::folderRememberedAcrossRestarts() {
    TempDir dir;
    WriteFile(dir / "list.txt", "a\r\n");
    TQtDialogs real;
    {
        TForm1 form(real);
        form.show();
        FileDialogAnswer answer([&](QFileDialog* d) {
            TypeName(d, Q(dir / "list.txt"));
            static_cast<QDialog*>(d)->accept();
        });
        form.edSplitSource->Browse();
        QCOMPARE(form.edSplitSource->text(), Q(dir / "list.txt"));
    }
    // A new window, as after a restart, with its fields empty: its dialogs
    // start in that folder, the merge selection's too.
    TForm1 form(real);
    form.show();
    QString openedIn, selectionOpenedIn;
    {
        // Reads the folder before anything is typed, then cancels. A cancelled dialog must leave
        // both the field and the remembered folder as they were, which the checks at the end
        // confirm.
        FileDialogAnswer answer([&](QFileDialog* d) {
            openedIn = d->directory().absolutePath();
            d->reject();
        });
        form.edsrc->Browse();
    }
    {
        FileDialogAnswer answer([&](QFileDialog* d) {
            selectionOpenedIn = d->directory().absolutePath();
            d->reject();
        });
        Click(form.btnmergesrc);
    }
    QCOMPARE(Canonical(openedIn), Canonical(Q(dir.path())));
    QCOMPARE(Canonical(selectionOpenedIn), Canonical(Q(dir.path())));
    QCOMPARE(form.edsrc->text(), QString());
    // Still the folder of the one accepted file, after two cancelled dialogs.
    QCOMPARE(Canonical(LastFolder()), Canonical(Q(dir.path())));
}

void Desktop::recentFilesAcrossRestarts() {
    TempDir dir;
    WriteFile(dir / "a.txt", "a\r\n");
    WriteFile(dir / "b.txt", "b\r\n");
    TScriptedDialogs dialogs;
    {
        TForm1 form(dialogs);
        Choose(dialogs, form.edsrc, Q(dir / "a.txt"));
        Choose(dialogs, form.edSplitSource, Q(dir / "b.txt"));
    }
    TForm1 form(dialogs);
    QStringList shown;
    QAction* first = nullptr;
    // Separators have no text worth comparing and are skipped. The first real entry is kept so
    // that it can be triggered below.
    for (QAction* a : form.menuRecent->actions())
        if (!a->isSeparator()) {
            shown << a->text();
            if (first == nullptr)
                first = a;
        }
    QCOMPARE(shown, (QStringList{"&1 b.txt", "&2 a.txt", "&Clear List"}));
    QCOMPARE(RecentFiles(), (QStringList{Q(dir / "b.txt"), Q(dir / "a.txt")}));
    // Choosing one makes it the duplicate removal's source.
    first->trigger();
    // b.txt was chosen as the split source, yet picking it from the menu fills edsrc: the list
    // does not remember which field a file came from.
    QCOMPARE(form.edsrc->text(), Q(dir / "b.txt"));
    form.menuRecent->actions().last()->trigger();
    QCOMPARE(RecentFiles(), QStringList());
}

// The rules in the table: a source takes exactly one existing file, a target also takes a name
// that does not exist yet, and folders and dragged text are refused. An empty last column means
// the drop is refused.
void Desktop::dropFillsAField_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("dropped"); // names in the folder; "text:" a text drag
    QTest::addColumn<QString>("after");       // the field's text; "" unchanged
    // The typed parameters let the rows below pass braced lists; a braced list cannot stand
    // directly after the << operator.
    auto row = [](const char* name, QString field, QStringList dropped, QString after) {
        QTest::newRow(name) << field << dropped << after;
    };
    row("a list on the dedup source", "edsrc", {"a.txt"}, "a.txt");
    row("a list on the split source", "edSplitSource", {"a.txt"}, "a.txt");
    row("a new name on the dedup target", "eddst", {"new.txt"}, "new.txt");
    row("a list on the merge target", "edmergedst", {"a.txt"}, "a.txt");
    // The test creates only a.txt, b.txt and the folder sub, so new.txt is missing here, while the
    // same name is accepted on the target above.
    row("a missing file on a source", "edsrc", {"new.txt"}, "");
    row("a folder on a source", "edsrc", {"sub"}, "");
    row("a folder on a target", "eddst", {"sub"}, "");
    row("two files on a source", "edsrc", {"a.txt", "b.txt"}, "");
    row("text is no file", "edsrc", {"text:/tmp/a.txt"}, "");
}

void Desktop::dropFillsAField() {
    QFETCH(QString, field);
    QFETCH(QStringList, dropped);
    QFETCH(QString, after);
    TempDir dir;
    WriteFile(dir / "a.txt", "a\r\n");
    WriteFile(dir / "b.txt", "b\r\n");
    QVERIFY(QDir(Q(dir.path())).mkdir("sub"));
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    auto* edit = form.findChild<TFileNameEdit*>(field);
    QVERIFY(edit);
    QStringList paths;
    QString text;
    // Splits a row into file paths and dragged text. "text:/tmp/a.txt" loses its first 5
    // characters and becomes the text "/tmp/a.txt", with the path list left empty, so the drop
    // carries no file.
    for (const QString& name : dropped)
        if (name.startsWith("text:"))
            text = name.mid(5);
        else
            paths << Q(dir.path()) + "/" + name;

    const bool taken = Drop(edit, paths, text);

    // The drop's own answer and the field's text are checked apart: a field could refuse a drop
    // and still change, or accept it and stay empty.
    QCOMPARE(taken, !after.isEmpty());
    QCOMPARE(edit->text(), after.isEmpty() ? QString() : Q(dir.path()) + "/" + after);
    // Still closed to typing.
    QVERIFY(edit->isReadOnly());
    // A drop fills the field by itself, without any file dialog being asked.
    QVERIFY(dialogs.fileCalls.empty());
}

void Desktop::severalFilesDroppedOnTheMergePanel() {
    TempDir dir;
    WriteFile(dir / "1.txt", "one\r\n");
    WriteFile(dir / "2.txt", "two\r\n");
    WriteFile(dir / "3.txt", "three\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Deliberately not in name order, so a selection that got sorted on the way would fail the
    // comparisons below.
    const QStringList files{Q(dir / "3.txt"), Q(dir / "1.txt"), Q(dir / "2.txt")};

    QVERIFY(Drop(form.GroupBox2, files));

    QCOMPARE(form.lblfiles->text(), QString("3 files selected"));
    // The selection shows in three places, the label, mergelist and od.files, and a drop has to
    // bring all of them into step.
    QCOMPARE(form.mergelist,
             (std::vector<std::string>{dir / "3.txt", dir / "1.txt", dir / "2.txt"}));
    QCOMPARE(form.od.files, files);
    // A folder among them is refused whole.
    QVERIFY(QDir(Q(dir.path())).mkdir("sub"));
    // The first path alone would be acceptable. The refusal must come before anything is stored,
    // so the earlier three files are still selected afterwards.
    QVERIFY(!Drop(form.GroupBox2, {Q(dir / "1.txt"), Q(dir / "sub")}));
    QCOMPARE(form.lblfiles->text(), QString("3 files selected"));
    // The dropped selection merges as a chosen one does.
    Choose(dialogs, form.edmergedst, Q(dir / "m.txt"));
    Click(form.btnmergeexecute);
    // The merged text follows the drop order 3, 1, 2, which ties the stored list to what the job
    // really reads.
    QCOMPARE(ReadFile(dir / "m.txt"), std::string("three\r\none\r\ntwo\r\n"));
}

void Desktop::noDropWhileAJobRuns() {
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\n");
    TScriptedDialogs dialogs;
    Gate gate;
    HeldForm form(dialogs, gate);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));
    // Both start as true, the failing value, so the test cannot pass if the timer's function never
    // ran.
    bool sourceTaken = true, mergeTaken = true;
    // Queued before the click, so it runs once events are handled during the job the click starts.
    // The gate opens only after both drops have been tried; opening it earlier could let the job
    // finish first.
    QTimer::singleShot(0, &form, [&] {
        sourceTaken = Drop(form.edSplitSource, {Q(dir / "s.txt")});
        mergeTaken = Drop(form.GroupBox2, {Q(dir / "s.txt"), Q(dir / "s.txt")});
        gate.Open();
    });
    Click(form.btnurl);
    gate.Open();
    QVERIFY(!sourceTaken);
    QVERIFY(!mergeTaken);
    QCOMPARE(form.edSplitSource->text(), QString());
    QCOMPARE(form.lblfiles->text(), QString("0 files selected"));
}

// Each row gives the arguments and all four results, so a row for one option also checks that the
// other results stay unset.
void Desktop::startArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("help");
    QTest::addColumn<bool>("version");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("error");
    QTest::newRow("nothing") << QStringList{} << false << false << QStringList{} << "";
    QTest::newRow("--help") << QStringList{"--help"} << true << false << QStringList{} << "";
    QTest::newRow("-h") << QStringList{"-h"} << true << false << QStringList{} << "";
    QTest::newRow("--version") << QStringList{"--version"} << false << true << QStringList{} << "";
    QTest::newRow("files") << QStringList{"a.txt", "b c.txt"} << false << false
                           << QStringList{"a.txt", "b c.txt"} << "";
    // After "--" everything is a file name: "--help" lands in the files and the help flag stays
    // false. The "--" itself is not listed.
    QTest::newRow("-- then a dash name") << QStringList{"--", "-x.txt", "--help"} << false << false
                                         << QStringList{"-x.txt", "--help"} << "";
    // The error names the option, and the file after it is still collected, so parsing does not
    // stop at the first bad argument.
    QTest::newRow("unknown option") << QStringList{"--frobnicate", "a.txt"} << false << false
                                    << QStringList{"a.txt"} << "unknown option '--frobnicate'";
    QTest::newRow("unknown short option")
        << QStringList{"-z"} << false << false << QStringList{} << "unknown option '-z'";
}

void Desktop::startArguments() {
    QFETCH(QStringList, args);
    QFETCH(bool, help);
    QFETCH(bool, version);
    QFETCH(QStringList, files);
    QFETCH(QString, error);
    const TStartArgs parsed = ParseStartArgs(args);
    QCOMPARE(parsed.help, help);
    QCOMPARE(parsed.version, version);
    QCOMPARE(parsed.files, files);
    QCOMPARE(parsed.error, error);
    QVERIFY(StartUsage().startsWith("Usage: tessily [FILE]..."));
    QVERIFY(StartVersion().contains(TESSILY_FILE_VERSION));
}

// The number of files decides where they go: one fills the duplicate removal's source, several
// become the merge selection. The other place must stay untouched in each case.
void Desktop::filesGivenToTheProgram() {
    TempDir dir;
    WriteFile(dir / "a.txt", "a\r\n");
    WriteFile(dir / "b.txt", "b\r\n");
    TScriptedDialogs dialogs;
    {
        // One file: the duplicate removal's source.
        TForm1 form(dialogs);
        form.OpenFiles({Q(dir / "a.txt")});
        QCOMPARE(form.edsrc->text(), Q(dir / "a.txt"));
        QCOMPARE(form.lblfiles->text(), QString("0 files selected"));
        QVERIFY(dialogs.warnings.empty());
    }
    {
        // Several: the merge selection, in their order.
        TForm1 form(dialogs);
        form.OpenFiles({Q(dir / "b.txt"), Q(dir / "a.txt")});
        QCOMPARE(form.lblfiles->text(), QString("2 files selected"));
        QCOMPARE(form.mergelist, (std::vector<std::string>{dir / "b.txt", dir / "a.txt"}));
        QCOMPARE(form.edsrc->text(), QString());
    }
    {
        // A missing one is named; the one there is still taken.
        TForm1 form(dialogs);
        // Missing files drop out before the count is taken. Two names are given but only a.txt
        // exists, so it goes to the source as a single file would, not to the merge selection.
        form.OpenFiles({Q(dir / "gone.txt"), Q(dir / "a.txt")});
        QCOMPARE(form.edsrc->text(), Q(dir / "a.txt"));
        // The three blocks share one dialogs object, so a count of exactly one also shows that the
        // block with two files raised no warning.
        QCOMPARE(dialogs.warnings.size(), size_t(1));
        QCOMPARE(dialogs.warnings[0].text,
                 "Cannot open \"" + Q(dir / "gone.txt") + "\": no such file");
    }
}

void Desktop::aboutNamesTheVersion() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.actAbout->trigger();
    QCOMPARE(dialogs.abouts.size(), size_t(1));
    QCOMPARE(dialogs.abouts[0].caption, QString("About Morvane Tessily"));
    // The two literals are joined by the compiler, which works only while TESSILY_FILE_VERSION is
    // a string literal.
    QVERIFY(dialogs.abouts[0].text.contains("Version " TESSILY_FILE_VERSION));
    QVERIFY(dialogs.abouts[0].text.contains("Copyright (c) 2026 Morvane"));
    QCOMPARE(dialogs.abouts[0].owner, &form);
}

void Desktop::titleAndAboutSayOneVersion() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.actAbout->trigger();
    QCOMPARE(dialogs.abouts.size(), size_t(1));
    // Each pattern captures the version out of its own surrounding words: the window title, the
    // About text and the line printed at start. Changing the wording in one of those places means
    // changing its pattern here.
    const QRegularExpression inTitle("^Morvane Tessily V(\\S+), ");
    const QRegularExpression inAbout("<p>Version (\\S+)</p>");
    const QRegularExpression inStart("^tessily \\(Morvane Tessily\\) (\\S+)\n");
    const QString title = inTitle.match(form.windowTitle()).captured(1);
    // A pattern that does not match captures an empty string. Without this check, several failed
    // matches would count as equal versions.
    QVERIFY2(!title.isEmpty(), qPrintable(form.windowTitle()));
    QCOMPARE(inAbout.match(dialogs.abouts[0].text).captured(1), title);
    QCOMPARE(inStart.match(StartVersion()).captured(1), title);
    QCOMPARE(title, QString(TESSILY_FILE_VERSION));
}

void Desktop::fileDialogColumnsFitWhatTheyHold() {
    TempDir dir;
    WriteFile(dir / "w.txt", std::string(232, 'x'));
    TQtDialogs real;
    TForm1 form(real);
    form.show();
    // Set directly, with no dialog, so nothing but the field's text points the dialog at the
    // folder.
    form.edsrc->setText(Q(dir / "w.txt")); // the dialog opens in its folder
    QStringList cut;
    bool seen = false;
    QElapsedTimer waited;
    waited.start();
    {
        FileDialogAnswer answer([&](QFileDialog* d) {
            // The detail view of Qt's own dialog, the one with columns. Until it is visible there
            // is nothing to measure, and the next tick tries again.
            auto* view = d->findChild<QTreeView*>(QStringLiteral("treeView"));
            if (view == nullptr || !view->isVisible())
                return;
            // The model holds the file system as a tree, so rows are counted under the folder
            // being shown, not under the model's top.
            const QModelIndex root = view->rootIndex();
            int row = -1;
            for (int r = 0; r < view->model()->rowCount(root); ++r)
                if (view->model()->index(r, 0, root).data().toString() == "w.txt")
                    row = r;
            // The folder is read in the background, so the file may not be listed yet. Returning
            // leaves the dialog open for another tick, up to 10 seconds in all; after that the
            // test goes on with row -1 and fails through `seen`.
            if (row < 0 && waited.elapsed() < 10000)
                return;
            // The text of each column, and the margin the view keeps beside it.
            const int margin =
                2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
            QStringList short_;
            // Starts at column 1, leaving out the name column, and does not run at all when the
            // file was not found.
            for (int c = 1; row >= 0 && c < view->header()->count(); ++c) {
                const QString text = view->model()->index(row, c, root).data().toString();
                // The margin counts for both sides: with a focus margin of 2 pixels it is 2 * (2 +
                // 1) = 6, so a text 60 pixels wide needs a column of at least 66.
                const int need = view->fontMetrics().horizontalAdvance(text) + margin;
                if (view->header()->sectionSize(c) < need)
                    short_ << QString("%1 \"%2\": %3 < %4")
                                  .arg(c)
                                  .arg(text)
                                  .arg(view->header()->sectionSize(c))
                                  .arg(need);
            }
            // The columns take their width as the folder's rows come in.
            if (!short_.isEmpty() && waited.elapsed() < 10000)
                return;
            // Reached when every measured column fits or the time is up. The findings are stored
            // before the dialog closes, since the checks run after Browse() returns.
            seen = row >= 0;
            cut = short_;
            d->reject();
        });
        form.edsrc->Browse();
    }
    // Needed beside the next check, because a file that was never listed also leaves `cut` empty.
    QVERIFY(seen);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
}

void Desktop::dedupOptionsOffByDefault() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    QVERIFY(form.dedupChoices.IsDefault());
    // The buttons' jobs as they always were: the whole line, or the origin.
    for (bool urls : {true, false}) {
        // A fresh job for each pass, so nothing set for one button carries over to the other. Only
        // removeurls may differ between the two.
        TDedupOptions job;
        form.dedupChoices.ApplyTo(job, urls);
        QCOMPARE(job.removeurls, urls);
        QVERIFY(job.key.kind == TKeyKind::kLine);
        QVERIFY(!job.key.normalize && !job.key.ignorefragment);
        QVERIFY(!job.keepOrder && job.encoding == TTextEncoding::kAuto);
        QVERIFY(job.removed.empty());
    }
}

void Desktop::dedupOptionsDialog() {
    TScriptedDialogs dialogs;
    TDedupOptionsDialog d(dialogs, TDedupChoices{}, nullptr);
    QVERIFY(d.Choices().IsDefault());
    QVERIFY(!d.edremoved->isEnabled());
    // The enum value is used as the list index, so the entries must stand in the order of
    // TKeyKind. The encoding list below relies on the same.
    d.cbkey->setCurrentIndex(int(TKeyKind::kSite));
    // Normal form shapes the whole-line key only.
    QVERIFY(!d.cknormalize->isEnabled());
    // Code can tick a disabled box, as a tick left from an earlier key would be. Choices() must
    // leave it out for a site key, which the check on normalize confirms.
    d.cknormalize->setChecked(true);
    d.ckorder->setChecked(true);
    // The answer is queued first because ticking the box asks for the file at once. click() is
    // used as a user's press would be.
    dialogs.fileAnswers.push_back("/lists/removed.txt");
    d.ckremoved->click();
    d.cbencoding->setCurrentIndex(static_cast<int>(TTextEncoding::kUtf8));
    const TDedupChoices c = d.Choices();
    QVERIFY(c.key.kind == TKeyKind::kSite);
    QVERIFY(!c.key.normalize);
    QVERIFY(c.keepOrder);
    QCOMPARE(c.removed, QString("/lists/removed.txt"));
    QVERIFY(c.encoding == TTextEncoding::kUtf8);
    // A cancelled choice of the file leaves the box unticked.
    d.Show(TDedupChoices{});
    // An empty answer stands for a cancelled dialog.
    dialogs.fileAnswers.push_back(QString());
    d.ckremoved->click();
    QVERIFY(!d.ckremoved->isChecked());
    QVERIFY(d.Choices().IsDefault());
}

// The options dialog's words for "Remove Dup Domains" and for the origin
// key, held against what the two buttons do with the URLs they name.
void Desktop::dedupTextsSayWhatTheJobsDo() {
    TScriptedDialogs dialogs;
    TDedupOptionsDialog d(dialogs, TDedupChoices{}, nullptr);
    auto* note = d.findChild<QLabel*>("lbldomains");
    QVERIFY(note);
    // These differ in letter case, user, port, path and query but share one origin, so they count
    // as three by the text as written and as one by origin.
    const QStringList named{"HTTPS://User@EXAMPLE.COM:443/x", "https://example.com/",
                            "https://example.com?q=1"};
    for (const QString& url : named)
        QVERIFY2(note->text().contains(url), qPrintable(url));
    QVERIFY(note->text().contains("three domains"));
    QVERIFY(note->text().contains("one URL per domain as it is written"));
    QVERIFY(!note->text().contains("origin"));
    QCOMPARE(KeyChoiceNames()[int(TKeyKind::kOrigin)],
             QString("Origin (scheme and host in lower case, non-default port, no user)"));

    TempDir dir;
    std::string list;
    for (const QString& url : named + QStringList{"http://EXAMPLE.com:80", "http://example.com/",
                                                  "http://example.com:8080/"})
        list += url.toStdString() + "\r\n";
    WriteFile(dir / "s.txt", list);
    TForm1 form(dialogs);
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "domains.txt"));
    Click(form.btndomain);
    // Every one a domain of its own, as written.
    QVERIFY2(Matches(form.lblresult->text(), "6 lines read, 6 written, 0 removed in .*"),
             qPrintable(form.lblresult->text()));
    // The origin: the first three are https://example.com, the next two
    // http://example.com, the last its own.
    Choose(dialogs, form.eddst, Q(dir / "origins.txt"));
    // Same window and same source; only the key and the target change, so the different counts
    // come from the key and the button.
    form.dedupChoices.key.kind = TKeyKind::kOrigin;
    Click(form.btnurl);
    QVERIFY2(Matches(form.lblresult->text(), "6 lines read, 3 written, 3 removed in .*"),
             qPrintable(form.lblresult->text()));
    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));
}

void Desktop::dedupInSourceOrderWithTheRemovedLines() {
    TempDir dir;
    WriteFile(dir / "s.txt", "http://b.com/1\r\nhttp://a.com/2\r\nhttp://b.com/1\r\n"
                             "http://A.com/3\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));
    form.dedupChoices.key.kind = TKeyKind::kHost;
    form.dedupChoices.keepOrder = true;
    form.dedupChoices.removed = Q(dir / "r.txt");

    Click(form.btnurl);

    QVERIFY(dialogs.warnings.empty());
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://b.com/1\r\nhttp://a.com/2\r\n"));
    QCOMPARE(ReadFile(dir / "r.txt"), std::string("http://b.com/1\r\nhttp://A.com/3\r\n"));
    QVERIFY2(
        Matches(form.lblresult->text(), "4 lines read, 2 written, 2 removed in \\d+\\.\\d\\d s"),
        qPrintable(form.lblresult->text()));
}

void Desktop::dedupOfUtf8UnderTheUtf8Encoding() {
    TempDir dir;
    // The source opens with the three-byte UTF-8 byte order mark, and C3 A9 is one letter in two
    // bytes. The two lines are equal only if the mark is not counted as part of the first.
    WriteFile(dir / "s.txt", "\xEF\xBB\xBFhttp://\xC3\xA9.com/\r\nhttp://\xC3\xA9.com/\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));
    form.dedupChoices.encoding = TTextEncoding::kUtf8;

    Click(form.btnurl);

    QVERIFY2(dialogs.warnings.empty(), qPrintable(Warnings(dialogs)));
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    // One line is left and the mark is not copied to the target.
    QCOMPARE(ReadFile(dir / "d.txt"), std::string("http://\xC3\xA9.com/\r\n"));
}

// All rows use one source: a.com/1, a.com/2, a.com/1. By URL 2 remain, by domain 1. The merge
// takes the file twice, 2 * 3 = 6 lines. The split at 2 lines a part gives parts of 2 and 1.
void Desktop::summaryAfterEachJob_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("summary");
    QTest::newRow("remove dup urls") << "btnurl"
                                     << "3 lines read, 2 written, 1 removed";
    QTest::newRow("remove dup domains") << "btndomain"
                                        << "3 lines read, 1 written, 2 removed";
    QTest::newRow("merge") << "btnmergeexecute"
                           << "2 sources, 6 lines written";
    QTest::newRow("split") << "btnSplit"
                           << "2 parts, 3 lines written";
}

// Fills every panel for every row, so the rows differ only in the button pressed, which is looked
// up by its object name.
void Desktop::summaryAfterEachJob() {
    QFETCH(QString, button);
    QFETCH(QString, summary);
    TempDir dir;
    WriteFile(dir / "s.txt", "http://a.com/1\r\nhttp://a.com/2\r\nhttp://a.com/1\r\n");
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    Choose(dialogs, form.edsrc, Q(dir / "s.txt"));
    Choose(dialogs, form.eddst, Q(dir / "d.txt"));
    SelectMergeFiles(dialogs, form, {Q(dir / "s.txt"), Q(dir / "s.txt")});
    Choose(dialogs, form.edmergedst, Q(dir / "m.txt"));
    Choose(dialogs, form.edSplitSource, Q(dir / "s.txt"));
    form.edLines->setText("2");

    Click(form.findChild<QAbstractButton*>(button));

    QVERIFY(dialogs.warnings.empty());
    // The summary is plain text and is escaped before it joins the pattern. Only the time varies,
    // and it must have exactly two decimals.
    QVERIFY2(Matches(form.lblresult->text(),
                     QRegularExpression::escape(summary) + " in \\d+\\.\\d\\d s"),
             qPrintable(form.lblresult->text()));
    // The dedup panel keeps its own word for it.
    const bool dedup = button == "btnurl" || button == "btndomain";
    // lblstatus belongs to the duplicate removal: a merge or a split reports in lblresult and must
    // leave it empty.
    QCOMPARE(form.lblstatus->text(), dedup ? QString("Done") : QString());
}

TESSILY_UI_TEST(Desktop);

#include "test_desktop.moc"
