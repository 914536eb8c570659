// The merge panel's selection in a dialog of its own, opened from the
// panel: every file chosen, in the order the merge takes them, to be moved
// up or down (or dragged), removed, or added to. The panel keeps its layout
// and shows only how many files there are.
#pragma once

#include "dialogs.h"

#include <QDialog>
#include <QStringList>

class QListWidget;
class QPushButton;

namespace tessily {

class TMergeFilesDialog : public QDialog {
    Q_OBJECT
public:
    // `readOnly`: a merge is running; the files are shown, not changed.
    TMergeFilesDialog(TDialogs& dialogs, const QStringList& files, bool readOnly, QWidget* parent);

    // The files in the order shown.
    QStringList Files() const;

    QListWidget* lstfiles;
    QPushButton* btnup;
    QPushButton* btndown;
    QPushButton* btnremove;
    QPushButton* btnadd;
    QPushButton* btnok;

private:
    void Move(int by);
    void Remove();
    void Add();
    void UpdateButtons();

    TDialogs& dialogs_;
    bool readOnly_;
};

} // namespace tessily
