#include "linecopy.h"

#include "textcodec.h"

namespace tessily {

namespace {
// Blocks of some MiB: large enough that the system calls cost nothing.
constexpr uint64_t kMaxRun = 16 << 20;
} // namespace

TLineCopier::TLineCopier(TLineMapData& src) : src_(src), scanner_(src), spans_(8192) {}

bool TLineCopier::Fill() {
    if (pos_ < count_)
        return true;
    count_ = scanner_.Next(spans_.data(), spans_.size());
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
    return !Fill();
}

// A fault in the source names the source; anything else, the target.
bool TLineCopier::Failed(TOutputFile& out, std::string& error) {
    if (out.SourceFault() && src_.error.empty())
        src_.error = ShrankMessage(src_.path);
    error = src_.error.empty() ? out.error() : src_.error;
    return false;
}

bool TLineCopier::FlushRun(TOutputFile& out, std::string& error) {
    if (runEnd_ == runStart_)
        return true;
    bool ok = out.CopyFrom(src_.h, runStart_, runEnd_ - runStart_);
    runStart_ = runEnd_ = 0;
    return ok || Failed(out, error);
}

bool TLineCopier::Copy(TOutputFile& out, uint64_t maxLines, std::string& error) {
    // An ANSI file's lines are output lines already, unless the output is
    // UTF-8.
    const bool verbatim = src_.lmaptype == kEncAnsi && !utf8_;
    const uint64_t eol = OutputLineEnd(src_).size();
    for (uint64_t copied = 0; copied < maxLines; ++copied) {
        if (verbatim && pos_ == count_) {
            // Whole stretches of ordinary lines go without looking at each.
            uint64_t start = 0;
            uint64_t end = 0;
            const uint64_t n = scanner_.NextVerbatim(kMaxRun, maxLines - copied, start, end);
            if (n > 0) {
                if (runEnd_ != start && !FlushRun(out, error))
                    return false;
                if (runEnd_ == runStart_)
                    runStart_ = start;
                runEnd_ = end;
                linesDone_ += n;
                copied += n - 1;
                if (runEnd_ - runStart_ >= kMaxRun && !FlushRun(out, error))
                    return false;
                continue;
            }
        }
        if (!Fill())
            break;
        const TLineSpan& s = spans_[pos_++];
        ++linesDone_;
        if (verbatim && s.verbatim) {
            if (runEnd_ != runStart_ && runEnd_ == s.start && runEnd_ - runStart_ < kMaxRun) {
                runEnd_ += static_cast<uint64_t>(s.length) + eol;
                continue;
            }
            if (!FlushRun(out, error))
                return false;
            runStart_ = s.start;
            runEnd_ = static_cast<uint64_t>(s.start) + s.length + eol;
            continue;
        }
        if (!FlushRun(out, error))
            return false;
        if (!ReadSpan(src_, s.start, s.length, raw_))
            return Failed(out, error);
        if (utf8_) {
            line_ = EncodeUtf8(src_.lmaptype == kEncAnsi      ? DecodeAnsi(raw_)
                               : src_.lmaptype == kEncUtf16Le ? DecodeUtf16Le(raw_)
                                                              : DecodeUtf8(raw_));
        } else if (src_.lmaptype == kEncAnsi) {
            line_.assign(raw_);
        } else {
            // Decoded here rather than through TextToAnsi to learn whether
            // the encoding had to replace a character.
            line_.clear();
            const bool lossy = EncodeAnsiAppendLossy(
                src_.lmaptype == kEncUtf16Le ? DecodeUtf16Le(raw_) : DecodeUtf8(raw_), line_);
            if (lossy && lossyLines_++ == 0)
                firstLossyLine_ = linesDone_;
        }
        if (!out.WriteLine(line_))
            return Failed(out, error);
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

std::string TLossyLines::Message() const {
    if (lines == 0)
        return std::string();
    const std::string where = "line " + std::to_string(firstLine) + " of \"" + firstSource + "\"";
    if (lines == 1)
        return "Characters that Windows-1252 cannot hold were written as \"?\" in 1 line: " + where;
    return "Characters that Windows-1252 cannot hold were written as \"?\" in " +
           std::to_string(lines) + " lines, the first of them " + where;
}

} // namespace tessily
