// Copies a source's lines, in file order, into output files as output
// lines. Stretches of lines that the source already holds in output form
// (an ANSI file's "text CR LF") are read and written as blocks; every other
// line is converted one by one.
#pragma once

#include "linestore/linescan.h"
#include "run/lineends.h"
#include "run/linetally.h"
#include "run/outputfile.h"
#include "run/progress.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessily {

class TStretchAhead;

class TLineCopier {
public:
    // `src` must have been opened with MapLineFile.
    explicit TLineCopier(TLineMapData& src);
    ~TLineCopier();
    TLineCopier(const TLineCopier&) = delete;
    TLineCopier& operator=(const TLineCopier&) = delete;

    // No line left to copy.
    bool AtEnd();
    // Copies up to `maxLines` further lines into `out`; false on a fault,
    // with the reason (naming the source or the target) in `error`.
    bool Copy(TOutputFile& out, uint64_t maxLines, std::string& error);

    // Lines copied so far that held a character Windows-1252 cannot
    // represent (written as '?'), and the 1-based number of the first of
    // them in the source (0 while there is none).
    uint64_t LossyLines() const { return lossyLines_; }
    uint64_t FirstLossyLine() const { return firstLossyLine_; }
    // Lines handed to Copy so far.
    uint64_t LinesDone() const { return linesDone_; }
    // Lines copied so far whose lone UTF-16 surrogates became U+FFFD in
    // UTF-8 output, and the first of them.
    uint64_t SurrogateLines() const { return surrogateLines_; }
    uint64_t FirstSurrogateLine() const { return firstSurrogateLine_; }
    const TLineScanner& Scanner() const { return scanner_; }

    // Output in UTF-8 (no byte-order mark) instead of Windows-1252: no
    // character is lost. A source read as UTF-8 (its line map's `utf8`)
    // is then copied as its bytes stand.
    void SetUtf8Output(bool utf8) { utf8_ = utf8; }

    // Publishes, as the copy goes on, base + the bytes of the source read.
    void ReportTo(TProgress* progress, uint64_t base) {
        progress_ = progress;
        progressBase_ = base;
    }

private:
    // Takes up to `max` further lines from the scanner once the ones taken
    // are used up; false at the end.
    bool Fill(size_t max);
    // Copy's steps. The stretch of output lines from the scanner's place
    // on, up to `left` lines, in one write; `taken` is 0 when the next line
    // is not one of them.
    bool CopyStretch(TOutputFile& out, uint64_t left, uint64_t& taken, std::string& error);
    // A line the source holds in output form joins the run of such lines,
    // which goes out as one block (FlushRun) when the next one does not.
    bool AddToRun(TOutputFile& out, const TLineSpan& s, uint64_t eol, std::string& error);
    // Any other line, read and brought to the output's encoding.
    bool CopyConverted(TOutputFile& out, const TLineSpan& s, std::string& error);
    // raw_ into line_ in the output's encoding, counting the lines that
    // lose characters.
    void ConvertLine();
    bool FlushRun(TOutputFile& out, std::string& error);
    bool Failed(TOutputFile& out, std::string& error);

    TLineMapData& src_;
    TLineScanner scanner_;
    std::vector<TLineSpan> spans_;
    size_t pos_ = 0;
    size_t count_ = 0;
    size_t oddBatch_; // lines of the exact scan between looks for stretches
    uint64_t runStart_ = 0;
    uint64_t runEnd_ = 0;
    std::string raw_;
    std::string line_;
    uint64_t linesDone_ = 0;
    uint64_t lossyLines_ = 0;
    uint64_t firstLossyLine_ = 0;
    uint64_t surrogateLines_ = 0;
    uint64_t firstSurrogateLine_ = 0;
    bool utf8_ = false;
    TProgress* progress_ = nullptr;
    uint64_t progressBase_ = 0;
    // Last: its thread reads through scanner_, and stops before it goes.
    std::unique_ptr<TStretchAhead> ahead_;
};

// What a job tells its user about lines that lost characters on the way to
// Windows-1252: how many, and where the first one was.
struct TLossyLines {
    uint64_t lines = 0;
    uint64_t firstLine = 0; // 1-based, in firstSource
    std::string firstSource;

    // Adds what `copier` of `source` has counted.
    void Add(const TLineCopier& copier, const std::string& source);
    // The same for the other warnings: lone CRs, LFs inside lines, CR LF
    // ends of an LF list, lone surrogates.
    static void AddTo(TLineWarnings& w, const TLineCopier& copier, const std::string& source);
    // The warning for the user; empty when no line lost anything.
    std::string Message() const;
};

} // namespace tessily
