#include "copy/linecopy.h"

#include "linestore/sysio.h"
#include "linestore/textcodec.h"
#include "run/cancel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tessily {

namespace {
// Blocks of some MiB: large enough that the system calls cost nothing.
constexpr uint64_t kMaxRun = 16 << 20;
// Stretches are read in blocks that stay in the cache while they are judged
// and written out.
constexpr size_t kBlock = 1 << 20;
// A stretch that starts inside a block read already is judged there, as
// long as this much of the block is left: after an odd line, the next
// stretch most often starts a few lines on, and reading a new block for
// each would read the bytes between odd lines many times over.
constexpr uint64_t kReuseAtLeast = 64 << 10;
// After a stretch ends at an odd line, this many lines go through the
// exact scan before stretches are looked for again; a look that finds
// only short ones doubles it, up to the whole span buffer, so that lists
// of many odd lines are not slowed by looks that fail.
constexpr size_t kOddBatch = 16;
// Runs of single lines shorter than this go through the output buffer
// rather than a copy inside the kernel, whose system call costs as much as
// copying some KiB by hand.
constexpr uint64_t kCopyAtLeast = 64 << 10;
} // namespace

// Stretches of lines that are output lines already are read with plain
// reads into blocks that stay in the cache while they are judged, rather
// than through the mapping, page by page: the next stretch is read and
// judged on a thread of its own while the one before it is written, so
// the two copies of every byte (in and out) go on two cores at once.
class TStretchAhead {
public:
    struct Stretch {
        uint64_t lines = 0; // 0: the next line is not one of them
        uint64_t start = 0;
        uint64_t end = 0;
        const char* bytes = nullptr; // [start, end) of the source
        int block = -1;              // which of the blocks holds them
        int err = 0;                 // why the source could not be read
    };

    TStretchAhead(TLineMapData& src, TLineScanner& scanner) : src_(src), scanner_(scanner) {
        for (auto& b : blocks_)
            b = std::make_unique_for_overwrite<char[]>(kBlock);
    }
    ~TStretchAhead() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            wanted_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Reads the stretch from the scanner's position into the block that
    // the last stretch handed out does not use. The scanner is the
    // reader's until Wait returns.
    void Start(uint64_t maxLines) {
        if (!thread_.joinable())
            thread_ = std::thread([this] { Loop(); });
        std::lock_guard<std::mutex> lock(m_);
        maxLines_ = maxLines;
        asked_ = true;
        ready_ = false;
        wanted_.store(true, std::memory_order_release);
        if (readerSleeps_)
            cv_.notify_all();
    }
    bool Pending() const { return asked_; }
    // While no read is pending: the stretch from the scanner's place judged
    // on this thread, in a block read already; false when no block holds
    // enough of the bytes from there (a read must fetch them).
    bool JudgeHere(uint64_t maxLines, Stretch& s) {
        const int b = HeldAt(scanner_.Position());
        if (b < 0)
            return false;
        s = Judge(b, scanner_.Position(), maxLines);
        std::lock_guard<std::mutex> lock(m_);
        if (s.lines > 0)
            held_ = b;
        return true;
    }
    // Whether the next stretch after `s` lies past what its block holds,
    // so that a read is worth starting while `s` is written.
    bool NeedsRead(const Stretch& s) const { return to_[s.block] - s.end < kReuseAtLeast; }
    Stretch Wait() {
        SpinUntil(readyNow_);
        std::unique_lock<std::mutex> lock(m_);
        callerSleeps_ = true;
        cv_.wait(lock, [this] { return ready_; });
        callerSleeps_ = false;
        asked_ = false;
        ready_ = false;
        readyNow_.store(false, std::memory_order_relaxed);
        if (result_.lines > 0)
            held_ = result_.block;
        return result_;
    }

private:
    // Each side waits a little with the processor before it sleeps: on a
    // virtual machine, waking a sleeping thread costs about as long as
    // copying a good part of a block, and the other side is usually about
    // to finish: 200 us covers that, and a wait longer than it sleeps. The
    // flag is looked at once every 64 pauses, so that the clock is read
    // rarely and the flag's cache line is not pulled from the other core on
    // every turn.
    static constexpr auto kSpinTime = std::chrono::microseconds(200);
    static constexpr int kPausesPerLook = 64;
    static void SpinUntil(const std::atomic<bool>& flag) {
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        while (!flag.load(std::memory_order_acquire)) {
            for (int k = 0; k < kPausesPerLook; ++k) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() > until)
                return;
        }
    }

    void Loop() {
        for (;;) {
            SpinUntil(wanted_);
            std::unique_lock<std::mutex> lock(m_);
            readerSleeps_ = true;
            cv_.wait(lock, [this] { return quit_ || (asked_ && !ready_); });
            readerSleeps_ = false;
            if (quit_)
                return;
            const int free = 1 - held_;
            const uint64_t maxLines = maxLines_;
            lock.unlock();
            const Stretch s = Read(free, maxLines);
            lock.lock();
            result_ = s;
            ready_ = true;
            wanted_.store(false, std::memory_order_relaxed);
            readyNow_.store(true, std::memory_order_release);
            if (callerSleeps_)
                cv_.notify_all();
        }
    }

    // A read that comes up short leaves the lines to the mapping, which
    // reports the fault; one that fails says why. Only block `free` may be
    // read into: the caller may still be writing from the other.
    Stretch Read(int free, uint64_t maxLines) {
        Stretch s;
        const uint64_t at = scanner_.Position();
        if (at >= src_.lmapsize)
            return s;
        if (const int b = HeldAt(at); b >= 0)
            return Judge(b, at, maxLines);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, src_.lmapsize - at));
        from_[free] = to_[free] = 0;
        const ssize_t got = PreadFull(src_.h, blocks_[free].get(), want, static_cast<off_t>(at));
        if (got <= 0) {
            s.err = got < 0 ? errno : 0;
            return s;
        }
        from_[free] = at;
        to_[free] = at + static_cast<uint64_t>(got);
        return Judge(free, at, maxLines);
    }
    // The block that holds enough of the bytes from `at` on, or -1.
    int HeldAt(uint64_t at) const {
        const uint64_t need = std::min<uint64_t>(kReuseAtLeast, src_.lmapsize - at);
        for (int b = 0; b < 2; ++b)
            if (at >= from_[b] && at < to_[b] && to_[b] - at >= need)
                return b;
        return -1;
    }
    Stretch Judge(int b, uint64_t at, uint64_t maxLines) {
        Stretch s;
        const char* bytes = blocks_[b].get() + (at - from_[b]);
        s.lines = scanner_.NextVerbatimIn(bytes, to_[b] - at, maxLines, s.start, s.end);
        s.bytes = bytes + (s.start - at);
        s.block = b;
        return s;
    }

    TLineMapData& src_;
    TLineScanner& scanner_;
    std::unique_ptr<char[]> blocks_[2];
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // The file's bytes [from_, to_) that each block holds: the reader's
    // while a read is pending, the caller's otherwise.
    uint64_t from_[2] = {0, 0};
    uint64_t to_[2] = {0, 0};
    int held_ = 1; // the block of the stretch the caller writes from
    uint64_t maxLines_ = 0;
    bool asked_ = false; // written by the caller's thread alone
    bool ready_ = false;
    bool quit_ = false;
    bool readerSleeps_ = false;
    bool callerSleeps_ = false;
    // What the two sides look at while they wait without the lock.
    std::atomic<bool> wanted_{false};
    std::atomic<bool> readyNow_{false};
    Stretch result_;
};

TLineCopier::TLineCopier(TLineMapData& src)
    : src_(src), scanner_(src), spans_(8192), oddBatch_(kOddBatch) {}

TLineCopier::~TLineCopier() = default;

bool TLineCopier::Fill(size_t max) {
    if (pos_ < count_)
        return true;
    count_ = scanner_.Next(spans_.data(), std::min(max, spans_.size()));
    pos_ = 0;
    if (progress_ != nullptr)
        progress_->done.store(progressBase_ + (count_ > 0 ? spans_[0].start : src_.lmapsize),
                              std::memory_order_relaxed);
    return count_ > 0;
}

bool TLineCopier::AtEnd() {
    // Asked without taking lines from the scanner where it can be, so the
    // next Copy may still take a whole stretch at once.
    if (pos_ < count_ || scanner_.SureOfMore())
        return false;
    return !Fill(spans_.size());
}

// A fault in the source names the source; anything else, the target.
bool TLineCopier::Failed(TOutputFile& out, std::string& error) {
    if (out.SourceFault() && src_.error.empty())
        src_.error = ReadFaultMessage(src_.path, out.SourceError());
    error = src_.error.empty() ? out.error() : src_.error;
    return false;
}

bool TLineCopier::FlushRun(TOutputFile& out, std::string& error) {
    if (runEnd_ == runStart_)
        return true;
    const uint64_t n = runEnd_ - runStart_;
    const uint64_t from = runStart_;
    runStart_ = runEnd_ = 0;
    // A short run (the lines between odd ones close together) costs less
    // through the buffer than a system call of its own.
    if (n < kCopyAtLeast) {
        if (!ReadSpan(src_, from, n, raw_))
            return Failed(out, error);
        return out.Append(raw_.data(), raw_.size()) || Failed(out, error);
    }
    return out.CopyFrom(src_.h, from, n) || Failed(out, error);
}

bool TLineCopier::CopyStretch(TOutputFile& out, uint64_t left, uint64_t& taken,
                              std::string& error) {
    taken = 0;
    if (!ahead_)
        ahead_ = std::make_unique<TStretchAhead>(src_, scanner_);
    // A stretch that starts in a block read already is judged here: after
    // an odd line that is most often so, and asking the reader would cost
    // a hand-over each time.
    TStretchAhead::Stretch s;
    if (ahead_->Pending() || !ahead_->JudgeHere(left, s)) {
        if (!ahead_->Pending())
            ahead_->Start(left);
        s = ahead_->Wait();
    }
    if (s.err != 0) {
        src_.error = ReadFaultMessage(src_.path, s.err);
        return Failed(out, error);
    }
    if (s.lines == 0)
        return true;
    // The next block is read while this stretch is written; never past
    // this call's lines, so none is pending on return.
    if (s.lines < left && s.end < src_.lmapsize && ahead_->NeedsRead(s))
        ahead_->Start(left - s.lines);
    if (!FlushRun(out, error))
        return false;
    if (!out.Append(s.bytes, s.end - s.start))
        return Failed(out, error);
    linesDone_ += s.lines;
    taken = s.lines;
    if (progress_ != nullptr)
        progress_->done.store(progressBase_ + s.end, std::memory_order_relaxed);
    return true;
}

bool TLineCopier::AddToRun(TOutputFile& out, const TLineSpan& s, uint64_t eol, std::string& error) {
    if (runEnd_ != runStart_ && runEnd_ == s.start && runEnd_ - runStart_ < kMaxRun) {
        runEnd_ += static_cast<uint64_t>(s.length) + eol;
        return true;
    }
    if (!FlushRun(out, error))
        return false;
    runStart_ = s.start;
    runEnd_ = static_cast<uint64_t>(s.start) + s.length + eol;
    return true;
}

void TLineCopier::ConvertLine() {
    // An 8-bit line already in the output's encoding is kept byte for byte.
    if (src_.lmaptype == kEncAnsi && utf8_ == src_.utf8) {
        line_.assign(raw_);
        return;
    }
    // Decoded here rather than through TextToAnsi to learn whether the
    // encoding had to replace a character.
    const std::u16string text = src_.lmaptype == kEncUtf16Le             ? DecodeUtf16Le(raw_)
                                : src_.lmaptype == kEncUtf8 || src_.utf8 ? DecodeUtf8(raw_)
                                                                         : DecodeAnsi(raw_);
    line_.clear();
    if (utf8_) {
        if (EncodeUtf8AppendLossy(text, line_) && surrogateLines_++ == 0)
            firstSurrogateLine_ = linesDone_;
    } else if (EncodeAnsiAppendLossy(text, line_) && lossyLines_++ == 0) {
        firstLossyLine_ = linesDone_;
    }
}

bool TLineCopier::CopyConverted(TOutputFile& out, const TLineSpan& s, std::string& error) {
    if (!FlushRun(out, error))
        return false;
    if (!ReadSpan(src_, s.start, s.length, raw_))
        return Failed(out, error);
    ConvertLine();
    if (!out.WriteLine(line_))
        return Failed(out, error);
    return true;
}

bool TLineCopier::Copy(TOutputFile& out, uint64_t maxLines, std::string& error) {
    // An 8-bit file's lines are output lines already when the output is
    // in its encoding (Windows-1252, or UTF-8 for a source read as UTF-8)
    // and ends its lines as the source does.
    const bool sameBytes = src_.lmaptype == kEncAnsi && utf8_ == src_.utf8;
    const bool verbatim = sameBytes && out.LineEnd() == OutputLineEnd(src_);
    const uint64_t eol = OutputLineEnd(src_).size();
    // A copy that fails may leave the next stretch being read: it is waited
    // for, so that nothing reads the source once the caller closes it.
    struct Settle {
        std::unique_ptr<TStretchAhead>& ahead;
        ~Settle() {
            if (ahead && ahead->Pending())
                ahead->Wait();
        }
    } settle{ahead_};
    for (uint64_t copied = 0; copied < maxLines; ++copied) {
        // Each block of lines first asks whether the job goes on.
        if (pos_ == count_ && CancelRequested()) {
            out.Abort();
            error = kCancelledMessage;
            return false;
        }
        if (verbatim && pos_ == count_) {
            // Whole stretches of ordinary lines go without looking at each.
            uint64_t taken = 0;
            if (!CopyStretch(out, maxLines - copied, taken, error))
                return false;
            // Odd lines far apart: back to stretches right after the next;
            // close together: fewer looks for stretches between them.
            oddBatch_ = taken >= 4 * oddBatch_ ? kOddBatch : std::min(2 * oddBatch_, spans_.size());
            if (taken > 0) {
                copied += taken - 1;
                continue;
            }
        }
        if (!Fill(verbatim ? oddBatch_ : spans_.size()))
            break;
        const TLineSpan& s = spans_[pos_++];
        ++linesDone_;
        if (!(verbatim && s.verbatim ? AddToRun(out, s, eol, error) : CopyConverted(out, s, error)))
            return false;
    }
    if (!src_.error.empty())
        return Failed(out, error);
    return FlushRun(out, error);
}

void TLossyLines::Add(const TLineCopier& copier, const std::string& source) {
    if (copier.LossyLines() == 0)
        return;
    if (lines == 0) {
        firstLine = copier.FirstLossyLine();
        firstSource = source;
    }
    lines += copier.LossyLines();
}

void TLossyLines::AddTo(TLineWarnings& w, const TLineCopier& copier, const std::string& source) {
    const TLineScanner& s = copier.Scanner();
    w.loneCr.Add(s.LoneCrLines(), s.FirstLoneCrLine(), source);
    w.lfInLine.Add(s.LfLines(), s.FirstLfLine(), source);
    w.crLfInLf.Add(s.CrLfLines(), s.FirstCrLfLine(), source);
    w.surrogates.Add(copier.SurrogateLines(), copier.FirstSurrogateLine(), source);
}

std::string TLossyLines::Message() const {
    if (lines == 0)
        return std::string();
    const std::string where =
        "line " + std::to_string(firstLine) + " of " + QuotedName(firstSource);
    if (lines == 1)
        return "Characters that Windows-1252 cannot hold were written as \"?\" in 1 line: " + where;
    return "Characters that Windows-1252 cannot hold were written as \"?\" in " +
           std::to_string(lines) + " lines, the first of them " + where;
}

} // namespace tessily
