#include "jobrun.h"

#include "run/summary.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <chrono>

namespace tessily {

namespace {

// As often as the wait loop looks at the worker.
constexpr std::chrono::milliseconds kServeInterval{2};

} // namespace

void WaitInWindow(TThread& worker, const std::function<void()>& tick) {
    // The worker's reports wait for the main thread, and the loop below
    // runs them; so does this timer, in whatever event loop the main thread
    // is in. A question asked during the run (closing the window) has an
    // event loop of its own, and the job must not stand still until it is
    // answered.
    QTimer serve;
    serve.setInterval(kServeInterval);
    QObject::connect(&serve, &QTimer::timeout, [&tick] {
        CheckSynchronize();
        if (tick)
            tick();
    });
    serve.start();
    TRunPace pace;
    // Most runs on small lists are over before the first look, and the
    // window is spared a repaint.
    pace.firstWait = std::chrono::milliseconds(50);
    pace.step = std::chrono::milliseconds(2);
    pace.pump = [&tick] {
        QCoreApplication::processEvents();
        if (tick)
            tick();
    };
    RunToEnd(worker, pace);
}

QString PhaseWithPercent(const QString& phase, const TProgress& progress) {
    const int percent = progress.Percent();
    return percent < 0 ? phase : QStringLiteral("%1 %2%").arg(phase).arg(percent);
}

TRunEnd EndOf(const TThread& worker) {
    if (worker.Cancelled())
        return TRunEnd::Cancelled;
    return worker.Failed() ? TRunEnd::Failed : TRunEnd::Done;
}

QString ResultText(TRunEnd end, const std::string& summary, double seconds) {
    switch (end) {
    case TRunEnd::Cancelled:
        return QStringLiteral("Cancelled");
    case TRunEnd::Failed:
        return QStringLiteral("Failed");
    default:
        return FromNative(TimedSummary(summary, seconds));
    }
}

QString EndMessage(TRunEnd end, const std::string& failure, const std::string& warning) {
    std::string message;
    if (end == TRunEnd::Failed)
        message = failure.empty() ? std::string("The run failed.") : failure;
    if (!warning.empty())
        message += (message.empty() ? "" : "\n") + warning;
    return FromNative(message);
}

std::string NativePath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString FromNative(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace tessily
