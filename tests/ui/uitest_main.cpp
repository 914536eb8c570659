// Runs the window test classes on the offscreen platform unless another
// platform was chosen; "--class NAME" runs one class (ctest registers each
// class on its own), the remaining arguments go to Qt Test.
#include "uitest.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <map>
#include <string>

namespace tessily::test {

namespace {

// The map is a static inside the function, so it is built on first use. Registrations run while
// static objects of other source files are being initialized, in no fixed order between files, and
// a plain global might not exist yet. Being a sorted map, it also makes the classes run in name
// order.
std::map<std::string, std::function<std::unique_ptr<QObject>()>>& Registry() {
    static std::map<std::string, std::function<std::unique_ptr<QObject>()>> classes;
    return classes;
}

} // namespace

// The 0 returned only gives TESSILY_UI_TEST a value to initialize its constant with, which is what
// makes the call happen before main. A second class of the same name replaces the first.
int RegisterTestClass(const char* name, std::function<std::unique_ptr<QObject>()> make) {
    Registry()[name] = std::move(make);
    return 0;
}

// A queued empty string and an empty queue both return an empty name, but only the second raises
// `unexpected`.
QString TScriptedDialogs::GetFileName(QWidget* owner, TFileDialogKind kind, const QString& title,
                                      const QString& filter, const QString& initial) {
    fileCalls.push_back({owner, false, kind, title, filter, initial});
    if (fileAnswers.empty()) {
        ++unexpected;
        return QString();
    }
    QString answer = fileAnswers.front();
    fileAnswers.pop_front();
    return answer;
}

QStringList TScriptedDialogs::GetOpenFileNames(QWidget* owner, const QString& title,
                                               const QString& filter) {
    fileCalls.push_back({owner, true, TFileDialogKind::Open, title, filter, QString()});
    if (listAnswers.empty()) {
        ++unexpected;
        return {};
    }
    QStringList answer = listAnswers.front();
    listAnswers.pop_front();
    return answer;
}

// whileAsked runs before the queue is looked at, so it may still push the answer to this very
// question.
bool TScriptedDialogs::Question(QWidget* owner, const QString& caption, const QString& text) {
    questions.push_back({owner, caption, text});
    if (whileAsked)
        whileAsked();
    if (questionAnswers.empty()) {
        ++unexpected;
        return false;
    }
    const bool answer = questionAnswers.front();
    questionAnswers.pop_front();
    return answer;
}

void Gate::Open() {
    {
        // The flag changes under the mutex so that a thread in Pass cannot check it, miss the
        // notification and then sleep for good.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

void Gate::Pass() {
    std::unique_lock lock(mutex_);
    // The condition lets a worker straight through when the gate was opened earlier, and sends it
    // back to waiting after a spurious wake-up.
    cv_.wait(lock, [this] { return open_; });
}

QStringList RunSetNames() {
    return {"btnurl",          "btndomain",  "btnexit",       "edsrc",    "eddst",  "btnmergesrc",
            "btnmergeexecute", "edmergedst", "edSplitSource", "btnSplit", "edLines"};
}

} // namespace tessily::test

int main(int argc, char* argv[]) {
    // Must come before the QApplication, which picks its platform plugin while it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    tessily::IgnoreFileSizeSignal();
    QApplication app(argc, argv);
    // The window's settings (and the file dialogs') go to a folder of the
    // run's own, never to the user's.
    QTemporaryDir settings;
    if (!settings.isValid()) {
        std::fprintf(stderr, "no temporary folder for the settings\n");
        return 2;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());

    std::string only;
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        // "--class" as the very last argument has no name after it and goes on to Qt Test. argv[0]
        // is kept too, since qExec expects the program name first.
        if (std::string(argv[i]) == "--class" && i + 1 < argc)
            only = argv[++i];
        else
            args << QString::fromLocal8Bit(argv[i]);
    }
    auto& classes = tessily::test::Registry();
    // A misspelt name must fail here, else the loop below would skip every class and report
    // success.
    if (!only.empty() && classes.find(only) == classes.end()) {
        std::fprintf(stderr, "no test class %s\n", only.c_str());
        return 2;
    }
    int failures = 0;
    for (auto& [name, make] : classes) {
        if (!only.empty() && name != only)
            continue;
        std::unique_ptr<QObject> tests = make();
        failures += QTest::qExec(tests.get(), args);
    }
    // The sum is folded to 0 or 1 because a POSIX exit status keeps only eight bits: 256 failures
    // would otherwise read as 0.
    return failures == 0 ? 0 : 1;
}
