/*
 * Turns counters and clock readings into short text and keeps at most one rewritable progress line
 * on the error stream. Phase sets the name, unit and clock that Tick then reads, and Tick passes a
 * progress snapshot through ProgressText to Draw. An empty phase name means no phase is running,
 * so Tick draws nothing before Phase or after Final or EndLine.
 */
#include "report.h"

#include "run/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace tessily::cli {

namespace {

// An estimate needs a few seconds of pace behind it to mean anything.
constexpr double kEstimateAfter = 3.0;
constexpr auto kRedraw = std::chrono::milliseconds(200);

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

std::string Count(uint64_t n, const char* noun) {
    return CountOf(n, noun);
}

std::string Duration(double seconds) {
    return DurationText(seconds);
}

std::string Size(uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    // The bound on u stops at the last unit, so 2048 TiB stays "2048.0 TiB", while 1536 bytes
    // leave the loop at once as "1.5 KiB".
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string ProgressText(const std::string& phase, Unit unit, uint64_t done, uint64_t total,
                         double phaseSeconds, double startFraction) {
    if (total == 0)
        return phase;
    // Keeps the fraction at 1 or below, so the percentage cannot pass 100.
    if (done > total)
        done = total;
    const double f = static_cast<double>(done) / static_cast<double>(total);
    const std::string percent = std::to_string(static_cast<int>(f * 100)) + "%";
    std::string text = phase + " ";
    if (unit == Unit::Bytes)
        text += Size(done) + " of " + Size(total) + " (" + percent + ")";
    else
        text += percent;
    // The required gain of over 0.01 also keeps the divisor below above zero. Going from 0.25 to
    // 0.5 in 10 s gives 10 * 0.5 / 0.25, so "about 20 s left".
    if (phaseSeconds >= kEstimateAfter && f - startFraction > 0.01 && f < 1) {
        const double left = phaseSeconds * (1 - f) / (f - startFraction);
        text +=
            left < 60
                ? ", about " + std::to_string(static_cast<int>(std::ceil(left))) + " s left"
                : ", about " + std::to_string(static_cast<int>(std::ceil(left / 60))) + " min left";
    }
    return text;
}

// phaseStart_ and lastDraw_ copy start_, which works because start_ is declared before them in the
// class.
TReporter::TReporter(std::ostream& err, bool show, bool live, bool summary)
    : err_(err), show_(show), live_(live && show), summary_(summary), start_(Clock::now()),
      phaseStart_(start_), lastDraw_(start_) {}

void TReporter::Draw(const std::string& text) {
    // Returns to the first column and erases to the end of the line, so a shorter text leaves no
    // tail of a longer one.
    err_ << "\r\033[K" << text;
    err_.flush();
    onLine_ = true;
    lastDraw_ = Clock::now();
}

void TReporter::Phase(const std::string& name, Unit unit) {
    phase_ = name;
    unit_ = unit;
    phaseStart_ = Clock::now();
    startFraction_ = -1;
    if (!show_)
        return;
    if (live_) {
        Draw(name);
    } else {
        err_ << name << '\n';
        err_.flush();
    }
}

void TReporter::Final(const std::string& name) {
    phase_.clear();
    if (!show_)
        return;
    if (live_)
        Draw(name);
    else
        err_ << name;
    err_ << '\n';
    err_.flush();
    // The newline has ended the line, so a later EndLine erases nothing and the final text stays.
    onLine_ = false;
}

void TReporter::Tick(const TProgress& progress) {
    if (!live_ || phase_.empty())
        return;
    const Clock::time_point now = Clock::now();
    uint64_t done = 0, total = 0;
    if (!progress.Snapshot(done, total))
        done = total = 0;
    // The pace is taken from where the figure first stood in this phase:
    // a phase that goes on with the figure of the one before does not
    // count that figure's earlier part as its own.
    if (startFraction_ < 0 && total != 0) {
        startFraction_ = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
        figureStart_ = now;
    }
    // Checked after the starting figure is recorded, so a tick too early to draw still sets the
    // pace's base.
    if (now - lastDraw_ < kRedraw)
        return;
    const Clock::time_point from = startFraction_ < 0 ? phaseStart_ : figureStart_;
    Draw(ProgressText(phase_, unit_, done, total, Seconds(now - from),
                      std::max(startFraction_, 0.0)));
}

void TReporter::EndLine() {
    phase_.clear();
    if (!onLine_)
        return;
    // What stands there is only progress: the messages take its place.
    err_ << "\r\033[K";
    err_.flush();
    onLine_ = false;
}

void TReporter::Summary(const std::string& what, const std::string& note) {
    // Runs even when no summary is wanted, so a live line never stays behind.
    EndLine();
    if (summary_)
        err_ << "tessily-cli: " << TimedSummary(what, Seconds(Clock::now() - start_)) << note
             << '\n';
}

} // namespace tessily::cli
