/*
 * Lets the user reorder, remove and add the files of a merge, or only look at them when the dialog
 * is read-only. The rows of the list widget are the only copy of the selection: the constructor
 * fills them, the button handlers edit them in place, and Files reads them back as text. The
 * caller's list stays untouched, so an accepted result has to be fetched through Files.
 * UpdateButtons derives which buttons are enabled from the selected rows and runs again after each
 * handler.
 */
#include "mergefiles.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tessily {

TMergeFilesDialog::TMergeFilesDialog(TDialogs& dialogs, const QStringList& files, bool readOnly,
                                     QWidget* parent)
    : QDialog(parent), dialogs_(dialogs), readOnly_(readOnly) {
    setObjectName(QStringLiteral("MergeFiles"));
    setWindowTitle(QStringLiteral("Files to Merge"));
    auto named = [](auto* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    auto* note = new QLabel(readOnly ? QStringLiteral("The merge takes the files in this order:")
                                     : QStringLiteral("The merge takes the files in this order; "
                                                      "move them, or drag them, to change it:"),
                            this);
    note->setWordWrap(true);
    lstfiles = named(new QListWidget(this), "lstfiles");
    lstfiles->addItems(files);
    lstfiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstfiles->setTextElideMode(Qt::ElideMiddle);
    if (!readOnly) {
        lstfiles->setDragDropMode(QAbstractItemView::InternalMove);
        lstfiles->setDefaultDropAction(Qt::MoveAction);
    }
    lstfiles->setMinimumSize(480, 220);
    btnup = named(new QPushButton(QStringLiteral("Move &Up"), this), "btnup");
    btndown = named(new QPushButton(QStringLiteral("Move &Down"), this), "btndown");
    btnremove = named(new QPushButton(QStringLiteral("&Remove"), this), "btnremove");
    btnadd = named(new QPushButton(QStringLiteral("&Add..."), this), "btnadd");
    auto* side = new QVBoxLayout;
    for (QPushButton* b : {btnup, btndown, btnremove, btnadd})
        side->addWidget(b);
    side->addStretch();
    auto* row = new QHBoxLayout;
    row->addWidget(lstfiles, 1);
    row->addLayout(side);

    auto* buttons = new QDialogButtonBox(
        readOnly ? QDialogButtonBox::Close : QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Null in a read-only dialog, whose box holds just Close; Close has the reject role, so it
    // ends the dialog through rejected.
    btnok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addLayout(row, 1);
    layout->addWidget(buttons);

    connect(btnup, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(btndown, &QPushButton::clicked, this, [this] { Move(1); });
    connect(btnremove, &QPushButton::clicked, this, &TMergeFilesDialog::Remove);
    connect(btnadd, &QPushButton::clicked, this, &TMergeFilesDialog::Add);
    connect(lstfiles, &QListWidget::itemSelectionChanged, this, &TMergeFilesDialog::UpdateButtons);
    if (lstfiles->count() > 0)
        lstfiles->setCurrentRow(0);
    // An empty list causes no selection change, so the buttons get their first state here.
    UpdateButtons();
}

QStringList TMergeFilesDialog::Files() const {
    QStringList files;
    for (int i = 0; i < lstfiles->count(); ++i)
        files << lstfiles->item(i)->text();
    return files;
}

void TMergeFilesDialog::Move(int by) {
    // The selected files move together, one place, keeping their order.
    QList<int> rows;
    for (const QListWidgetItem* item : lstfiles->selectedItems())
        rows << lstfiles->row(item);
    std::sort(rows.begin(), rows.end());
    // A block already touching the end it moves towards stays put as a whole, which also keeps r +
    // by within the list.
    if (rows.isEmpty() || (by < 0 && rows.first() == 0) ||
        (by > 0 && rows.last() == lstfiles->count() - 1))
        return;
    // Moving down starts with the lowest row, so no file is moved twice. With A B C D and rows 1
    // and 2 selected, C goes to 3, then B to 2, giving A D B C; starting with row 1 would carry B
    // along again at row 2.
    if (by > 0)
        std::reverse(rows.begin(), rows.end());
    for (int r : rows)
        lstfiles->insertItem(r + by, lstfiles->takeItem(r));
    // Taking items out disturbs the selection, so it is rebuilt from the new row numbers, ready
    // for another click.
    lstfiles->clearSelection();
    for (int r : rows)
        lstfiles->item(r + by)->setSelected(true);
    // NoUpdate moves the current row without reducing the selection just restored to that one row.
    lstfiles->setCurrentRow(rows.first() + by, QItemSelectionModel::NoUpdate);
    UpdateButtons();
}

void TMergeFilesDialog::Remove() {
    // Deleting an item also takes it out of its list widget.
    qDeleteAll(lstfiles->selectedItems());
    UpdateButtons();
}

void TMergeFilesDialog::Add() {
    const QStringList more =
        dialogs_.GetOpenFileNames(this, QStringLiteral("Select multiple lists to merge..."),
                                  QStringLiteral("Text files (*.txt)"));
    lstfiles->addItems(more);
    // New rows at the end leave the selection alone, yet a selected last row can now move down.
    UpdateButtons();
}

void TMergeFilesDialog::UpdateButtons() {
    QList<int> rows;
    for (const QListWidgetItem* item : lstfiles->selectedItems())
        rows << lstfiles->row(item);
    std::sort(rows.begin(), rows.end());
    // Tested first in each condition below, so first() and last() are never called on an empty
    // list.
    const bool any = !rows.isEmpty() && !readOnly_;
    btnup->setEnabled(any && rows.first() > 0);
    btndown->setEnabled(any && rows.last() < lstfiles->count() - 1);
    btnremove->setEnabled(any);
    btnadd->setEnabled(!readOnly_);
}

} // namespace tessily
