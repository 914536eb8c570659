/*
 * Runs set operations and key counts over lists from one dialog, whose fields are shared by the
 * jobs. SwitchJob stores the fields for the job being left and loads those of the new one, and
 * UpdateControls derives what is shown and enabled from the job, the key and the busy state. Run
 * checks the input and the consent to replace files, then SetUp fills the worker's options and
 * RunWorker waits for its end while events go on being processed. Closing or cancelling meanwhile
 * therefore re-enters the dialog, and busy and running_ tell those handlers that a job is on.
 */
#include "listjobs.h"

#include "algebra/worker.h"
#include "countview.h"
#include "dedupoptions.h"
#include "filenameedit.h"
#include "run/summary.h"
#include "settings.h"
#include "versioninfo.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tessily {

namespace {

const char kFilter[] = "Text files (*.txt)";

// Serves as the caption of the warnings and questions.
QString ProductName() {
    return TVersionInfo().StringValue(QStringLiteral("ProductName"));
}

} // namespace

TListJobDialog::TListJobDialog(TDialogs& dialogs, QWidget* parent)
    : QDialog(parent), dialogs_(dialogs) {
    setObjectName(QStringLiteral("ListJobs"));
    setWindowTitle(QStringLiteral("List Jobs"));
    // Returns the widget with its own type, so that one expression can create, name and assign it.
    auto named = [](auto* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    auto* grid = new QGridLayout;
    int row = 0;
    // Without a label the first column stays empty, but the row still counts, so the field lines
    // up under the one above.
    auto addRow = [&](QWidget* label, QWidget* field) {
        if (label != nullptr)
            grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(field, row, 1);
        ++row;
    };

    cbjob = named(new QComboBox(this), "cbjob");
    // The rows stand for the values of TListJob, which Job and SetJob cast to and from; a new job
    // needs the same place in both.
    cbjob->addItems({QStringLiteral("Subtract: the source's lines whose key is in no list"),
                     QStringLiteral("Common: the source's lines whose key is in some list"),
                     QStringLiteral("Count: how many lines each key has")});
    auto* jobLabel = new QLabel(QStringLiteral("&Job:"), this);
    jobLabel->setBuddy(cbjob);
    addRow(jobLabel, cbjob);

    lblsrc = named(new QLabel(QStringLiteral("&Source:"), this), "lblsrc");
    edsrc = named(new TFileNameEdit(dialogs, TFileDialogKind::Open,
                                    QStringLiteral("Select source file"), this),
                  "edsrc");
    addRow(lblsrc, edsrc);

    lbllists = named(new QLabel(QStringLiteral("Lists:"), this), "lbllists");
    lstlists = named(new QListWidget(this), "lstlists");
    lstlists->setFixedHeight(90);
    btnadd = named(new QPushButton(QStringLiteral("&Add..."), this), "btnadd");
    btnremove = named(new QPushButton(QStringLiteral("Re&move"), this), "btnremove");
    auto* listButtons = new QVBoxLayout;
    listButtons->addWidget(btnadd);
    listButtons->addWidget(btnremove);
    listButtons->addStretch();
    // addRow takes a widget, so the list and its buttons are wrapped in one that has a layout
    // without margins.
    auto* listRow = new QWidget(this);
    auto* listLayout = new QHBoxLayout(listRow);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(lstlists, 1);
    listLayout->addLayout(listButtons);
    addRow(lbllists, listRow);

    eddst = named(new TFileNameEdit(dialogs, TFileDialogKind::Save,
                                    QStringLiteral("Save filtered list as..."), this),
                  "eddst");
    eddst->setMinimumWidth(420);
    auto* dstLabel = new QLabel(QStringLiteral("&Target:"), this);
    dstLabel->setBuddy(eddst);
    addRow(dstLabel, eddst);

    cbkey = named(new QComboBox(this), "cbkey");
    cbkey->addItems(KeyChoiceNames());
    auto* keyLabel = new QLabel(QStringLiteral("&Key:"), this);
    keyLabel->setBuddy(cbkey);
    addRow(keyLabel, cbkey);
    cknormalize =
        named(new QCheckBox(QStringLiteral("Compare URLs in normal form"), this), "cknormalize");
    addRow(nullptr, cknormalize);
    ckfragment = named(new QCheckBox(QStringLiteral("Leave out the #fragment of a URL"), this),
                       "ckfragment");
    addRow(nullptr, ckfragment);

    lblorder = named(new QLabel(this), "lblorder");
    sptop = named(new QSpinBox(this), "sptop");
    // The lowest value, 0, is shown as "all"; SetUp passes it on as the number 0.
    sptop->setRange(0, std::numeric_limits<int>::max());
    sptop->setSpecialValueText(QStringLiteral("all"));
    sptop->setPrefix(QString());
    auto* orderRow = new QWidget(this);
    auto* orderLayout = new QHBoxLayout(orderRow);
    orderLayout->setContentsMargins(0, 0, 0, 0);
    orderLayout->addWidget(lblorder, 1);
    orderLayout->addWidget(sptop);
    addRow(new QLabel(QStringLiteral("Order:"), this), orderRow);

    ckremoved =
        named(new QCheckBox(QStringLiteral("Write the removed lines to:"), this), "ckremoved");
    lblremoved = named(new QLabel(QStringLiteral("Removed lines:"), this), "lblremoved");
    addRow(lblremoved, ckremoved);
    edremoved = named(new TFileNameEdit(dialogs, TFileDialogKind::Save,
                                        QStringLiteral("Save the removed lines as..."), this),
                      "edremoved");
    addRow(nullptr, edremoved);

    cbencoding = named(new QComboBox(this), "cbencoding");
    cbencoding->addItems(EncodingChoiceNames());
    auto* encodingLabel = new QLabel(QStringLiteral("&Encoding:"), this);
    encodingLabel->setBuddy(cbencoding);
    addRow(encodingLabel, cbencoding);

    lblstatus = named(new QLabel(this), "lblstatus");
    lblstatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addRow(new QLabel(QStringLiteral("Status:"), this), lblstatus);

    btnrun = named(new QPushButton(QStringLiteral("&Run"), this), "btnrun");
    // Enter in the dialog starts the run.
    btnrun->setDefault(true);
    btncancel = named(new QPushButton(QStringLiteral("Cancel"), this), "btncancel");
    btnclose = named(new QPushButton(QStringLiteral("C&lose"), this), "btnclose");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnrun);
    buttons->addWidget(btncancel);
    buttons->addWidget(btnclose);

    countView = new TCountView(this);
    countView->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    // The stretch gives spare height to the table, not to the rows of fields above it.
    layout->addWidget(countView, 1);
    layout->addLayout(buttons);

    lblsrc->setBuddy(edsrc);
    lbllists->setBuddy(lstlists);
    // In a dialog of its own, the file fields are reached from the keyboard
    // too (Tab, or the label's letter), and F4 opens their dialog.
    for (TFileNameEdit* field : {edsrc, eddst, edremoved})
        field->setFocusPolicy(Qt::StrongFocus);

    connect(cbjob, &QComboBox::currentIndexChanged, this, &TListJobDialog::SwitchJob);
    connect(cbkey, &QComboBox::currentIndexChanged, this, &TListJobDialog::UpdateControls);
    connect(ckremoved, &QCheckBox::toggled, this, &TListJobDialog::UpdateControls);
    connect(ckremoved, &QCheckBox::clicked, this, [this](bool on) {
        // Only a click by the user gets here, so loading a job's saved tick opens no file dialog.
        // If the user cancels, the field stays empty and the tick is taken back.
        if (on && edremoved->text().isEmpty())
            edremoved->Browse();
        if (edremoved->text().isEmpty())
            ckremoved->setChecked(false);
    });
    connect(lstlists, &QListWidget::itemSelectionChanged, this, &TListJobDialog::UpdateControls);
    connect(btnadd, &QPushButton::clicked, this, &TListJobDialog::AddLists);
    connect(btnremove, &QPushButton::clicked, this, &TListJobDialog::RemoveList);
    connect(btnrun, &QPushButton::clicked, this, &TListJobDialog::Run);
    connect(btncancel, &QPushButton::clicked, this, &TListJobDialog::CancelRun);
    connect(btnclose, &QPushButton::clicked, this, &QDialog::close);
    // The chosen signal comes from the dialog or a drop, so a source restored by Show is not added
    // to the recent files again.
    connect(edsrc, &TFileNameEdit::chosen, this, [](const QString& path) { AddRecentFile(path); });
    // An empty target starts where the source is.
    eddst->startFolder = [this] {
        // A count hides the source field, so its first list stands in: with "/data/a.txt" on top,
        // the dialog starts in "/data". With nothing to go by, the empty result leaves the start
        // to the file dialog.
        const QString first = edsrc->isVisible() || lstlists->count() == 0
                                  ? edsrc->text()
                                  : lstlists->item(0)->text();
        return first.isEmpty() ? QString() : QFileInfo(first).absolutePath();
    };
    edremoved->startFolder = eddst->startFolder;
    // Needs both fields to exist, since the tie connects to them and reads the source's text at
    // once.
    tie_ = new TTargetTie(edsrc, eddst);
    SetConsent(&ownConsent_);
    UpdateControls();
}

TListJobDialog::~TListJobDialog() = default;

// Null falls back to the dialog's own record, so consent_ can be used without a check. Both save
// fields and Run have to share one object, as Run consults what the fields have recorded.
void TListJobDialog::SetConsent(TReplaceConsent* consent) {
    consent_ = consent != nullptr ? consent : &ownConsent_;
    eddst->consent = consent_;
    edremoved->consent = consent_;
}

void TListJobDialog::SwitchJob(int job) {
    // The combo box reports -1 when no row is selected, which must not become an index. The shown
    // job is skipped too, as there is nothing to swap.
    if (job < 0 || job >= static_cast<int>(choices_.size()) || job == shown_)
        return;
    // The combo box has already moved, but the fields still hold the old job's values, so they are
    // saved under shown_ before it changes. Going from job 0 to job 2 fills slot 0 and then loads
    // slot 2.
    choices_[static_cast<size_t>(shown_)] = Shown();
    shown_ = job;
    Show(choices_[static_cast<size_t>(job)]);
    UpdateControls();
}

// Takes the fields as they stand, disabled or hidden ones included, so that a job comes back just
// as it was left. The source that the target follows, its prompt and the last status belong to
// that state.
TListJobDialog::TChoices TListJobDialog::Shown() const {
    TChoices c;
    c.source = edsrc->text();
    c.lists = Lists();
    c.target = eddst->text();
    c.targetFollows = tie_->Follows();
    c.targetPrompt = eddst->placeholderText();
    c.key = cbkey->currentIndex();
    c.normalize = cknormalize->isChecked();
    c.fragment = ckfragment->isChecked();
    c.top = sptop->value();
    c.removedOn = ckremoved->isChecked();
    c.removed = edremoved->text();
    c.encoding = cbencoding->currentIndex();
    c.status = lblstatus->text();
    return c;
}

void TListJobDialog::Show(const TChoices& c) {
    // The fields are set as they were left: nothing here is a new choice.
    const QList<QObject*> quiet{edsrc, eddst,     cbkey,     cknormalize, ckfragment,
                                sptop, ckremoved, edremoved, cbencoding,  lstlists};
    // With signals on, setting another job's source would make the tie empty the target, and each
    // setter could start an update on half-loaded fields. The caller runs UpdateControls once all
    // are set.
    for (QObject* o : quiet)
        o->blockSignals(true);
    edsrc->setText(c.source);
    lstlists->clear();
    lstlists->addItems(c.lists);
    eddst->setText(c.target);
    eddst->setPlaceholderText(c.targetPrompt);
    // The tie noticed none of these changes, so it is told its source by hand. Otherwise it would
    // go on comparing with the source of the job just left.
    tie_->SetFollows(c.targetFollows);
    cbkey->setCurrentIndex(c.key);
    cknormalize->setChecked(c.normalize);
    ckfragment->setChecked(c.fragment);
    sptop->setValue(c.top);
    ckremoved->setChecked(c.removedOn);
    edremoved->setText(c.removed);
    cbencoding->setCurrentIndex(c.encoding);
    lblstatus->setText(c.status);
    for (QObject* o : quiet)
        o->blockSignals(false);
}

// A new row reaches SwitchJob through the combo box's signal. An unchanged row sends none, so the
// controls are updated here in any case.
void TListJobDialog::SetJob(TListJob job) {
    cbjob->setCurrentIndex(static_cast<int>(job));
    UpdateControls();
}

TListJob TListJobDialog::Job() const {
    return static_cast<TListJob>(cbjob->currentIndex());
}

QStringList TListJobDialog::Lists() const {
    QStringList files;
    for (int i = 0; i < lstlists->count(); ++i)
        files << lstlists->item(i)->text();
    return files;
}

// Replaces the whole list, without checking the files or adding them to the recent ones.
void TListJobDialog::SetLists(const QStringList& files) {
    lstlists->clear();
    lstlists->addItems(files);
    UpdateControls();
}

// Works everything out anew from the current state, so it can be called at any time and as often
// as needed. Call it after a change to busy, running_, the lists or the table's rows, as these do
// not all send a signal.
void TListJobDialog::UpdateControls() {
    const bool count = Job() == TListJob::kCount;
    // Count takes every list as a source; the others filter one source by
    // the lists.
    lblsrc->setVisible(!count);
    edsrc->setVisible(!count);
    lbllists->setText(count ? QStringLiteral("S&ources:") : QStringLiteral("&Lists:"));
    lblorder->setText(count ? QStringLiteral("the most frequent key first; rows:")
                            : QStringLiteral("the kept lines in the order of the source"));
    sptop->setVisible(count);
    // A count removes no lines: it has no file for them.
    for (QWidget* w : std::initializer_list<QWidget*>{lblremoved, ckremoved, edremoved})
        w->setVisible(!count);
    ckremoved->setEnabled(!count && !busy);
    edremoved->setEnabled(!count && ckremoved->isChecked() && !busy);
    const bool table = count && countView->HasRows();
    // isVisibleTo tells whether the table would show along with the dialog, so the test also works
    // before the dialog is on screen. The size is adjusted only when the table comes or goes,
    // which keeps a size set by the user at other times.
    if (countView->isVisibleTo(this) != table) {
        countView->setVisible(table);
        adjustSize();
    }
    const bool line = cbkey->currentIndex() == 0;
    cknormalize->setEnabled(line && !busy);
    ckfragment->setEnabled(line && !busy);
    for (QWidget* w : std::initializer_list<QWidget*>{cbjob, edsrc, lstlists, btnadd, eddst, cbkey,
                                                      sptop, cbencoding, btnrun, btnclose})
        w->setEnabled(!busy);
    btnremove->setEnabled(!busy && !lstlists->selectedItems().isEmpty());
    // Once a stop has been asked for, the button goes grey although the worker may still be
    // running.
    btncancel->setEnabled(busy && running_ != nullptr && !running_->CancelAsked());
}

void TListJobDialog::AddLists() {
    const QStringList files = dialogs_.GetOpenFileNames(this, QStringLiteral("Select lists..."),
                                                        QString::fromLatin1(kFilter));
    // A cancelled dialog gives no files and adds nothing. Files go to the end of the list, and one
    // picked twice is listed twice.
    for (const QString& file : files) {
        lstlists->addItem(file);
        AddRecentFile(file);
    }
    UpdateControls();
}

void TListJobDialog::RemoveList() {
    // Deleting an item also takes it out of its list widget. selectedItems returns a list of its
    // own, so the loop is not upset by the removals.
    qDeleteAll(lstlists->selectedItems());
    UpdateControls();
}

void TListJobDialog::Warn(const QString& text) {
    dialogs_.Warning(this, ProductName(), text);
}

// Gives the text of the warning, or an empty string when the job can start. A count needs no
// single source, so a source field left empty does not hold it up.
QString TListJobDialog::Missing() const {
    if (Job() == TListJob::kCount) {
        if (lstlists->count() == 0 || eddst->text().isEmpty())
            return QStringLiteral("Please select the sources and the target file!");
        return QString();
    }
    if (edsrc->text().isEmpty() || lstlists->count() == 0 || eddst->text().isEmpty())
        return QStringLiteral("Please select the source, at least one list and the target file!");
    return QString();
}

void TListJobDialog::SetUp(TAlgebraThread& worker) const {
    TAlgebraOptions& o = worker.options;
    o.key.kind = static_cast<TKeyKind>(cbkey->currentIndex());
    // The two URL options count only for the whole-line key. Their boxes keep their ticks while
    // disabled, so a tick left from before must not reach a job that compares by host.
    const bool line = o.key.kind == TKeyKind::kLine;
    o.key.normalize = line && cknormalize->isChecked();
    o.key.ignorefragment = line && ckfragment->isChecked();
    o.encoding = static_cast<TTextEncoding>(cbencoding->currentIndex());
    o.dst = NativePath(eddst->text());
    std::vector<std::string> lists;
    for (const QString& file : Lists())
        lists.push_back(NativePath(file));
    if (Job() == TListJob::kCount) {
        // A count reads the listed files as its sources and has no other input; the set operations
        // read one source and compare it with the lists. The vector is moved in just one of the
        // branches.
        o.sources = std::move(lists);
        o.top = static_cast<uint64_t>(sptop->value());
    } else {
        o.op = Job() == TListJob::kSubtract ? TSetOp::kSubtract : TSetOp::kCommon;
        o.src = NativePath(edsrc->text());
        o.lists = std::move(lists);
        // Unticked, the option keeps the value the worker came with, even if the field still shows
        // a path.
        if (ckremoved->isChecked())
            o.removed = NativePath(edremoved->text());
    }
}

std::unique_ptr<TSetOpThread> TListJobDialog::CreateSetOpThread() {
    return NewWorker<TSetOpThread>();
}

std::unique_ptr<TKeyCountThread> TListJobDialog::CreateKeyCountThread() {
    return NewWorker<TKeyCountThread>();
}

void TListJobDialog::Run() {
    if (busy)
        return;
    if (const QString missing = Missing(); !missing.isEmpty()) {
        Warn(missing);
        return;
    }
    // The removed lines only where the job has them (not a count's).
    QStringList targets{eddst->text()};
    if (Job() != TListJob::kCount && ckremoved->isChecked())
        targets << edremoved->text();
    // Asked before a worker is made or the table cleared, so a refusal leaves the dialog as it
    // was.
    if (!consent_->MayReplace(dialogs_, this, ProductName(), targets))
        return;
    std::unique_ptr<TAlgebraThread> worker;
    if (Job() == TListJob::kCount) {
        // The rows of an earlier count go now, so that a run that fails or is cancelled does not
        // leave them standing as its result.
        countView->Clear();
        worker = CreateKeyCountThread();
    } else {
        worker = CreateSetOpThread();
    }
    SetUp(*worker);
    // The worker is owned here and outlives the call, while running_ points to it only until
    // RunWorker resets it.
    RunWorker(*worker);
}

TRunEnd TListJobDialog::RunWorker(TAlgebraThread& worker) {
    // Both are set before UpdateControls, which locks the fields and enables Cancel only with a
    // running worker.
    busy = true;
    running_ = &worker;
    UpdateControls();
    lblstatus->setText(QString());
    int32_t phase = 0;
    // Reports run on the main thread, so the label may be set directly. After a cancel the label
    // keeps "Cancelling...", but the phase is still passed on to listeners.
    worker.onstatus = [this, &phase, &worker](int32_t code) {
        phase = code;
        if (!worker.CancelAsked())
            lblstatus->setText(QString::fromLatin1(AlgebraStatusText(code)));
        emit phaseReported(code);
    };
    WaitInWindow(worker, [this, &phase, &worker] {
        // Only the phases from reading to writing show a percentage; outside them the text set by
        // the report stays.
        if (phase < kAlgebraReading || phase > kAlgebraWriting || worker.CancelAsked())
            return;
        const QString text =
            PhaseWithPercent(QString::fromLatin1(AlgebraStatusText(phase)), worker.progress);
        // This runs every few milliseconds, so the label is touched only when the text differs,
        // for example when 45% becomes 46%.
        if (lblstatus->text() != text)
            lblstatus->setText(text);
    });
    const TRunEnd end = EndOf(worker);
    const TAlgebraResults& r = worker.Results();
    // The job box is disabled during a run, so the user cannot have switched jobs since the start.
    // For a failed or cancelled run ResultText leaves this summary out.
    const std::string summary = Job() == TListJob::kCount
                                    ? CountSummary(r.linesRead, r.keysCounted, r.linesWritten)
                                    : RemovedSummary(r.sourceLines, r.linesWritten);
    const QString result = ResultText(end, summary, worker.Seconds());
    lblstatus->setText(end == TRunEnd::Done ? QStringLiteral("Done: ") + result : result);
    if (end == TRunEnd::Done && Job() == TListJob::kCount) {
        // The rows as the file holds them, read back in the file's line
        // ends and encoding, which the sources decided.
        TLineEnds ends;
        ends.mode = worker.options.lineEnds;
        ends.encoding = worker.options.encoding;
        ends.lfFound = r.lfFound;
        // Filled before UpdateControls below, which shows the table only if it has rows.
        countView->ShowFile(eddst->text(), ends.Lf(), ends.Utf8(), r.linesRead, r.linesWritten);
    }
    // Cleared before jobEnded and the warning, so that a listener, or a close while the box is
    // open, meets an idle dialog.
    running_ = nullptr;
    busy = false;
    UpdateControls();
    emit jobEnded(result);
    if (const QString message = EndMessage(end, worker.FailMessage(), worker.WarnMessage());
        !message.isEmpty())
        Warn(message);
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        // busy is already false, so closeEvent lets this through without its question.
        close();
    }
    return end;
}

void TListJobDialog::CancelRun() {
    // Does nothing without a run or on a second request, so the button, Esc and the close question
    // can all call it.
    if (running_ == nullptr || running_->CancelAsked())
        return;
    // Only asks the worker to stop. RunWorker is still waiting and does the cleaning up when the
    // worker has ended.
    running_->Cancel();
    lblstatus->setText(QStringLiteral("Cancelling..."));
    UpdateControls();
}

void TListJobDialog::reject() {
    // Esc stops a run; once none runs, it closes the dialog.
    if (busy) {
        CancelRun();
        return;
    }
    QDialog::reject();
}

void TListJobDialog::closeEvent(QCloseEvent* event) {
    if (!busy) {
        QDialog::closeEvent(event);
        return;
    }
    // RunWorker is still waiting further up the call stack and uses the fields when it goes on, so
    // the window stays open for now.
    event->ignore();
    if (dialogs_.Question(this, ProductName(),
                          QStringLiteral("A job is running. Stop it and close the window?"))) {
        closeAfterRun_ = true;
        CancelRun();
    }
}

} // namespace tessily
