// The main window: three panels (merge, duplicate removal, split), the Exit
// button and the credit line, and the command handlers behind the buttons;
// above them a menu bar with the list jobs, the duplicate removal's options,
// recent files and About, and at its right end the job bar: a running job's
// Cancel button and how the last job ended.
#pragma once

#include "dedupoptions.h"
#include "dialogs.h"
#include "filenameedit.h"
#include "jobrun.h"
#include "replaceconsent.h"
#include "versioninfo.h"

#include <QPushButton>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QShortcut;
class QToolButton;

namespace tessily {

class TThread;
class TRemDupThread;
class TMergeThread;
class TSplitThread;
class TListJobDialog;
class TMergeFilesDialog;

// A push button that carries a number its handler can tell it apart by.
class TTagButton : public QPushButton {
    Q_OBJECT
public:
    TTagButton(const QString& text, int tag, QWidget* parent)
        : QPushButton(text, parent), tag(tag) {}
    int tag;
};

// The multi-selection open dialog of the merge panel.
class TFileListDialog {
public:
    explicit TFileListDialog(TDialogs& dialogs) : dialogs_(dialogs) {}

    QString title;
    QString filter;
    QStringList files; // the last confirmed selection

    // Shows the dialog owned by `owner`; false when the user cancelled.
    bool Execute(QWidget* owner);

private:
    TDialogs& dialogs_;
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(TDialogs& dialogs, QWidget* parent = nullptr);
    ~TForm1() override;

    QLabel* HTMLabel1;
    TVersionInfo ver;
    TTagButton* btnexit;
    QGroupBox* GroupBox1;
    QLabel* Label1;
    TFileNameEdit* edsrc;
    QLabel* Label2;
    TFileNameEdit* eddst;
    QLabel* Label3;
    QLabel* lblstatus;
    TTagButton* btnurl;
    TTagButton* btndomain;
    QGroupBox* GroupBox2;
    QLabel* Label4;
    TFileNameEdit* edmergedst;
    TTagButton* btnmergeexecute;
    TTagButton* btnmergesrc;
    QLabel* lblfiles;
    // Opens the selection in a dialog of its own, where it is seen,
    // reordered and cut down.
    QPushButton* btnmergefiles;
    TFileListDialog od;
    // The merge panel's sources, in the order chosen; the next merge takes
    // a copy of them.
    std::vector<std::string> mergelist;
    QGroupBox* GroupBox3;
    QLabel* Label5;
    TFileNameEdit* edSplitSource;
    QLabel* Label6;
    TTagButton* btnSplit;
    QLabel* Label7;
    QLineEdit* edLines;

    QMenuBar* menuBar;
    QMenu* menuRecent;
    QAction* actOpen;
    QAction* actExit;
    QAction* actSubtract;
    QAction* actCommon;
    QAction* actCount;
    QAction* actDedupOptions;
    QAction* actAbout;
    // The job bar, at the menu bar's right end.
    QLabel* lblresult;
    QToolButton* btncancel;

    // The duplicate removal's options beyond its two buttons; the defaults
    // leave the buttons as they always were.
    TDedupChoices dedupChoices;

    // The existing files the user agreed to have replaced; every job asks
    // before it replaces any other.
    TReplaceConsent consent;

    // The height the menu bar adds above the panels.
    int MenuHeight() const { return menuHeight_; }

    // Files given to the program (its arguments, "Open with"): one fills the
    // duplicate removal's source, several make the merge selection. Files
    // that are not there are named in a warning.
    void OpenFiles(const QStringList& files);
    // The merge selection, as its dialog or a drop makes it.
    void SetMergeFiles(const QStringList& files);

    // The list-job dialog, shown with `job` chosen (created on first use).
    TListJobDialog* ShowListJobs(int job);
    TListJobDialog* listJobs = nullptr;
    // The duplicate removal's options dialog; modal.
    void ShowDedupOptions();
    // The merge selection's dialog, modal to the window; a new order or
    // fewer files take the selection's place when it is confirmed.
    TMergeFilesDialog* ShowMergeFiles();
    void ShowAbout();
    // Stops the running job; nothing when none runs.
    void CancelRun();

    void FormCreate();
    void btnexitClick();
    void FormCloseQuery(bool& CanClose);
    void btnurlClick(TTagButton* Sender);
    void btnmergesrcClick();
    void btnmergeexecuteClick();
    void btnSplitClick();

    // True while a command runs.
    bool busy = false;

    // The controls every run command disables while it runs.
    std::array<QWidget*, 11> RunSet() const;

    // FormCreate's placement: centred on `area`, or at 0 in a direction in
    // which the window does not fit.
    void PlaceOnWorkArea(const QRect& area);

signals:
    // A duplicate removal's phase report, once the status shows it.
    void phaseReported(int code);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Each command's worker, created not running. Tests substitute workers
    // they can hold open.
    virtual std::unique_ptr<TRemDupThread> CreateRemDupThread();
    virtual std::unique_ptr<TMergeThread> CreateMergeThread();
    virtual std::unique_ptr<TSplitThread> CreateSplitThread();
    virtual TListJobDialog* CreateListJobDialog();

private:
    void BuildMenu();
    void UpdateRecentMenu();
    void BuildControls();
    void SetTabOrder();
    void BeginRun();
    void EndRun();
    // `tick`, when set, runs at each look at the worker while it runs;
    // `summary`, what the finished run did.
    TRunEnd RunWorker(std::unique_ptr<TThread> worker, const std::function<void()>& tick,
                      const std::function<std::string()>& summary);
    void Warn(const QString& text);
    void ReleaseMergeList();
    // The job bar's text; the whole of it in the tool tip should it not fit.
    void ShowResult(const QString& text);
    // Whether the files of `targets` that exist may be replaced (see
    // TReplaceConsent); asks when the user has not agreed yet.
    bool MayReplace(const QStringList& targets);
    // Duplicate removal refuses a source with a byte-order mark it cannot
    // read: the message, naming the source; empty when it reads it.
    QString DedupSourceRefusal() const;

    TDialogs& dialogs_;
    int menuHeight_ = 0;
    QShortcut* escape_ = nullptr;
    TThread* running_ = nullptr;
    bool closeAfterRun_ = false;
};

} // namespace tessily
