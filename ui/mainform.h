// The main window: three panels (merge, duplicate removal, split), the Exit
// button and the credit line, and the command handlers behind the buttons.
#pragma once

#include "dialogs.h"
#include "filenameedit.h"
#include "versioninfo.h"

#include <QPushButton>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QLineEdit;

namespace tessily {

class TThread;
class TRemDupThread;
class TMergeThread;
class TSplitThread;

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

protected:
    void closeEvent(QCloseEvent* event) override;

    // Each command's worker, created not running. Tests substitute workers
    // they can hold open.
    virtual std::unique_ptr<TRemDupThread> CreateRemDupThread();
    virtual std::unique_ptr<TMergeThread> CreateMergeThread();
    virtual std::unique_ptr<TSplitThread> CreateSplitThread();

private:
    void BuildControls();
    void SetTabOrder();
    void BeginRun();
    void EndRun();
    // `tick`, when set, runs at each look at the worker while it runs.
    void RunWorker(std::unique_ptr<TThread> worker, const std::function<void()>& tick = {});
    void Warn(const QString& text);
    void ReleaseMergeList();

    TDialogs& dialogs_;
};

} // namespace tessily
