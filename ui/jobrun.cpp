#include "jobrun.h"

#include "run/summary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <chrono>

namespace tessily {

namespace {

// As often as the wait loop looks at the worker.
constexpr std::chrono::milliseconds kServeInterval{2};
// How long a run goes before the window processes its events.
constexpr std::chrono::milliseconds kQuietStart{50};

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
    pace.step = kServeInterval;
    // Most runs on small lists are over within their first 50 ms: until
    // then the window is spared a repaint, but the worker's reports are run
    // at each look all the same, so that the job never waits for them.
    QElapsedTimer since;
    since.start();
    pace.pump = [&since, &tick] {
        if (since.elapsed() < kQuietStart.count())
            return;
        QCoreApplication::processEvents();
        if (tick)
            tick();
    };
    RunToEnd(worker, pace);
}

QString PhaseWithPercent(const QString& phase, const TProgress& progress) {
    // A negative percentage leaves the phase bare; "Sorting" at 40 gives "Sorting 40%".
    const int percent = progress.Percent();
    return percent < 0 ? phase : QStringLiteral("%1 %2%").arg(phase).arg(percent);
}

TRunEnd EndOf(const TThread& worker) {
    // Tested first, so a worker that was both cancelled and failed counts as cancelled.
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
    // A warning is added whatever the end, on its own line after a failure. With neither, the
    // result is empty.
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
