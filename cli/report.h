// What the command line says on standard error while a run goes on and when
// it ends: the phases with their progress, and the summary.
#pragma once

#include "run/progress.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tessily::cli {

// "1 line", "3 lines".
std::string Count(uint64_t n, const char* noun);
// "0.42 s", "12.3 s", "4 min 05 s".
std::string Duration(double seconds);
// "512 B", "12.3 MiB".
std::string Size(uint64_t bytes);

enum class Unit { Tasks, Bytes };

// One line of the progress display: the phase, how far it is, and once it
// has run for a few seconds, about how long it has left, at the pace it has
// kept since it stood at `startFraction` (a phase that goes on with the
// figure of the one before starts above 0).
std::string ProgressText(const std::string& phase, Unit unit, uint64_t done, uint64_t total,
                         double phaseSeconds, double startFraction = 0);

class TReporter {
public:
    static constexpr Unit kTasks = Unit::Tasks;
    static constexpr Unit kBytes = Unit::Bytes;

    // show: phases and progress at all; live: on a terminal, one line
    // rewritten in place (otherwise a line per phase); summary: the
    // closing line.
    TReporter(std::ostream& err, bool show, bool live, bool summary);

    void Phase(const std::string& name, Unit unit);
    // The last phase ("Done"), left standing on its own line.
    void Final(const std::string& name);
    // Called often on the main thread; redraws a few times a second.
    void Tick(const TProgress& progress);
    // Before any other message: the live line is closed.
    void EndLine();
    // "tessily-cli: <what> in <time><note>".
    void Summary(const std::string& what, const std::string& note = std::string());

private:
    using Clock = std::chrono::steady_clock;
    void Draw(const std::string& text);

    std::ostream& err_;
    bool show_;
    bool live_;
    bool summary_;
    bool onLine_ = false;
    std::string phase_;
    Unit unit_ = Unit::Tasks;
    Clock::time_point start_;
    Clock::time_point phaseStart_;
    // Where the phase's figure stood when first seen (-1: not yet), and when.
    double startFraction_ = -1;
    Clock::time_point figureStart_;
    Clock::time_point lastDraw_;
};

} // namespace tessily::cli
