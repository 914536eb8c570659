// The list jobs in a dialog of their own: the lines of a source whose key is
// in none of some lists (subtract) or in one of them at least (common), and
// how many lines each key has (count). They run on the same workers as the
// command line's, with the phases and the figure shown as the panels show
// theirs, a Cancel button (and Esc) while they run, and their summary at
// the end; a count shows its first rows as a table and a chart. Each job
// keeps its own choices: switching to another job and back loses nothing.
#pragma once

#include "dialogs.h"
#include "jobrun.h"
#include "replaceconsent.h"

#include <QDialog>
#include <QStringList>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace tessily {

class TAlgebraThread;
class TCountView;
class TFileNameEdit;
class TSetOpThread;
class TKeyCountThread;
class TTargetTie;

enum class TListJob { kSubtract = 0, kCommon = 1, kCount = 2 };

class TListJobDialog : public QDialog {
    Q_OBJECT
public:
    TListJobDialog(TDialogs& dialogs, QWidget* parent);
    ~TListJobDialog() override;

    void SetJob(TListJob job);
    TListJob Job() const;
    // The lists (subtract, common) or the sources (count), in order.
    QStringList Lists() const;
    void SetLists(const QStringList& files);

    // Where the dialog keeps which files the user agreed to have replaced;
    // its own until the window shares the window's.
    void SetConsent(TReplaceConsent* consent);

    bool busy = false;

    QComboBox* cbjob;
    QLabel* lblsrc;
    TFileNameEdit* edsrc;
    QLabel* lbllists;
    QListWidget* lstlists;
    QPushButton* btnadd;
    QPushButton* btnremove;
    TFileNameEdit* eddst;
    QComboBox* cbkey;
    QCheckBox* cknormalize;
    QCheckBox* ckfragment;
    QLabel* lblorder;
    QSpinBox* sptop;
    QLabel* lblremoved;
    QCheckBox* ckremoved;
    TFileNameEdit* edremoved;
    QComboBox* cbencoding;
    QLabel* lblstatus;
    QPushButton* btnrun;
    QPushButton* btncancel;
    QPushButton* btnclose;
    // A count's first rows; shown for count only.
    TCountView* countView;

signals:
    // A phase report, as it is shown (the status line is set first).
    void phaseReported(int code);
    // A run ended: its result as the window's job bar says it.
    void jobEnded(const QString& result);

public slots:
    void Run();
    void CancelRun();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

    // The workers, created not running; tests substitute workers they hold.
    virtual std::unique_ptr<TSetOpThread> CreateSetOpThread();
    virtual std::unique_ptr<TKeyCountThread> CreateKeyCountThread();

private:
    // What one job was set to, kept while another is shown.
    struct TChoices {
        QString source, target, targetFollows, targetPrompt, removed, status;
        QStringList lists;
        int key = 0, top = 0, encoding = 0;
        bool normalize = false, fragment = false, removedOn = false;
    };
    void SwitchJob(int job);
    TChoices Shown() const;
    void Show(const TChoices& choices);

    void UpdateControls();
    void AddLists();
    void RemoveList();
    void Warn(const QString& text);
    // Empty when the job can start, else what is missing.
    QString Missing() const;
    void SetUp(TAlgebraThread& worker) const;
    TRunEnd RunWorker(TAlgebraThread& worker);

    TDialogs& dialogs_;
    TReplaceConsent ownConsent_;
    TReplaceConsent* consent_ = &ownConsent_;
    TTargetTie* tie_;
    std::array<TChoices, 3> choices_;
    int shown_ = 0; // the job whose choices the controls hold
    TAlgebraThread* running_ = nullptr;
    bool closeAfterRun_ = false;
};

} // namespace tessily
