// What the window tests share: dialogs answered in advance, workers that can
// be held before they run, and the registry the test program runs from.
#pragma once

#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "dialogs.h"
#include "mainform.h"

#include <QAbstractButton>
#include <QObject>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessily::test {

int RegisterTestClass(const char* name, std::function<std::unique_ptr<QObject>()> make);

#define TESSILY_UI_TEST(Class)                                                                     \
    static const int Class##Registered = tessily::test::RegisterTestClass(                         \
        #Class, [] { return std::unique_ptr<QObject>(new Class); })

struct FileDialogCall {
    QWidget* owner;
    bool multiple; // the merge panel's selection dialog
    TFileDialogKind kind;
    QString title;
    QString filter;
    QString initial;
};

struct WarningCall {
    QWidget* owner;
    QString caption;
    QString text;
};
using QuestionCall = WarningCall;
using AboutCall = WarningCall;

// Answers each dialog with the next queued answer (an empty one cancels)
// and records what was asked; a dialog nobody expected is counted and
// cancelled.
class TScriptedDialogs : public TDialogs {
public:
    std::deque<QString> fileAnswers;
    std::deque<QStringList> listAnswers;
    std::deque<bool> questionAnswers;
    std::vector<FileDialogCall> fileCalls;
    std::vector<WarningCall> warnings;
    std::vector<QuestionCall> questions;
    std::vector<AboutCall> abouts;
    int unexpected = 0;
    // Runs while a question is up, before it is answered, as the user
    // would take their time (the window's event loop goes on meanwhile).
    std::function<void()> whileAsked;

    QString GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                        const QString& filter, const QString& initial) override;
    QStringList GetOpenFileNames(QWidget* owner, const QString& title,
                                 const QString& filter) override;
    void Warning(QWidget* owner, const QString& caption, const QString& text) override {
        warnings.push_back({owner, caption, text});
    }
    // An unexpected question is answered No.
    bool Question(QWidget* owner, const QString& caption, const QString& text) override;
    void About(QWidget* owner, const QString& caption, const QString& text) override {
        abouts.push_back({owner, caption, text});
    }
};

// Closed until opened; a held worker waits here before doing anything.
class Gate {
public:
    void Open();
    void Pass();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// After the gate: throws `failure` when it is set (the thread then ends
// without its completion flag), else runs the real worker.
template <class W> class HeldWorker : public W {
public:
    HeldWorker(Gate& gate, int& destroyed, std::string failure)
        : gate_(gate), destroyed_(destroyed), failure_(std::move(failure)) {}
    // The thread has been joined by now (TWorker does it first).
    ~HeldWorker() override { ++destroyed_; }

protected:
    void Execute() override {
        gate_.Pass();
        if (!failure_.empty())
            throw std::runtime_error(failure_);
        W::Execute();
    }

private:
    Gate& gate_;
    int& destroyed_;
    std::string failure_;
};

// The real window whose workers wait at `gate` before running.
class HeldForm : public TForm1 {
public:
    HeldForm(TDialogs& dialogs, Gate& gate) : TForm1(dialogs), gate_(gate) {}
    int created = 0;
    int destroyed = 0;
    std::string failure; // what the next workers throw; empty: they run

protected:
    std::unique_ptr<TRemDupThread> CreateRemDupThread() override { return Make<TRemDupThread>(); }
    std::unique_ptr<TMergeThread> CreateMergeThread() override { return Make<TMergeThread>(); }
    std::unique_ptr<TSplitThread> CreateSplitThread() override { return Make<TSplitThread>(); }

private:
    template <class W> std::unique_ptr<W> Make() {
        ++created;
        return NewWorker<HeldWorker<W>>(gate_, destroyed, failure);
    }
    Gate& gate_;
};

// Object names of the eleven controls a run disables.
QStringList RunSetNames();

// The caption of every warning box.
inline const QString kProduct = QStringLiteral("Morvane Tessily");

QString Q(const std::string& s);

// A path gets into a field the user's way: its browse button and dialog.
void Choose(TScriptedDialogs& dialogs, TFileNameEdit* field, const QString& path);
// The merge panel's selection, through its button and dialog; an empty list
// cancels the dialog.
void SelectMergeFiles(TScriptedDialogs& dialogs, TForm1& form, const QStringList& files);
void Click(QAbstractButton* button);
// A drag of `paths` (local files) or of plain text, dropped on `target`
// where it lets it; whether it was taken.
bool Drop(QWidget* target, const QStringList& paths, const QString& text = QString());

// Every warning shown, one a line; for a failed check's message.
QString Warnings(const TScriptedDialogs& dialogs);

// Empty when the window is idle: not busy, the run set enabled, no cursor
// of its own; else what is still wrong.
QString IdleProblem(const TForm1& form);

} // namespace tessily::test
