/*
 * Removes lines with duplicate keys: hashes the source's lines into duplist, sorts those entries
 * by hash, picks the ones to keep and writes them out. Run takes these steps in that order,
 * handing duplist, parts and kept from one to the next, and gives up at the first failure. Execute
 * turns its result into the final status and leaves duplist empty.
 */
#include "remdup.h"

#include "duptest.h"
#include "gather.h"
#include "hashscan.h"
#include "linekeys.h"
#include "linemap.h"
#include "outputfile.h"
#include "textcodec.h"

namespace tessily {

GrowArray<TDupEntry> duplist;

uint32_t HashText(std::u16string_view text) {
    // Starting from 0, empty text hashes to 0 and a single code unit to its own value.
    uint32_t h = 0;
    for (char16_t c : text)
        h = (h * 0x811C9DC5u) ^ c;
    return h;
}

uint32_t HashAnsi(std::string_view ansi) {
    return HashAnsiBytes(ansi.data(), ansi.size());
}

namespace {

template <class C> size_t DomainLengthOf(std::basic_string_view<C> line) {
    const C slash = static_cast<C>('/');
    size_t from = 0;
    for (size_t p = 0; p + 1 < line.size(); ++p) {
        if (line[p] == slash && line[p + 1] == slash) {
            from = p + 2;
            break;
        }
    }
    size_t q = line.find(slash, from);
    return q == std::basic_string_view<C>::npos ? line.size() : q;
}

} // namespace

size_t DomainLength(std::u16string_view line) {
    return DomainLengthOf(line);
}
size_t DomainLength(std::string_view line) {
    return DomainLengthOf(line);
}

std::u16string ExtractDomain(std::u16string_view line) {
    return std::u16string(line.substr(0, DomainLength(line)));
}

const char* StatusText(int32_t status) {
    switch (status) {
    case kStatusReading:
        return "Reading source...";
    case kStatusSorting:
        return "Sorting urls...";
    case kStatusRemoving:
        return "Removing duplicates...";
    case kStatusWriting:
        return "Writing unique urls...";
    case kStatusDone:
        return "Done";
    case kStatusFailed:
        return "Failed";
    default:
        return "";
    }
}

void TRemDupThread::SetStatus() {
    if (onstatus)
        onstatus(status);
}

void TRemDupThread::Report(int32_t code) {
    status = code;
    Synchronize([this] { SetStatus(); });
}

bool TRemDupThread::Run() {
    Report(kStatusReading);
    TLineMapData lm;
    // False with an empty error is no failure here: the run goes on.
    if (!MapLineFile(src, lm) && !lm.error.empty()) {
        Fail(lm.error);
        return false;
    }
    // A target that cannot be created is said before the source is read.
    TOutputFile out;
    if (!out.Open(dst)) {
        Fail(out.error());
        return false;
    }
    // Hashing and removal get the same spec, so that both go by the same key.
    const TKeySpec spec = removeurls ? key : TKeySpec{TKeyKind::kOrigin};
    if (!HashLines(lm, spec, threads, duplist)) {
        Fail(lm.error);
        return false;
    }

    Report(kStatusSorting);
    const THashPartitions parts = SortByHash(duplist.data(), duplist.size(), threads);

    Report(kStatusRemoving);
    TKept kept;
    if (!RemoveDuplicates(lm, spec, duplist.data(), parts, threads, kept)) {
        Fail(lm.error);
        return false;
    }

    Report(kStatusWriting);
    std::string why;
    if (!WriteKept(lm, duplist.data(), parts, kept, threads, out, why)) {
        Fail(why);
        return false;
    }
    // Until this succeeds a target file keeps its old content; an early return above drops the
    // output through out's destructor.
    if (!out.Commit()) {
        Fail(out.error());
        return false;
    }
    FreeLineMap(lm);
    return true;
}

void TRemDupThread::Execute() {
    // Stays false when Run throws, so running out of memory ends in kStatusFailed.
    bool ok = false;
    try {
        ok = Run();
    } catch (const std::bad_alloc&) {
        duplist.clear();
        Fail("Cannot remove duplicates from \"" + src + "\": out of memory");
    }
    duplist.clear();
    Report(ok ? kStatusDone : kStatusFailed);
    SetTerminated();
}

} // namespace tessily
