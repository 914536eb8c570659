// The duplicate removal's options beyond the panel's two buttons: what makes
// lines the same, the order they are written in, where the removed lines go
// and the encoding. Their defaults are what the buttons have always done.
#pragma once

#include "dialogs.h"
#include "keys/urlkey.h"
#include "run/lineends.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;

namespace tessily {

class TFileNameEdit;
struct TDedupOptions;

struct TDedupChoices {
    // "Remove Dup Urls" compares lines by this key; "Remove Dup Domains"
    // always by their domain as written (the line up to the first "/"
    // after its "//").
    TKeySpec key;
    bool keepOrder = false; // the kept lines in the order of the source
    QString removed;        // where the removed lines go; empty: nowhere
    // What lists without a mark hold; by default UTF-8 for LF lists.
    TTextEncoding encoding = TTextEncoding::kAuto;

    bool IsDefault() const;
    // Sets the job's options; `urls`: the "Remove Dup Urls" button.
    void ApplyTo(TDedupOptions& job, bool urls) const;
};

class TDedupOptionsDialog : public QDialog {
    Q_OBJECT
public:
    TDedupOptionsDialog(TDialogs& dialogs, const TDedupChoices& choices, QWidget* parent);

    TDedupChoices Choices() const;
    void Show(const TDedupChoices& choices);

    QComboBox* cbkey;
    QCheckBox* cknormalize;
    QCheckBox* ckfragment;
    QCheckBox* ckorder;
    QCheckBox* ckremoved;
    TFileNameEdit* edremoved;
    QComboBox* cbencoding;

private:
    void UpdateEnabled();
};

// The key names the window offers, in the order of TKeyKind.
QStringList KeyChoiceNames();
// What the options dialog says of "Remove Dup Domains".
extern const char kDomainsNote[];
// The encodings the window offers: Windows-1252, then UTF-8.
QStringList EncodingChoiceNames();

} // namespace tessily
