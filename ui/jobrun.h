// What the window and its list-job dialog share to run a job: the wait that
// keeps the window alive meanwhile, the phase shown with how far it is, the
// way a run ended and the words for it.
#pragma once

#include "run/workerthread.h"

#include <QString>

#include <functional>
#include <string>

namespace tessily {

// Runs `worker` to its end on the main thread. Events are processed
// meanwhile, so the window stays painted and its Cancel button, Esc and
// close box are heard; the worker's phase reports run here too, and go on
// running while a question asked meanwhile waits for its answer, so the
// job never waits for the window. `tick`, when set, runs at each look at
// the worker.
void WaitInWindow(TThread& worker, const std::function<void()>& tick = {});

// "Reading source... 45%": the phase and, once the figure is known, how far
// it is.
QString PhaseWithPercent(const QString& phase, const TProgress& progress);

enum class TRunEnd { Done, Failed, Cancelled };

// How `worker`, finished, ended.
TRunEnd EndOf(const TThread& worker);

// The words a run ended with, for a result line: the summary (as the
// command line says it) with the job's own time (TThread::Seconds),
// "Failed" or "Cancelled".
QString ResultText(TRunEnd end, const std::string& summary, double seconds);

// What the one box at a run's end says: the failure, then what the output
// lost; empty when there is nothing to say. A stopped run has no failure to
// tell.
QString EndMessage(TRunEnd end, const std::string& failure, const std::string& warning);

// Paths as the core takes them, and the core's texts as the window shows them.
std::string NativePath(const QString& path);
QString FromNative(const std::string& text);

} // namespace tessily
