/*
 * Runs TMergeThread on files in a fresh temporary directory, then checks the target's exact bytes,
 * the error message and which names the directory holds. RunMerge passes the sources through the
 * global mergelist and the target through the worker's dst, and returns the WorkerResult that the
 * tests read. Listings are compared with the full set of expected names, so a stray temporary file
 * fails a test. The fault cases swap entries of the system-call table for the length of one run.
 */
#include "merge.h"
#include "runworker.h"
#include "sysfaults.h"
#include "sysio.h"
#include "tempdir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessily;
using namespace tessily::test;

namespace {

// A UTF-16 LE file: its byte-order mark, then the text.
std::string Utf16File(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        // Low byte first: U+00EF becomes EF 00. A character beyond U+FFFF arrives as two
        // surrogates, so U+1F600 (D83D DE00) becomes 3D D8 00 DE.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// mergelist is shared by the whole process, so it must be filled before the run and is emptied
// afterwards, lest a later merge start with these paths. Two calls must not overlap.
WorkerResult RunMerge(const std::vector<std::string>& sources, const std::string& dst) {
    mergelist = sources;
    TWorker<TMergeThread> w;
    w.dst = dst;
    WorkerResult r = RunWorker(w);
    mergelist.clear();
    return r;
}

// In the mixed case the euro sign becomes byte 80, U+4E2D has no ANSI byte and becomes "?", and
// the surrogate pair of U+1F600 gives one "?", not two. The literal after the UTF-8 mark is split
// because a hex escape would otherwise swallow the letters "caf" as further digits.
TEST(Merge, ExactOutputBytes) {
    struct {
        const char* name;
        std::vector<std::string> sources; // written as s0, s1, ... and merged in that order
        std::string out;
    } cases[] = {
        {"last_line_unterminated", {"1\r\n2\r\n", "3"}, "1\r\n2\r\n3\r\n"},
        // Each source is decoded by its own mark; the target has none.
        {"utf8_and_utf16_into_ansi",
         {"\xEF\xBB\xBF"
          "caf\xC3\xA9\r\n\xE2\x82\xAC\xE4\xB8\xAD",
          Utf16File(u"na\u00EFve\r\n\U0001F600x"), "plain\r\n"},
         "caf\xE9\r\n\x80?\r\nna\xEFve\r\n?x\r\nplain\r\n"},
        {"duplicates_stay", {"a\r\na\r\n", "a\r\n"}, "a\r\na\r\na\r\n"},
        {"empty_lines_and_ansi_bytes_unchanged",
         {"\x81\x8D\xFF\r\n\r\nz\r\n"},
         "\x81\x8D\xFF\r\n\r\nz\r\n"},
        // Empty files are no fault; they add nothing.
        {"empty_and_mark_only_sources", {"", "\xEF\xBB\xBF", "\xFF\xFE", "q"}, "q\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The target is listed from the start, since it must exist after the run even if most
        // sources are empty.
        std::vector<std::string> paths, names{"t"};
        for (size_t i = 0; i < c.sources.size(); ++i) {
            names.push_back("s" + std::to_string(i));
            paths.push_back(dir / names.back());
            WriteFile(paths.back(), c.sources[i]);
        }
        WorkerResult r = RunMerge(paths, dir / "t");
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(dir / "t"), c.out);
        for (size_t i = 0; i < c.sources.size(); ++i)
            EXPECT_EQ(ReadFile(paths[i]), c.sources[i]);
        // The vectors are compared element by element: {t, s0, s1} has to become {s0, s1, t} to
        // match the listing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(dir.List(), names); // no temporary file left
    }
}

// The sources must be read to the end before the target is replaced; truncating "t" on opening
// would lose old1 and old2. In the second case "t" is read twice, and both reads must give the
// former two lines, not what the merge has produced so far.
TEST(Merge, TargetAmongItsSourcesKeepsItsFormerContentInPlace) {
    struct {
        const char* name;
        std::vector<std::string> order;
        std::string out;
    } cases[] = {
        {"in_the_middle", {"a", "t", "b"}, "a1\r\nold1\r\nold2\r\nb1\r\n"},
        {"first_and_last", {"t", "a", "t"}, "old1\r\nold2\r\na1\r\nold1\r\nold2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "a", "a1\r\n");
        WriteFile(dir / "b", "b1");
        WriteFile(dir / "t", "old1\r\nold2");
        std::vector<std::string> paths;
        for (const auto& n : c.order)
            paths.push_back(dir / n);
        WorkerResult r = RunMerge(paths, dir / "t");
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(dir / "t"), c.out);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b", "t"}));
    }
}

// A partly failed merge still replaces the target: "earlier" gives way to the lines of "a" and
// "b", while the run reports failure and names both bad sources.
TEST(Merge, UnreadableSourcesAreSkippedAndNamed) {
    TempDir dir;
    WriteFile(dir / "a", "1\r\n");
    WriteFile(dir / "b", "2");
    ::mkdir((dir / "sub").c_str(), 0755);
    WriteFile(dir / "t", "earlier");
    WorkerResult r = RunMerge({dir / "a", dir / "missing.txt", dir / "sub", dir / "b"}, dir / "t");
    EXPECT_TRUE(r.failed);
    // The others are merged all the same.
    EXPECT_EQ(ReadFile(dir / "t"), "1\r\n2\r\n");
    // The / joins the path before + adds the quotes, so this looks for the whole quoted path
    // followed by the system's reason.
    EXPECT_NE(r.message.find("\"" + dir / "missing.txt" + "\": No such file or directory"),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("\"" + dir / "sub" + "\": Is a directory"), std::string::npos)
        << r.message;
    // The closing quote ends the path, so only a mention of "a" itself would match, not a longer
    // name that begins with it.
    EXPECT_EQ(r.message.find(dir / "a\""), std::string::npos) << r.message;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b", "sub", "t"}));
}

// Unlike a partly failed merge, one without a single readable source must neither replace an
// existing target nor create a new one.
TEST(Merge, NoReadableSourceLeavesTargetAsItWas) {
    for (bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "earlier_target" : "no_target");
        TempDir dir;
        if (targetExists)
            WriteFile(dir / "t", "earlier\r\n");
        WorkerResult r = RunMerge({dir / "gone1", dir / "gone2"}, dir / "t");
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find("gone1"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("gone2"), std::string::npos) << r.message;
        if (targetExists) {
            EXPECT_EQ(ReadFile(dir / "t"), "earlier\r\n");
        }
        EXPECT_EQ(dir.List(),
                  targetExists ? std::vector<std::string>{"t"} : std::vector<std::string>{});
    }
}

TEST(Merge, FaultsFailTheRunAndLeaveNoTemporaryFile) {
    struct {
        const char* name;
        const char* dst; // relative to the temp dir
        // Null where the path alone causes the fault. The lambdas capture nothing, which lets them
        // convert to plain function pointers.
        void (*install)(SysCalls&);
        const char* named; // the file the message must name
        const char* reason;
    } cases[] = {
        {"target_folder_missing", "no/such/t", nullptr, "no/such/t", "No such file or directory"},
        {"target_is_a_directory", "sub", nullptr, "sub", "Is a directory"},
        {"disk_full", "t", [](SysCalls& s) { s.write = &FullDiskWrite; }, "t",
         "No space left on device"},
        {"rename_fails", "t", [](SysCalls& s) { s.rename = &CrossDeviceRename; }, "t",
         "Invalid cross-device link"},
        // Lines already written must not make a target that looks whole.
        {"source_shrinks_while_read", "t", [](SysCalls& s) { s.write = &ShrinkThenWrite; }, "a",
         "the file shrank"},
    };
    // More than the output buffer, so the target is flushed mid-source.
    std::string big;
    // Each line takes 6 bytes plus its digits, which makes 2,288,890 bytes in all.
    for (int i = 0; i < 200000; ++i)
        big += "line" + std::to_string(i) + "\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "a", big);
        ::mkdir((dir / "sub").c_str(), 0755);
        WriteFile(dir / "t", "earlier");
        // A replacement for write has the system call's own signature and no room for a path, so
        // the file to shrink is handed over through this shared value.
        ShrinkPath() = dir / "a";
        WorkerResult r;
        {
            // Must be constructed before anything is installed, and its scope must close before
            // the checks, so that the files are read back with the real calls.
            ScopedSysOverride restore;
            if (c.install)
                c.install(Sys());
            r = RunMerge({dir / "a"}, dir / c.dst);
        }
        ShrinkPath().clear();
        EXPECT_TRUE(r.failed);
        // The named file is the target, except when the source shrinks: then the message must
        // blame "a".
        EXPECT_NE(r.message.find("\"" + dir / c.named + "\": " + c.reason), std::string::npos)
            << r.message;
        // "t" must keep its content in each case, including those whose target is another path.
        EXPECT_EQ(ReadFile(dir / "t"), "earlier");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "sub", "t"}));
        // With "sub" as the target, a temporary file could have been left inside it, where the
        // listing above would not name it.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
    }
}

} // namespace
