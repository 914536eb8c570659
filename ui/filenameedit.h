// A file-name field: the path gets in only through its browse button or F4,
// which open the file dialog of the field's kind, or as a file dropped on it
// from a file manager. The text cannot be typed, deleted, cut or pasted (nor
// dropped as text); Enter, Escape and copying work as in any field.
#pragma once

#include "dialogs.h"

#include <QLineEdit>
#include <QObject>

#include <functional>

class QMimeData;
class QToolButton;

namespace tessily {

class TReplaceConsent;

class TFileNameEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kButtonWidth = 18;
    // Between the left border and the text, besides the frame.
    static constexpr int kTextIndent = 3;

    TFileNameEdit(TDialogs& dialogs, TFileDialogKind kind, const QString& title,
                  QWidget* parent = nullptr);

    TFileDialogKind kind() const { return kind_; }
    const QString& title() const { return title_; }
    const QString& filter() const { return filter_; }
    QToolButton* browseButton() const { return button_; }

    // Where the dialog starts while the field is empty (the folder of the
    // panel's source file); empty: wherever the dialog would start anyway.
    std::function<QString()> startFolder;

    // Where a save field's dialog records that the user agreed to replace
    // the file chosen (the dialog asks before it gives back one that
    // exists); a dropped file was agreed to by nobody. None: not recorded.
    TReplaceConsent* consent = nullptr;

    // Opens the dialog with the current text as the initial file (or, when
    // there is none, in the start folder); a confirmed choice replaces the
    // text, a cancelled one leaves it.
    void Browse();

    // The path a drop of `mime` would put in the field: one local file, an
    // existing one for an open field, one whose folder exists for a save
    // field; empty when the drop is refused.
    QString DroppedPath(const QMimeData* mime) const;

signals:
    // A path was put in the field by its dialog or a drop.
    void chosen(const QString& path);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceButton();

    TDialogs& dialogs_;
    TFileDialogKind kind_;
    QString title_;
    QString filter_;
    QToolButton* button_;
};

// A target that belongs to the source its path was chosen for: once
// another source takes that one's place, the target field is emptied and
// says why, so that the result of the new source never goes, unsaid, to a
// file chosen for another. A target chosen while no source was there
// belongs to the first source that comes.
class TTargetTie : public QObject {
    Q_OBJECT
public:
    TTargetTie(TFileNameEdit* source, TFileNameEdit* target);

    // The source the target was chosen for; empty while there is none.
    const QString& Follows() const { return follows_; }
    // For fields filled with their signals blocked (a job's saved choices).
    void SetFollows(const QString& source) { follows_ = source; }

    // What the emptied field shows until a target is chosen.
    static QString Prompt();

private:
    TFileNameEdit* source_;
    TFileNameEdit* target_;
    QString follows_;
};

} // namespace tessily
