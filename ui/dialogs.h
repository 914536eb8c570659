// The window's only way to ask the user something: file dialogs, questions
// and message boxes. The program uses the real Qt dialogs; tests answer in
// advance.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tessily {

enum class TFileDialogKind {
    Open, // the chosen file must exist
    Save, // the folder must exist; an existing file is replaced only when the user agrees
};

// Every file dialog offers the caller's filter first and all files second.
// A save dialog whose first filter is chosen adds that filter's extension
// to a name without one; a dialog given no initial path starts in the folder
// a file was last chosen from, kept across restarts.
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
    // Modal box with Yes and No, No the default; true for Yes.
    virtual bool Question(QWidget* owner, const QString& caption, const QString& text) = 0;
    // The About box: rich text, an OK button.
    virtual void About(QWidget* owner, const QString& caption, const QString& text) = 0;
};

// "Text files (*.txt)" -> "txt"; empty when the filter names no extension.
QString FilterExtension(const QString& filter);

class TQtDialogs final : public TDialogs {
public:
    QString GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                        const QString& filter, const QString& initial) override;
    QStringList GetOpenFileNames(QWidget* owner, const QString& title,
                                 const QString& filter) override;
    void Warning(QWidget* owner, const QString& caption, const QString& text) override;
    bool Question(QWidget* owner, const QString& caption, const QString& text) override;
    void About(QWidget* owner, const QString& caption, const QString& text) override;
};

} // namespace tessily
