// Any bytes as a list file: the line map must find exactly the lines the
// line rules give, and return each one whole, in whatever order lines are
// asked for. Each input is also tried pushed across the first 64 KiB window
// edge, behind a long first line, so that lines straddle a view boundary.
#include "dedup/worker.h"
#include "keyed/scan.h"
#include "keys/hash.h"
#include "lineindex.h"
#include "linestore/linemap.h"
#include "linestore/linescan.h"
#include "linestore/textcodec.h"
#include "reference.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace tessily;
using namespace tessily::test;

namespace {

std::string g_dir;
std::string g_file;

void RemoveScratch() {
    ::unlink(g_file.c_str());
    ::rmdir(g_dir.c_str());
}

void WriteScratch(const std::string& bytes) {
    // A new file each time: truncating and rewriting one makes ext4 flush
    // it to disk on close, which would cost most of every run.
    ::unlink(g_file.c_str());
    int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ref::Require(fd >= 0, "cannot create the scratch file");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ref::Require(n > 0, "cannot write the scratch file");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// `from`: the first line worth reading back (the long filler line in front
// of a shifted input is skipped, it only costs time).
void CheckFile(const std::string& bytes, uint32_t from) {
    WriteScratch(bytes);
    const ref::Lines want = ref::SplitLines(bytes);

    TLineIndex d;
    bool built = BuildLineMap(g_file, d);
    if (want.refused) {
        ref::Require(!built && !d.error.empty(), "a UTF-32 list is refused by name");
        TLineMapData m;
        ref::Require(!MapLineFile(g_file, m) && !m.error.empty(),
                     "a UTF-32 list is refused by the scanner too");
        return;
    }
    ref::Require(built == !bytes.empty(), "build result");
    ref::Require(d.error.empty(), "build reported an error");
    ref::Require(d.lmaptype == (bytes.empty() ? 0 : want.encoding), "encoding");
    ref::Require(d.lmaprows == want.lines.size(), "line count");

    // The order of reading comes from the input, so a crash reproduces.
    std::vector<uint64_t> order;
    for (uint64_t i = from; i < d.lmaprows; ++i)
        order.push_back(i);
    std::mt19937 rng(ref::Hash(ref::DecodeAnsi(bytes.substr(0, 64))) ^
                     static_cast<uint32_t>(bytes.size()));
    std::shuffle(order.begin(), order.end(), rng);
    // Some lines twice, after the view has moved elsewhere.
    for (size_t k = 0; k < order.size() && k < 8; ++k)
        order.push_back(order[k]);

    std::string raw;
    for (uint64_t i : order) {
        const ref::Line& l = want.lines[i];
        ref::Require(GetLineBytes(i, d, raw), "read faulted");
        ref::Require(raw == ref::LineBytes(bytes, l), "line bytes");
        ref::Require(GetLine(i, d) == ref::LineText(bytes, l, want.encoding), "line text");
    }
    for (uint64_t beyond : {d.lmaprows, d.lmaprows + 1, uint64_t{0xFFFFFFFF}, UINT64_MAX}) {
        ref::Require(GetLineBytes(beyond, d, raw) && raw.empty(), "bytes beyond the last line");
        ref::Require(GetLine(beyond, d).empty(), "text beyond the last line");
    }
    ref::Require(d.error.empty(), "reading reported an error");

    // The index-free scanner used by merge and split must find the same
    // lines, whatever the batch size it is asked for.
    TLineMapData m;
    ref::Require(MapLineFile(g_file, m) == !bytes.empty(), "map result");
    TLineScanner scanner(m);
    std::vector<TLineSpan> spans(1 + rng() % 7);
    uint64_t seen = 0;
    // Stretches taken whole, between batches of lines, must be exactly
    // lines of the index that end in CR LF, back to back.
    auto takeStretch = [&] {
        uint64_t start = 0;
        uint64_t end = 0;
        const uint64_t at = scanner.Position();
        // Now and then the whole rest at once, which is judged 4 KiB at a
        // time where it is long enough.
        const bool whole = rng() % 4 == 0;
        const uint64_t size =
            std::min<uint64_t>(bytes.size() - std::min<uint64_t>(at, bytes.size()),
                               whole ? UINT64_MAX : 64 + rng() % 256);
        const uint64_t n =
            scanner.NextVerbatimIn(bytes.data() + std::min<uint64_t>(at, bytes.size()), size,
                                   whole ? 1 + rng() % 2000 : 1 + rng() % 20, start, end);
        if (n == 0)
            return;
        ref::Require(seen + n <= d.lmaprows && start == LineStart(d, seen),
                     "stretch does not start at the next line");
        for (uint64_t k = 0; k < n; ++k, ++seen) {
            const TLineMap& l = d.linemap[seen];
            const uint64_t lineEnd = LineStart(d, seen) + l.length;
            ref::Require(lineEnd + 2 <= bytes.size() && bytes[lineEnd] == '\r' &&
                             bytes[lineEnd + 1] == '\n',
                         "stretch holds a line that does not end in CR LF");
            ref::Require(k + 1 < n || lineEnd + 2 == end,
                         "stretch ends elsewhere than its last line");
        }
    };
    for (size_t got;;) {
        if (rng() % 2 == 0)
            takeStretch();
        if ((got = scanner.Next(spans.data(), spans.size())) == 0)
            break;
        for (size_t k = 0; k < got; ++k, ++seen) {
            ref::Require(seen < d.lmaprows, "scanner found too many lines");
            ref::Require(spans[k].start == LineStart(d, seen) &&
                             spans[k].length == d.linemap[seen].length,
                         "scanner span differs from the index");
            const size_t end = size_t(spans[k].start) + spans[k].length;
            const bool crlf = m.lmaptype != 1 && end + 1 < bytes.size() + 0 &&
                              want.lines[seen].length >= 0 && bytes[end] == '\r' &&
                              bytes[end + 1] == '\n';
            ref::Require(spans[k].verbatim == crlf, "scanner's CR LF flag");
        }
    }
    ref::Require(seen == d.lmaprows && m.error.empty(), "scanner line count");

    // The parallel scan of duplicate removal, with the file cut into
    // ranges anywhere, must find the same lines and hash their text.
    GrowArray<TDupEntry> entries;
    // Cut anywhere, but into few enough ranges that a run stays quick.
    const uint64_t range = std::max<uint64_t>(1 + rng() % 64, bytes.size() / 64);
    ref::Require(HashLines(m, TKeySpec{}, 1 + rng() % 3, entries, range), "parallel scan faulted");
    ref::Require(entries.size() == d.lmaprows, "parallel scan line count");
    for (uint64_t i = from; i < d.lmaprows; ++i) {
        ref::Require(GetLineBytes(i, d, raw), "read faulted");
        ref::Require(EntryLengthField(entries[i]) == raw.size() &&
                         (raw.empty() || EntryStart(entries[i]) == LineStart(d, i)),
                     "parallel scan's line differs from the index");
        ref::Require(entries[i].hash == HashAnsi(EncodeAnsi(GetLine(i, d))),
                     "parallel scan's hash");
    }
    FreeLineMap(d);
    ref::Require(d.h == -1 && d.map == nullptr && d.view == nullptr, "handles left open");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/tessily-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = tmpl;
    g_file = g_dir + "/list.txt";
    std::atexit(&RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    CheckFile(bytes, 0);
    if (!bytes.empty()) {
        // A first line that ends so that the input starts a little before
        // the 64 KiB edge: the input's lines then cross it.
        size_t lead = kGranularity - 2 - std::min<size_t>(bytes.size() / 2, kGranularity / 2);
        CheckFile(std::string(lead, 'x') + "\r\n" + bytes, 1);
    }
    return 0;
}
