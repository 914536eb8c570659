#include "dialogs.h"

#include "settings.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTreeView>

namespace tessily {

namespace {

const char kAllFiles[] = "All files (*)";

// Room for the detail view's four columns beside a long name.
constexpr QSize kDialogSize(760, 460);

// The detail view's size, type and date columns as wide as what they hold,
// so none is cut ("232...tes"); the name takes the rest. A dialog of the
// desktop's own has no such view, and is left as it comes.
void FitColumns(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (view == nullptr)
        return;
    dialog.resize(dialog.size().expandedTo(kDialogSize));
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

// The caller's filter, then all files; the dialog starts in the folder last
// used when it is given nothing to start from.
void SetUp(QFileDialog& dialog, const QString& filter) {
    dialog.setNameFilters({filter, QString::fromLatin1(kAllFiles)});
    dialog.selectNameFilter(filter);
    FitColumns(dialog);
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
