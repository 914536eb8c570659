// The file-name fields: their dialogs, and a text only the dialog changes.
#include "uitest.h"

#include <QClipboard>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QToolButton>

using namespace tessily;
using namespace tessily::test;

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
};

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
    QVERIFY(field);

    dialogs.fileAnswers = {"/tmp/first.txt", "", "/tmp/second.txt"};
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(field->browseButton(), Qt::LeftButton);

    // Chosen, kept on cancel, replaced by the next choice.
    QCOMPARE(field->text(), QString("/tmp/second.txt"));
    QCOMPARE(dialogs.fileCalls.size(), size_t(3));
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
    QTest::keyClick(form.edsrc, Qt::Key_F4);
    QCOMPARE(form.edsrc->text(), QString("/tmp/by-key.txt"));
    // Other F-keys and a modified F4 (Alt+F4 closes windows) do not.
    QTest::keyClick(form.edsrc, Qt::Key_F3);
    QTest::keyClick(form.edsrc, Qt::Key_F4, Qt::AltModifier);
    QCOMPARE(dialogs.fileCalls.size(), size_t(1));
}

void FileNameField::editingKeysChangeNothing_data() {
    QTest::addColumn<QKeySequence>("keys");
    QTest::newRow("typing") << QKeySequence(Qt::Key_X);
    QTest::newRow("backspace") << QKeySequence(Qt::Key_Backspace);
    QTest::newRow("delete") << QKeySequence(Qt::Key_Delete);
    QTest::newRow("cut") << QKeySequence(QKeySequence::Cut);
    QTest::newRow("paste") << QKeySequence(QKeySequence::Paste);
    QTest::newRow("undo") << QKeySequence(QKeySequence::Undo);
}

void FileNameField::editingKeysChangeNothing() {
    QFETCH(QKeySequence, keys);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QApplication::clipboard()->setText("pasted");
    dialogs.fileAnswers = {"/tmp/kept.txt"};
    QTest::mouseClick(form.eddst->browseButton(), Qt::LeftButton);
    QTest::mouseClick(form.eddst, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), form.eddst);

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
    QApplication::clipboard()->clear();
    form.edSplitSource->selectAll();
    QTest::keySequence(form.edSplitSource, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), QString("/tmp/copied.txt"));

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
        QCOMPARE(button.right(), field->width() - 1 - frame);
        QCOMPARE(button.height(), field->height() - 2 * frame);
        QCOMPARE(field->browseButton()->cursor().shape(), Qt::PointingHandCursor);
        // Reached by mouse only: neither the field nor its button is a tab stop.
        QVERIFY(!(field->focusPolicy() & Qt::TabFocus));
        QCOMPARE(field->browseButton()->focusPolicy(), Qt::NoFocus);
    }
}

TESSILY_UI_TEST(FileNameField);

#include "test_filenamefield.moc"
