// The user's gestures and the idle check that several window test classes
// share.
#include "uitest.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <QUrl>

namespace tessily::test {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The answer is queued before the click because the dialog takes it while the click is being
// handled.
void Choose(TScriptedDialogs& dialogs, TFileNameEdit* field, const QString& path) {
    dialogs.fileAnswers.push_back(path);
    QTest::mouseClick(field->browseButton(), Qt::LeftButton);
}

void SelectMergeFiles(TScriptedDialogs& dialogs, TForm1& form, const QStringList& files) {
    dialogs.listAnswers.push_back(files);
    QTest::mouseClick(form.btnmergesrc, Qt::LeftButton);
}

void Click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

// Sends the two events straight to the widget, so no real drag or mouse is involved. The drop
// follows only if the enter event was accepted, as in a real drag. `mime` lives on the stack,
// which is enough because sendEvent returns only after the event was handled.
bool Drop(QWidget* target, const QStringList& paths, const QString& text) {
    QMimeData mime;
    if (!paths.isEmpty()) {
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
    }
    if (!text.isEmpty())
        mime.setText(text);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Joins the texts without their captions; the result is empty when no warning was shown.
QString Warnings(const TScriptedDialogs& dialogs) {
    QStringList texts;
    for (const WarningCall& w : dialogs.warnings)
        texts << w.text;
    return texts.join('\n');
}

// Reports only the first problem found, in the order busy, controls, cursor. The controls are
// looked up by object name, so RunSetNames must match the names set on the form's widgets.
QString IdleProblem(const TForm1& form) {
    if (form.busy)
        return "busy";
    for (const QString& name : RunSetNames())
        if (!form.findChild<QWidget*>(name)->isEnabled())
            return name + " disabled";
    if (QApplication::overrideCursor())
        return "cursor still overridden";
    return QString();
}

} // namespace tessily::test
