#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace tessily {

QString TQtDialogs::GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                                const QString& filter, const QString& initial) {
    // Passing the current path as the directory preselects that file.
    if (kind == TFileDialogKind::Open)
        return QFileDialog::getOpenFileName(owner, title, initial, filter);
    return QFileDialog::getSaveFileName(owner, title, initial, filter);
}

QStringList TQtDialogs::GetOpenFileNames(QWidget* owner, const QString& title,
                                         const QString& filter) {
    return QFileDialog::getOpenFileNames(owner, title, QString(), filter);
}

void TQtDialogs::Warning(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

} // namespace tessily
