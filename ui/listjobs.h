// The list jobs in a dialog of their own: the lines of a source whose key is
// in none of some lists (subtract) or in every one (common), and how many
// lines each key has (count). They run on the same workers as the command
// line's, with the phases and the figure shown as the panels show theirs,
// a Cancel button (and Esc) while they run, and their summary at the end.
#pragma once

#include "dialogs.h"
#include "jobrun.h"

#include <QDialog>
#include <QStringList>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace tessily {

class TAlgebraThread;
class TFileNameEdit;
class TSetOpThread;
class TKeyCountThread;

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
    QCheckBox* ckremoved;
    TFileNameEdit* edremoved;
    QComboBox* cbencoding;
    QLabel* lblstatus;
    QPushButton* btnrun;
    QPushButton* btncancel;
    QPushButton* btnclose;

signals:
    // A phase report, as it is shown (the status line is set first).
    void phaseReported(int code);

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
    void UpdateControls();
    void AddLists();
    void RemoveList();
    void Warn(const QString& text);
    // Empty when the job can start, else what is missing.
    QString Missing() const;
    void SetUp(TAlgebraThread& worker) const;
    TRunEnd RunWorker(TAlgebraThread& worker);

    TDialogs& dialogs_;
    TAlgebraThread* running_ = nullptr;
    bool closeAfterRun_ = false;
};

} // namespace tessily
