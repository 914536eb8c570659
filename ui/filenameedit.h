// A file-name field: the path gets in only through its browse button or F4,
// which open the file dialog of the field's kind. The text cannot be typed,
// deleted, cut or pasted; Enter, Escape and copying work as in any field.
#pragma once

#include "dialogs.h"

#include <QLineEdit>

class QToolButton;

namespace tessily {

class TFileNameEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kButtonWidth = 18;

    TFileNameEdit(TDialogs& dialogs, TFileDialogKind kind, const QString& title,
                  QWidget* parent = nullptr);

    TFileDialogKind kind() const { return kind_; }
    const QString& title() const { return title_; }
    const QString& filter() const { return filter_; }
    QToolButton* browseButton() const { return button_; }

    // Opens the dialog with the current text as the initial file; a confirmed
    // choice replaces the text, a cancelled one leaves it.
    void Browse();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceButton();

    TDialogs& dialogs_;
    TFileDialogKind kind_;
    QString title_;
    QString filter_;
    QToolButton* button_;
};

} // namespace tessily
