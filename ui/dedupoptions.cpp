/*
 * Lets the user choose how duplicate removal compares, orders and decodes lines, and hands those
 * choices to a job. Show fills the dialog from a TDedupChoices and Choices reads the fields back
 * into a new one, so the struct passed in is never changed. ApplyTo then copies the choices into
 * the job's options, with the path in the core's form. Combo rows and enum values are cast into
 * each other, so both name lists must keep the order of their enums.
 */
#include "dedupoptions.h"

#include "dedup/worker.h"
#include "filenameedit.h"
#include "jobrun.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessily {

const char kDomainsNote[] =
    "The key is for \"Remove Dup Urls\". \"Remove Dup Domains\" always keeps one URL per "
    "domain as it is written: the line up to the first \"/\" after its \"//\" (the whole "
    "line if there is none), its case, user and port as they stand, so that "
    "HTTPS://User@EXAMPLE.COM:443/x, https://example.com/ and https://example.com?q=1 are "
    "three domains.";

// The list-job dialog fills its key box from here too. Both dialogs take row 0 for the whole line
// when they enable the URL options.
QStringList KeyChoiceNames() {
    return {QStringLiteral("Whole line"),
            QStringLiteral("Origin (scheme and host in lower case, non-default port, no user)"),
            QStringLiteral("Host (in lower case; scheme, user and port ignored)"),
            QStringLiteral("Site (the registrable domain)")};
}

QStringList EncodingChoiceNames() {
    // In the order of TTextEncoding.
    return {QStringLiteral("UTF-8 for LF lists, else Windows-1252"),
            QStringLiteral("Windows-1252 (ANSI)"), QStringLiteral("UTF-8")};
}

// Repeats the default values by hand: a field added to the struct needs a test here, or choices
// that differ only in it pass for the defaults.
bool TDedupChoices::IsDefault() const {
    return key.kind == TKeyKind::kLine && !key.normalize && !key.ignorefragment && !keepOrder &&
           removed.isEmpty() && encoding == TTextEncoding::kAuto;
}

// Sets only these five options; whatever else the job holds stays as it was. An empty path stays
// empty, which means the removed lines go nowhere.
void TDedupChoices::ApplyTo(TDedupOptions& job, bool urls) const {
    job.removeurls = urls;
    job.key = key;
    job.encoding = encoding;
    job.keepOrder = keepOrder;
    job.removed = NativePath(removed);
}

TDedupOptionsDialog::TDedupOptionsDialog(TDialogs& dialogs, const TDedupChoices& choices,
                                         QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("DedupOptions"));
    setWindowTitle(QStringLiteral("Duplicate Removal Options"));
    auto* form = new QFormLayout;
    cbkey = new QComboBox(this);
    cbkey->setObjectName(QStringLiteral("cbkey"));
    cbkey->addItems(KeyChoiceNames());
    form->addRow(QStringLiteral("Lines are the same by their:"), cbkey);
    cknormalize = new QCheckBox(QStringLiteral("Compare URLs in normal form"), this);
    cknormalize->setObjectName(QStringLiteral("cknormalize"));
    form->addRow(QString(), cknormalize);
    ckfragment = new QCheckBox(QStringLiteral("Leave out the #fragment of a URL"), this);
    ckfragment->setObjectName(QStringLiteral("ckfragment"));
    form->addRow(QString(), ckfragment);
    auto* note = new QLabel(QString::fromLatin1(kDomainsNote), this);
    note->setObjectName(QStringLiteral("lbldomains"));
    note->setWordWrap(true);
    form->addRow(QString(), note);
    ckorder =
        new QCheckBox(QStringLiteral("Write the kept lines in the order of the source"), this);
    ckorder->setObjectName(QStringLiteral("ckorder"));
    form->addRow(QStringLiteral("Order:"), ckorder);
    ckremoved = new QCheckBox(QStringLiteral("Write the removed lines to:"), this);
    ckremoved->setObjectName(QStringLiteral("ckremoved"));
    form->addRow(QStringLiteral("Removed lines:"), ckremoved);
    edremoved = new TFileNameEdit(dialogs, TFileDialogKind::Save,
                                  QStringLiteral("Save the removed lines as..."), this);
    edremoved->setObjectName(QStringLiteral("edremoved"));
    edremoved->setMinimumWidth(360);
    form->addRow(QString(), edremoved);
    cbencoding = new QComboBox(this);
    cbencoding->setObjectName(QStringLiteral("cbencoding"));
    cbencoding->addItems(EncodingChoiceNames());
    form->addRow(QStringLiteral("Lists without a byte-order mark are:"), cbencoding);

    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::RestoreDefaults, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Restoring only refills the fields and leaves the dialog open, so Cancel can still drop the
    // defaults.
    connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this,
            [this] { Show(TDedupChoices{}); });
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    connect(cbkey, &QComboBox::currentIndexChanged, this, &TDedupOptionsDialog::UpdateEnabled);
    connect(ckremoved, &QCheckBox::toggled, this, &TDedupOptionsDialog::UpdateEnabled);
    // Asking for the removed lines starts with choosing where they go.
    connect(ckremoved, &QCheckBox::clicked, this, [this](bool on) {
        // The clicked signal comes from the user alone, so Show can tick the box without opening a
        // file dialog.
        if (on && edremoved->text().isEmpty())
            edremoved->Browse();
        // After a cancelled file dialog the field is still empty, and the tick is taken back.
        if (edremoved->text().isEmpty())
            ckremoved->setChecked(false);
    });
    Show(choices);
}

void TDedupOptionsDialog::Show(const TDedupChoices& choices) {
    cbkey->setCurrentIndex(static_cast<int>(choices.key.kind));
    cknormalize->setChecked(choices.key.normalize);
    ckfragment->setChecked(choices.key.ignorefragment);
    ckorder->setChecked(choices.keepOrder);
    // No separate flag is stored: a path means ticked, an empty one means unticked.
    ckremoved->setChecked(!choices.removed.isEmpty());
    edremoved->setText(choices.removed);
    cbencoding->setCurrentIndex(static_cast<int>(choices.encoding));
    // Setting a field to the value it already has sends no signal, so the enabled states are
    // worked out here in any case.
    UpdateEnabled();
}

void TDedupOptionsDialog::UpdateEnabled() {
    // Normal form and fragments shape the whole-line key only.
    const bool line = cbkey->currentIndex() == 0;
    cknormalize->setEnabled(line);
    ckfragment->setEnabled(line);
    edremoved->setEnabled(ckremoved->isChecked());
}

TDedupChoices TDedupOptionsDialog::Choices() const {
    TDedupChoices c;
    c.key.kind = static_cast<TKeyKind>(cbkey->currentIndex());
    const bool line = c.key.kind == TKeyKind::kLine;
    // A disabled box keeps its tick, so the flags are masked: "normal form" ticked and then the
    // key set to Host gives normalize = false.
    c.key.normalize = line && cknormalize->isChecked();
    c.key.ignorefragment = line && ckfragment->isChecked();
    c.keepOrder = ckorder->isChecked();
    // A path left in the field of an unticked box is not handed on.
    if (ckremoved->isChecked())
        c.removed = edremoved->text();
    c.encoding = static_cast<TTextEncoding>(cbencoding->currentIndex());
    return c;
}

} // namespace tessily
