// The file-name fields: their dialogs, and a text only the dialog changes.
#include "uitest.h"

#include <QClipboard>
#include <QImage>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QToolButton>

using namespace tessily;
using namespace tessily::test;

// Drives the form's four file-name fields with mouse and key events, while a scripted dialogs
// object takes the place of real file dialogs. Answers queued in fileAnswers become the user's
// choices, an empty one being a cancel, and fileCalls records what each dialog was asked for.
// Every test builds the dialogs first and the form on top of them, so field contents don't carry
// over from row to row, though the clipboard is shared. The _data slots supply rows to the slots
// they are named after, and the metatype lets a dialog kind travel in such a column.
Q_DECLARE_METATYPE(tessily::TFileDialogKind)

class FileNameField : public QObject {
    Q_OBJECT
private slots:
    void dialogOfItsKind_data();
    void dialogOfItsKind();
    void f4OpensTheDialog();
    void editingKeysChangeNothing_data();
    void editingKeysChangeNothing();
    void copyingAndEnterWork();
    void browseButtonAtRightEnd();
    void emptyFieldStartsInTheSourceFolder_data();
    void emptyFieldStartsInTheSourceFolder();
    void textKeepsClearOfTheLeftBorder();
};

// The row names are more than labels: the test finds its field by the current row's name, so each
// must equal the widget's object name.
void FileNameField::dialogOfItsKind_data() {
    QTest::addColumn<TFileDialogKind>("kind");
    QTest::addColumn<QString>("title");
    const QString open = "Select source file", save = "Save filtered list as...";
    QTest::newRow("edsrc") << TFileDialogKind::Open << open;
    QTest::newRow("eddst") << TFileDialogKind::Save << save;
    QTest::newRow("edmergedst") << TFileDialogKind::Save << save;
    QTest::newRow("edSplitSource") << TFileDialogKind::Open << open;
}

void FileNameField::dialogOfItsKind() {
    QFETCH(TFileDialogKind, kind);
    QFETCH(QString, title);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* field = form.findChild<TFileNameEdit*>(QString::fromLatin1(QTest::currentDataTag()));
    // A failed QVERIFY returns from the slot, so a mistyped row name ends here and not in a null
    // dereference below.
    QVERIFY(field);

    dialogs.fileAnswers = {"/tmp/first.txt", "", "/tmp/second.txt"};
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(field->browseButton(), Qt::LeftButton);

    // Chosen, kept on cancel, replaced by the next choice.
    QCOMPARE(field->text(), QString("/tmp/second.txt"));
    QCOMPARE(dialogs.fileCalls.size(), size_t(3));
    // Each dialog is offered the text the field held just before it opened: nothing, then
    // first.txt, then first.txt again because the cancelled second call left it in place.
    const QStringList initials{"", "/tmp/first.txt", "/tmp/first.txt"};
    for (int i = 0; i < 3; ++i) {
        const FileDialogCall& call = dialogs.fileCalls[i];
        QCOMPARE(call.owner, &form);
        QVERIFY(!call.multiple);
        QCOMPARE(call.kind, kind);
        QCOMPARE(call.title, title);
        QCOMPARE(call.filter, QString("Text files (*.txt)"));
        QCOMPARE(call.initial, initials[i]);
    }
    QCOMPARE(dialogs.unexpected, 0);
}

void FileNameField::f4OpensTheDialog() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    dialogs.fileAnswers = {"/tmp/by-key.txt"};
    // QTest hands the key straight to the given widget, so the form needs neither showing nor
    // focus here.
    QTest::keyClick(form.edsrc, Qt::Key_F4);
    QCOMPARE(form.edsrc->text(), QString("/tmp/by-key.txt"));
    // Other F-keys and a modified F4 (Alt+F4 closes windows) do not.
    QTest::keyClick(form.edsrc, Qt::Key_F3);
    QTest::keyClick(form.edsrc, Qt::Key_F4, Qt::AltModifier);
    // Still the single call made by the plain F4 above.
    QCOMPARE(dialogs.fileCalls.size(), size_t(1));
}

void FileNameField::editingKeysChangeNothing_data() {
    QTest::addColumn<QKeySequence>("keys");
    QTest::newRow("typing") << QKeySequence(Qt::Key_X);
    QTest::newRow("backspace") << QKeySequence(Qt::Key_Backspace);
    QTest::newRow("delete") << QKeySequence(Qt::Key_Delete);
    // The standard keys resolve to the platform's own bindings, so the row follows whatever
    // shortcut a user would press there.
    QTest::newRow("cut") << QKeySequence(QKeySequence::Cut);
    QTest::newRow("paste") << QKeySequence(QKeySequence::Paste);
    QTest::newRow("undo") << QKeySequence(QKeySequence::Undo);
}

void FileNameField::editingKeysChangeNothing() {
    QFETCH(QKeySequence, keys);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    // Waits for an active window, not just an exposed one, because focusWidget() below is only
    // meaningful once the window holds the keyboard focus.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Differs from the field's path, so a paste into the field and a cut out of it would both show
    // up in the checks at the end.
    QApplication::clipboard()->setText("pasted");
    dialogs.fileAnswers = {"/tmp/kept.txt"};
    QTest::mouseClick(form.eddst->browseButton(), Qt::LeftButton);
    QTest::mouseClick(form.eddst, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), form.eddst);

    // The keys are tried twice. With everything selected, a delete or a cut would empty the field;
    // with the cursor at the end and no selection, a backspace or a typed letter would alter the
    // tail. Delete has nothing to remove at the end, so for that row the first pass is the telling
    // one.
    form.eddst->selectAll();
    QTest::keySequence(form.eddst, keys);
    form.eddst->end(false);
    QTest::keySequence(form.eddst, keys);
    QCOMPARE(form.eddst->text(), QString("/tmp/kept.txt"));
    QCOMPARE(QApplication::clipboard()->text(), QString("pasted"));
}

void FileNameField::copyingAndEnterWork() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    dialogs.fileAnswers = {"/tmp/copied.txt"};
    QTest::mouseClick(form.edSplitSource->browseButton(), Qt::LeftButton);
    // Emptied first so that the path found afterwards can only come from this copy, not from an
    // earlier test.
    QApplication::clipboard()->clear();
    form.edSplitSource->selectAll();
    QTest::keySequence(form.edSplitSource, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), QString("/tmp/copied.txt"));

    // The spy counts only signals emitted after it is attached, so it has to exist before Return
    // is pressed.
    QSignalSpy entered(form.edSplitSource, &QLineEdit::returnPressed);
    QTest::keyClick(form.edSplitSource, Qt::Key_Return);
    QCOMPARE(entered.count(), 1);
    QCOMPARE(form.edSplitSource->text(), QString("/tmp/copied.txt"));
}

void FileNameField::browseButtonAtRightEnd() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (TFileNameEdit* field : {form.edsrc, form.eddst, form.edmergedst, form.edSplitSource}) {
        const QRect button = field->browseButton()->geometry();
        const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
        QCOMPARE(button.width(), 18);
        // QRect::right() is the last column inside the rectangle, hence the 1. In a field 200 wide
        // with a frame of 2 the button ends at column 197 and, being 18 wide, starts at 180.
        QCOMPARE(button.right(), field->width() - 1 - frame);
        QCOMPARE(button.height(), field->height() - 2 * frame);
        QCOMPARE(field->browseButton()->cursor().shape(), Qt::PointingHandCursor);
        // Reached by mouse only: neither the field nor its button is a tab stop.
        QVERIFY(!(field->focusPolicy() & Qt::TabFocus));
        QCOMPARE(field->browseButton()->focusPolicy(), Qt::NoFocus);
    }
}

void FileNameField::emptyFieldStartsInTheSourceFolder_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("source");    // chosen in the panel's source field first
    QTest::addColumn<QStringList>("merge"); // selected for the merge first
    QTest::addColumn<QString>("own");       // chosen in the field itself first
    QTest::addColumn<QString>("initial");   // what its dialog is given
    auto row = [](const char* name, QString field, QString source, QStringList merge, QString own,
                  QString initial) {
        QTest::newRow(name) << field << source << merge << own << initial;
    };
    row("dedup target, source chosen", "eddst", "/lists/in/src.txt", {}, "", "/lists/in");
    row("dedup target, no source", "eddst", "", {}, "", "");
    row("dedup target, its own file first", "eddst", "/lists/in/src.txt", {}, "/out/d.txt",
        "/out/d.txt");
    // The two files lie in different folders, which pins down that the first one selected decides.
    row("merge target, files selected", "edmergedst", "", {"/lists/b/one.txt", "/lists/c/two.txt"},
        "", "/lists/b");
    row("merge target, no selection", "edmergedst", "", {}, "", "");
    // A source field has no source of its own to start from.
    row("dedup source", "edsrc", "", {}, "", "");
    row("split source", "edSplitSource", "", {}, "", "");
}

void FileNameField::emptyFieldStartsInTheSourceFolder() {
    QFETCH(QString, field);
    QFETCH(QString, source);
    QFETCH(QStringList, merge);
    QFETCH(QString, own);
    QFETCH(QString, initial);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    auto* edit = form.findChild<TFileNameEdit*>(field);
    QVERIFY(edit);
    if (!source.isEmpty())
        Choose(dialogs, form.edsrc, source);
    if (!merge.isEmpty())
        SelectMergeFiles(dialogs, form, merge);
    if (!own.isEmpty())
        Choose(dialogs, edit, own);
    // The choices made above were recorded too; dropping them makes entry 0 the dialog opened
    // next.
    dialogs.fileCalls.clear();

    Choose(dialogs, edit, QString()); // cancelled

    QCOMPARE(dialogs.fileCalls.size(), size_t(1));
    QCOMPARE(dialogs.fileCalls[0].initial, initial);
    // The suggested folder is only a starting point for the dialog: after a cancel the field still
    // holds its own file, or nothing.
    QCOMPARE(edit->text(), own);
    QCOMPARE(dialogs.unexpected, 0);
}

void FileNameField::textKeepsClearOfTheLeftBorder() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (TFileNameEdit* field : {form.edsrc, form.eddst, form.edmergedst, form.edSplitSource}) {
        Choose(dialogs, field, "/lists/W.txt");
        // Brings the start of the path into view and removes any selection, whose background could
        // itself count as dark.
        field->setCursorPosition(0);
        field->deselect();
        // The first column inside the frame that holds a dark (text) pixel.
        const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
        const QImage image = field->grab().toImage();
        // Stays -1 when no dark pixel turns up, which fails the check below just as text too close
        // to the border does.
        int textLeft = -1;
        // Columns are scanned from left to right, and the first hit ends both loops. Starting past
        // the frame skips the border line, and stopping at half the width keeps the browse button
        // out. With a frame of 2 the scan begins at column 3, and text must not appear before
        // column 6.
        for (int x = frame + 1; x < image.width() / 2 && textLeft < 0; ++x)
            for (int y = frame + 1; y < image.height() - frame - 1; ++y)
                if (QColor(image.pixel(x, y)).lightness() < 128) {
                    textLeft = x;
                    break;
                }
        QVERIFY2(textLeft >= frame + 4,
                 qPrintable(QString("text starts at x=%1, frame %2").arg(textLeft).arg(frame)));
        // The right end stays clear for the browse button.
        QCOMPARE(field->textMargins().right(), TFileNameEdit::kButtonWidth);
    }
}

TESSILY_UI_TEST(FileNameField);

#include "test_filenamefield.moc"
