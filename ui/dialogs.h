// The window's only way to ask the user something: file dialogs and warning
// boxes. The program uses the real Qt dialogs; tests answer in advance.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tessily {

enum class TFileDialogKind {
    Open, // the chosen file must exist
    Save, // the folder must exist; an existing file is replaced only when the user agrees
};

class TDialogs {
public:
    virtual ~TDialogs() = default;

    // The confirmed path, or an empty string when the user cancelled.
    virtual QString GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                                const QString& filter, const QString& initial) = 0;
    // Existing files in the order the dialog returns them; empty when cancelled.
    virtual QStringList GetOpenFileNames(QWidget* owner, const QString& title,
                                         const QString& filter) = 0;
    // Modal box with a warning icon and an OK button.
    virtual void Warning(QWidget* owner, const QString& caption, const QString& text) = 0;
};

class TQtDialogs final : public TDialogs {
public:
    QString GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                        const QString& filter, const QString& initial) override;
    QStringList GetOpenFileNames(QWidget* owner, const QString& title,
                                 const QString& filter) override;
    void Warning(QWidget* owner, const QString& caption, const QString& text) override;
};

} // namespace tessily
