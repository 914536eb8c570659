#include "dialogs.h"

#include "settings.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

namespace tessily {

namespace {

const char kAllFiles[] = "All files (*)";

// The caller's filter, then all files; the dialog starts in the folder last
// used when it is given nothing to start from.
void SetUp(QFileDialog& dialog, const QString& filter) {
    dialog.setNameFilters({filter, QString::fromLatin1(kAllFiles)});
    dialog.selectNameFilter(filter);
}

QString StartAt(const QString& initial) {
    return initial.isEmpty() ? LastFolder() : initial;
}

} // namespace

QString FilterExtension(const QString& filter) {
    static const QRegularExpression pattern(QStringLiteral(R"(\(\*\.([A-Za-z0-9]+)[ );])"));
    const QRegularExpressionMatch m = pattern.match(filter);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString TQtDialogs::GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                                const QString& filter, const QString& initial) {
    // Given a path, the dialog opens its folder with that file preselected.
    QFileDialog dialog(owner, title, StartAt(initial));
    SetUp(dialog, filter);
    if (kind == TFileDialogKind::Open) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // "list" becomes "list.txt" under the text filter, so that the next
        // Open dialog shows it; under "All files" a name stays as typed.
        // The dialog asks before replacing the name it will write.
        const QString extension = FilterExtension(filter);
        dialog.setDefaultSuffix(extension);
        QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                         [&dialog, filter, extension](const QString& chosen) {
                             dialog.setDefaultSuffix(chosen == filter ? extension : QString());
                         });
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    const QString path = dialog.selectedFiles().first();
    RememberFolderOf(path);
    return path;
}

QStringList TQtDialogs::GetOpenFileNames(QWidget* owner, const QString& title,
                                         const QString& filter) {
    QFileDialog dialog(owner, title, LastFolder());
    SetUp(dialog, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    const QStringList files = dialog.selectedFiles();
    if (!files.isEmpty())
        RememberFolderOf(files.first());
    return files;
}

void TQtDialogs::Warning(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

bool TQtDialogs::Question(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                    owner);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void TQtDialogs::About(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox::about(owner, caption, text);
}

} // namespace tessily
