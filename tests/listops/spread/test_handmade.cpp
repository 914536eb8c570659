// Files of a spread run made by hand, every checksum right and the fields
// wrong: counts past what the file holds, lengths of 2^64 - 1, places past
// the sources, sizes that do not add up, ranges that overlap. The step that
// reads one fails with one line naming it (or, where files disagree with
// each other, the run's work folder); it never reads past what it holds,
// takes memory for a count it was told, or writes a wrong target.
#include "runworker.h"
#include "tempdir.h"

#include "spread/runfiles.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessily;
using tessily::test::ReadFile;
using tessily::test::RunWorker;
using tessily::test::TempDir;
using tessily::test::WorkerResult;
using tessily::test::WriteFile;

namespace {

// Each step gets a worker of its own, so one step passes results to the next only through the
// files under opts.work. That is what lets the test change a file between two steps.
template <class Step> WorkerResult RunStep(const TSpreadOptions& opts, uint32_t index) {
    TWorker<Step> worker;
    worker.options = opts;
    worker.index = index;
    return RunWorker(worker);
}

// Computed afresh from the options and the sources at each call. SectionsOf opens a step's file
// with it and WriteSections stamps the rewritten file with it, so neither opts nor the source
// files may change once the first step has run.
TRunIdentity IdentityOf(const TSpreadOptions& opts) {
    TRunIdentity id{OptionsIdentity(opts), 0};
    std::vector<TSourceStamp> stamps;
    std::string error;
    EXPECT_TRUE(StampSources(opts.sources, stamps, id.sources, error)) << error;
    return id;
}

// Takes a step's file apart into one string per section. A function that returns a value can't use
// ASSERT_TRUE, so a failed read is recorded here and the caller carries on with what was read.
std::vector<std::string> SectionsOf(const TSpreadOptions& opts, TStepKind kind, uint32_t index,
                                    const std::string& path) {
    TStepFileReader in;
    EXPECT_TRUE(in.Open(path, kind, index, IdentityOf(opts))) << in.error();
    std::vector<std::string> out(in.Sections());
    for (size_t s = 0; s < out.size(); ++s)
        EXPECT_TRUE(in.ReadAll(s, 1 << 30, out[s])) << in.error();
    return out;
}

// Puts the sections back through the writer that makes checksums and identity anew, so the reading
// step gets as far as the edited field. A failing ASSERT leaves this function only; the test that
// called it goes on.
void WriteSections(const TSpreadOptions& opts, TStepKind kind, uint32_t index,
                   const std::string& path, const std::vector<std::string>& sections) {
    TOutputFile out;
    ASSERT_TRUE(out.Open(path)) << out.error();
    {
        TStepFileWriter writer(out, kind, index, IdentityOf(opts), sections.size(), 4096);
        for (size_t s = 0; s < sections.size(); ++s)
            ASSERT_TRUE(writer.Append(s, sections[s].data(), sections[s].size()));
        ASSERT_TRUE(writer.Finish()) << writer.error();
    }
    // The block above ends the writer's life first, so nothing of it is left to touch `out` when
    // the file is committed.
    ASSERT_TRUE(out.Commit()) << out.error();
}

// Copied with memcpy because a field in a section may stand at an unaligned offset. Nothing checks
// the range: offset + sizeof(T) must lie within the string.
template <class T> T At(const std::string& s, size_t offset) {
    T v{};
    std::memcpy(&v, s.data() + offset, sizeof v);
    return v;
}
// The type of `v` decides how many bytes are overwritten, which is why the cases write uint64_t{7}
// and not 7: a plain int would change only part of an eight-byte field.
template <class T> void Put(std::string& s, size_t offset, const T& v) {
    std::memcpy(s.data() + offset, &v, sizeof v);
}

// Bits to be combined; 0 means duplicate removal with the text in the parts and no order kept.
enum Flags : unsigned {
    kCount = 1,
    kInSources = 2,
    kKeepOrder = 4,
};

// One file to damage: `kind` and `index` choose it, `flags` the job that produces it.
struct Case {
    const char* name;
    unsigned flags;
    TStepKind kind;
    uint32_t index;
    // What is changed in the file's sections.
    std::function<void(std::vector<std::string>&)> edit;
    // Whether the refusal names the work folder (files that disagree with
    // each other) rather than the file.
    bool namesWork = false;
};

// Adding even 1 to this wraps round to 0, so a check that adds an offset to a size before
// comparing would be fooled. kHuge / 2 and kHuge / 3 are far out of range too, but don't wrap when
// a small size is added.
const uint64_t kHuge = UINT64_MAX;

// The flags also decide what a section holds: kPieceTargetIndex is edited as TBucketRow rows with
// kInSources alone, but as TMapRun with kKeepOrder. An edit must use the type that goes with its
// flags.
const Case kCases[] = {
    {"a map's tail counting 2^64-1 lines", 0, TStepKind::kMap, 1,
     [](auto& s) { Put(s[0], s[0].size() - sizeof(TMapPieceTail), kHuge); }},
    {"a map's tail saying lines end in something else", 0, TStepKind::kMap, 1,
     [](auto& s) { Put(s[1], s[1].size() - 8, uint64_t{7}); }},
    {"a map's line record of 2^64-1 bytes", 0, TStepKind::kMap, 0,
     [](auto& s) { Put(s[0], offsetof(TLineRecord, bytes), kHuge); }},
    {"a map's entry past the end of the sources", kInSources, TStepKind::kMap, 0,
     [](auto& s) { Put(s[0], offsetof(TDupEntry, pos), PackPos(uint64_t{1} << 39, 5)); }},
    {"a map's entry of another piece", kInSources, TStepKind::kMap, 0,
     [](auto& s) { Put(s[0], 0, At<uint32_t>(s[0], 0) ^ 0x80000000u); }},
    {"a map's facts counting 2^64-1 lines", 0, TStepKind::kMap, 0,
     [](auto& s) {
         // Replaces the first line of the text and keeps the rest from its newline on.
         std::string& facts = s.back();
         facts = "lines 18446744073709551615" + facts.substr(facts.find('\n'));
     }},
    {"a map's facts without a source's stamp", 0, TStepKind::kMap, 1,
     [](auto& s) {
         std::string& facts = s.back();
         const size_t at = facts.find("stamp ");
         // Erases the first stamp line with its newline: from 10 to a newline at 30 is 30 + 1 - 10
         // = 21 characters.
         facts.erase(at, facts.find('\n', at) + 1 - at);
     }},
    {"a piece's summary counting 2^64-1 bytes of the target", 0, TStepKind::kPiece, 1,
     [](auto& s) { Put(s[kPieceSummary], offsetof(TPieceSummary, targetBytes), kHuge); }},
    {"a piece's buckets telling fewer bytes than their lines have", kInSources, TStepKind::kPiece,
     0,
     [](auto& s) {
         // Summary and buckets agree with each other, not with the lines:
         // the write would gather the lines into buffers cut too short.
         std::string& rows = s[kPieceTargetIndex];
         uint64_t less = 0;
         for (size_t at = 0; at + sizeof(TBucketRow) <= rows.size(); at += sizeof(TBucketRow)) {
             TBucketRow r = At<TBucketRow>(rows, at);
             // Smaller buckets stay as they are, since taking 8 from 0 would wrap to a huge count
             // and test something else. Buckets of 100, 8 and 50 bytes become 92, 8 and 42, and
             // the summary loses the same 16.
             if (r.bytes > 8) {
                 r.bytes -= 8;
                 less += 8;
             }
             Put(rows, at, r);
         }
         TPieceSummary sum = At<TPieceSummary>(s[kPieceSummary], 0);
         sum.targetBytes -= less;
         Put(s[kPieceSummary], 0, sum);
     }},
    {"a piece's buckets counting more lines than it has", kInSources, TStepKind::kPiece, 1,
     [](auto& s) { Put(s[kPieceTargetIndex], 0, kHuge); }},
    {"a piece's run of a map past its section", kKeepOrder, TStepKind::kPiece, 0,
     [](auto& s) { Put(s[kPieceTargetIndex], offsetof(TMapRun, offset), kHuge / 2); }},
    {"a piece's runs whose sizes do not add up", kKeepOrder | kInSources, TStepKind::kPiece, 1,
     [](auto& s) { Put(s[kPieceTargetIndex], offsetof(TMapRun, bytes), uint64_t{3}); }},
    {"a piece's kept line out of the order of the sources", kKeepOrder | kInSources,
     TStepKind::kPiece, 0,
     [](auto& s) {
         std::string& e = s[kPieceTarget];
         // Exchanges the first two entries. With fewer than two the file would stay valid and the
         // test would fail for want of a refusal.
         if (e.size() >= 2 * sizeof(TDupEntry))
             std::swap_ranges(e.begin(), e.begin() + sizeof(TDupEntry),
                              e.begin() + sizeof(TDupEntry));
     }},
    {"a piece's row index past its rows", kCount, TStepKind::kPiece, 1,
     [](auto& s) { Put(s[kPieceTargetIndex], 0, kHuge / 3); }},
    {"a piece's row of a key of 2^64-1 bytes", kCount, TStepKind::kPiece, 0,
     [](auto& s) { Put(s[kPieceTarget], offsetof(TRowHead, bytes), kHuge); }},
    {"a piece's summary counting lines its maps did not read", 0, TStepKind::kPiece, 1,
     [](auto& s) { Put(s[kPieceSummary], offsetof(TPieceSummary, linesRead), uint64_t{1}); }, true},
    {"a place's range where the place before it did not end", 0, TStepKind::kPlace, 1,
     [](auto& s) { Put(s[0], offsetof(TPlaceSummary, targetOffset), uint64_t{1}); }},
    {"a place's range past the target", kKeepOrder, TStepKind::kPlace, 0,
     [](auto& s) { Put(s[0], offsetof(TPlaceSummary, targetBytes), kHuge); }},
    {"a count's place writing fewer rows than the pieces hold", kCount, TStepKind::kPlace, 1,
     [](auto& s) { Put(s[0], offsetof(TPlaceSummary, rows), uint64_t{0}); }, true},
};

class HandMade : public testing::TestWithParam<Case> {};

// Runs the real steps up to the one that writes the chosen file, edits that file, then runs the
// steps that follow.
TEST_P(HandMade, TheStepThatReadsItFailsNamingIt) {
    const Case& c = GetParam();
    TempDir dir;
    std::string a, b;
    // The first source has 400 distinct lines, as i % 23 and i % 41 repeat together only after
    // 943. The second has just 34, two beginnings times 17 numbers, so there are plenty of
    // repeats.
    for (int i = 0; i < 400; ++i) {
        a += "https://h" + std::to_string(i % 23) + ".example.com/p" + std::to_string(i % 41) +
             "\r\n";
        b += (i % 3 == 0 ? "not a url " : "http://x") + std::to_string(i % 17) + "\r\n";
    }
    WriteFile(dir / "a", a);
    WriteFile(dir / "b", b);
    const std::string work = dir / "work";
    ASSERT_TRUE(std::filesystem::create_directory(work));
    TSpreadOptions opts;
    opts.job = (c.flags & kCount) != 0 ? TSpreadJob::kCount : TSpreadJob::kDedup;
    opts.textInParts = (c.flags & kInSources) == 0;
    opts.keepOrder = (c.flags & kKeepOrder) != 0;
    // Two of each, matching the loops below and the indexes 0 and 1 in the cases.
    opts.maps = 2;
    opts.pieces = 2;
    opts.threads = 2;
    opts.memoryCap = 64 << 20;
    opts.work = work;
    opts.sources = {dir / "a", dir / "b"};
    opts.dst = dir / "got";
    for (uint32_t k = 0; k < 2; ++k) {
        ASSERT_FALSE(RunStep<TMapStep>(opts, k).failed);
    }
    // The kind stands in the loop condition, so for a map's case no piece is made from the
    // undamaged maps.
    for (uint32_t r = 0; c.kind != TStepKind::kMap && r < 2; ++r) {
        ASSERT_FALSE(RunStep<TReduceStep>(opts, r).failed);
    }
    for (uint32_t r = 0; c.kind == TStepKind::kPlace && r < 2; ++r) {
        ASSERT_FALSE(RunStep<TPlaceStep>(opts, r).failed);
    }
    const std::string path = c.kind == TStepKind::kMap     ? MapPath(work, c.index)
                             : c.kind == TStepKind::kPiece ? PiecePath(work, c.index)
                                                           : PlacePath(work, c.index);
    std::vector<std::string> sections = SectionsOf(opts, c.kind, c.index, path);
    c.edit(sections);
    WriteSections(opts, c.kind, c.index, path, sections);
    // The steps after the one that wrote the file, to the first failure.
    WorkerResult result;
    // Steps are 0 reduce, 1 place and 2 finish, the last run once. A piece's case starts at 1:
    // place 0, place 1, finish. Both loops stop at a failure, or the next run would overwrite its
    // result.
    for (int step = c.kind == TStepKind::kMap     ? 0
                    : c.kind == TStepKind::kPiece ? 1
                                                  : 2;
         step < 3 && !result.failed; ++step)
        for (uint32_t i = 0; i < (step == 2 ? 1u : 2u) && !result.failed; ++i)
            result = step == 0   ? RunStep<TReduceStep>(opts, i)
                     : step == 1 ? RunStep<TPlaceStep>(opts, i)
                                 : RunStep<TFinishStep>(opts, 0);
    ASSERT_TRUE(result.failed);
    EXPECT_EQ(result.message.find('\n'), std::string::npos) << result.message;
    // The quotes are part of the search, so a message naming a file inside the work folder doesn't
    // count as naming the folder itself.
    EXPECT_NE(result.message.find("\"" + (c.namesWork ? work : path) + "\""), std::string::npos)
        << result.message;
    EXPECT_FALSE(std::filesystem::exists(dir / "got"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandMade, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Test names allow no spaces or punctuation, so "a map's tail"
                             // becomes a_map_s_tail. Case names must still differ after that, as
                             // names in a suite have to be unique.
                             std::string name;
                             for (const char* p = info.param.name; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
