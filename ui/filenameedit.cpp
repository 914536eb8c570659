/*
 * Shows a file path that is replaced as a whole, by a file dialog or a dropped file, and empties a
 * target once its source has changed. Browse and dropEvent both set the text first and then emit
 * chosen, so listeners find the new path in the field. TTargetTie listens to textChanged instead,
 * so it also follows text set by code, unless signals are blocked.
 */
#include "filenameedit.h"

#include "replaceconsent.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QStyle>
#include <QToolButton>

namespace tessily {

TFileNameEdit::TFileNameEdit(TDialogs& dialogs, TFileDialogKind kind, const QString& title,
                             QWidget* parent)
    : QLineEdit(parent), dialogs_(dialogs), kind_(kind), title_(title),
      filter_(QStringLiteral("Text files (*.txt)")), button_(new QToolButton(this)) {
    // Read-only keeps selection and copying but refuses every edit, text
    // drops included (files are taken below). It also resets the cursor, so
    // the hand is set after it.
    setReadOnly(true);
    setAcceptDrops(true);
    setCursor(Qt::PointingHandCursor);
    // Reachable by mouse only, like the browse button.
    setFocusPolicy(Qt::ClickFocus);

    button_->setObjectName(QStringLiteral("browse"));
    button_->setText(QStringLiteral("..."));
    button_->setCursor(Qt::PointingHandCursor);
    button_->setFocusPolicy(Qt::NoFocus);
    // The right margin keeps a long path from running under the button, which lies inside the
    // field.
    setTextMargins(kTextIndent, 0, kButtonWidth, 0);
    connect(button_, &QToolButton::clicked, this, &TFileNameEdit::Browse);
    PlaceButton();
}

void TFileNameEdit::Browse() {
    QString initial = text();
    if (initial.isEmpty() && startFolder)
        initial = startFolder();
    const QString path = dialogs_.GetFileName(window(), kind_, title_, filter_, initial);
    if (!path.isEmpty()) {
        // Recorded before the text changes and chosen goes out, so a listener that starts work at
        // once finds the consent in place.
        if (kind_ == TFileDialogKind::Save && consent != nullptr)
            consent->Agreed(path);
        setText(path);
        emit chosen(path);
    }
}

QString TFileNameEdit::DroppedPath(const QMimeData* mime) const {
    if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1 ||
        !mime->urls().first().isLocalFile())
        return QString();
    const QFileInfo file(mime->urls().first().toLocalFile());
    // A save field also takes a file that does not exist yet: "/data/out.txt" fits if "/data" is a
    // folder, while "/data" itself is refused.
    const bool fits = kind_ == TFileDialogKind::Open
                          ? file.isFile()
                          : !file.isDir() && QFileInfo(file.absolutePath()).isDir();
    return fits ? file.absoluteFilePath() : QString();
}

void TFileNameEdit::dragEnterEvent(QDragEnterEvent* event) {
    if (DroppedPath(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void TFileNameEdit::dragMoveEvent(QDragMoveEvent* event) {
    if (DroppedPath(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void TFileNameEdit::dropEvent(QDropEvent* event) {
    const QString path = DroppedPath(event->mimeData());
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setText(path);
    emit chosen(path);
}

void TFileNameEdit::keyPressEvent(QKeyEvent* event) {
    // Only the bare key opens the dialog; F4 with a modifier goes on to the base class.
    if (event->key() == Qt::Key_F4 && event->modifiers() == Qt::NoModifier) {
        event->accept();
        Browse();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TFileNameEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    PlaceButton();
}

void TFileNameEdit::PlaceButton() {
    // Inside the frame at the right end, so the field keeps its outer size.
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    // With a width of 200, a height of 22 and a frame of 2, the button starts at 180 and is 18
    // high.
    button_->setGeometry(width() - frame - kButtonWidth, frame, kButtonWidth, height() - 2 * frame);
}

// Owned by the target and deleted with it. The source is read at each change of the target's text,
// so it has to live as long.
TTargetTie::TTargetTie(TFileNameEdit* source, TFileNameEdit* target)
    : QObject(target), source_(source), target_(target), follows_(source->text()) {
    connect(target, &QLineEdit::textChanged, this, [this](const QString& text) {
        follows_ = source_->text();
        if (!text.isEmpty())
            target_->setPlaceholderText(QString());
    });
    connect(source, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty() || target_->text().isEmpty() || follows_ == text)
            return;
        // With a target but no source, a.txt is adopted and the target stays; b.txt after it
        // empties the target. Clearing the source changes nothing, so a.txt may come back.
        if (follows_.isEmpty()) {
            follows_ = text;
            return;
        }
        target_->clear();
        target_->setPlaceholderText(Prompt());
    });
}

QString TTargetTie::Prompt() {
    return QStringLiteral("Choose the target of the new source");
}

} // namespace tessily
