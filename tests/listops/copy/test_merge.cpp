/*
 * Runs the merge worker on files in a temporary folder and checks the bytes of the target, the
 * message or warning, and which files remain. RunMerge starts a new worker for each run and hands
 * back its result, with the tally of lossy lines if asked. Faults are put in through the table of
 * system calls that Sys() gives, inside a block that holds a ScopedSysOverride, so the checks
 * after the block come once that object is gone. Opened() and ShrinkPath() are state shared
 * between cases: the tests that use them set or clear them around each run.
 */
#include "copy/merge.h"
#include "linestore/sysio.h"
#include "runworker.h"
#include "sysfaults.h"
#include "tempdir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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
        // The low byte goes first: U+00EF is written as EF 00. A character above U+FFFF arrives
        // here as two units, so U+1F600 (D83D DE00) becomes 3D D8 00 DE. Appending one char at a
        // time keeps the zero bytes, which appending a C string would not.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// The worker lives only as long as this call, so the lossy tally has to be copied out after the
// run and before the return. A caller that passes no pointer gets the result alone.
WorkerResult RunMerge(const std::vector<std::string>& sources, const std::string& dst,
                      TLossyLines* lossy = nullptr) {
    TWorker<TMergeThread> w;
    w.options.sources = sources;
    w.options.dst = dst;
    WorkerResult r = RunWorker(w);
    if (lossy)
        *lossy = w.Results().lossy;
    return r;
}

// Every path the run opened, in order; creating a file fails with EROFS,
// as in a folder of a read-only file system (root may write anywhere else).
std::vector<std::string>& Opened() {
    // A static list rather than a captured one, because the hooks that fill it are installed as
    // plain function pointers. It outlives a test case, so a test clears it before the run it
    // wants to watch.
    static std::vector<std::string> paths;
    return paths;
}

// Calls ::open itself and not Sys().open: once installed, that pointer leads back here and the
// call would never end.
int RecordingOpen(const char* path, int flags, mode_t mode) {
    Opened().push_back(path);
    return ::open(path, flags, mode);
}

int ReadOnlyFolderOpen(const char* path, int flags, mode_t mode) {
    // The refused path is recorded here because this branch returns before RecordingOpen is
    // reached. Opens that create nothing go on to it, so sources stay readable and an attempt to
    // read one would show in the list.
    if (CreatesFile(flags)) {
        Opened().push_back(path);
        errno = EROFS;
        return -1;
    }
    return RecordingOpen(path, flags, mode);
}

// Compares whole files, so line ends count too: a last line without one gains "\r\n", as "3"
// becomes "3\r\n". A character with no place in the target's code page becomes a single '?', even
// one that takes two UTF-16 units: U+1F600 followed by x gives "?x".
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
        // The names expected in the folder start with the target and gain one per source.
        std::vector<std::string> paths, names{"t"};
        for (size_t i = 0; i < c.sources.size(); ++i) {
            names.push_back("s");
            names.back() += std::to_string(i);
            paths.push_back(dir / names.back());
            WriteFile(paths.back(), c.sources[i]);
        }
        WorkerResult r = RunMerge(paths, dir / "t");
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(dir / "t"), c.out);
        for (size_t i = 0; i < c.sources.size(); ++i)
            EXPECT_EQ(ReadFile(paths[i]), c.sources[i]);
        // "t" was put in first, so the names are sorted before they are compared with the listing,
        // in which s0 comes before t.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(dir.List(), names); // no temporary file left
    }
}

// The target may be read once or several times, and each reading must give the content from before
// the run. With the order t, a, t, a merge that wrote straight into t would lose old1 and old2 or
// read back its own output. The unterminated old2 and b1 also gain their line ends here.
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

// A partly successful merge both fails and writes: two sources are skipped, yet the target is
// replaced by the lines of a and b. The message therefore has to give the reason for each skipped
// source and the count, 2 of 4.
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
    EXPECT_NE(r.message.find(Quoted(dir / "missing.txt") + ": No such file or directory"),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find(Quoted(dir / "sub") + ": Is a directory"), std::string::npos)
        << r.message;
    // The closing quote makes the search match the full name of a, not a longer path that merely
    // begins with it.
    EXPECT_EQ(r.message.find(dir / "a\""), std::string::npos) << r.message;
    // And it says what the target holds.
    EXPECT_NE(r.message.find(Quoted(dir / "t") + " was written with 2 of 4 sources"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b", "sub", "t"}));
}

TEST(Merge, TargetThatCannotBeCreatedStopsTheRunBeforeAnySourceIsRead) {
    struct {
        const char* name;
        const char* dst; // relative to the temp dir
        bool readOnly;
        const char* reason;
    } cases[] = {
        {"folder_missing", "no/t", false, "No such file or directory"},
        {"folder_read_only", "t", true, "Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "a", "1\r\n");
        WriteFile(dir / "t", "earlier");
        // Paths from the case before must not be taken for opens of this run.
        Opened().clear();
        WorkerResult r;
        {
            ScopedSysOverride restore;
            Sys().open = c.readOnly ? &ReadOnlyFolderOpen : &RecordingOpen;
            r = RunMerge({dir / "a", dir / "gone"}, dir / c.dst);
        }
        EXPECT_TRUE(r.failed);
        // Only the target is named: neither source was looked at.
        EXPECT_NE(r.message.find("Cannot create \"" + dir / c.dst + "\": " + c.reason),
                  std::string::npos)
            << r.message;
        EXPECT_EQ(r.message.find("Skipped"), std::string::npos) << r.message;
        // The message alone would not show that a was opened, since reading it succeeds without a
        // word; the recorded paths do.
        for (const std::string& path : Opened()) {
            EXPECT_NE(path, dir / "a");
            EXPECT_NE(path, dir / "gone");
        }
        EXPECT_EQ(ReadFile(dir / "t"), "earlier");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "t"}));
    }
}

TEST(Merge, LinesThatLostCharactersAreCountedFromTheFirst) {
    const std::string utf8Mark = "\xEF\xBB\xBF";
    struct {
        const char* name;
        std::vector<std::string> sources; // written as s0, s1, ...
        std::string out;
        uint64_t lines; // lines with a character that became '?'
        uint64_t first; // 1-based line of the first
        size_t source;  // index of the source it is in
    } cases[] = {
        {"utf8_and_utf16",
         {"a?\r\n", utf8Mark + "ok\r\nhttp://\xE4\xBE\x8B\xE3\x81\x88.jp/\r\n\xC3\xA9\r\n",
          Utf16File(u"\U0001F600\r\n\u00E9\r\n\u0100z")},
         "a?\r\nok\r\nhttp://??.jp/\r\n\xE9\r\n?\r\n\xE9\r\n?z\r\n",
         3,
         2,
         1},
        {"invalid_utf8_byte_on_the_last_line",
         {utf8Mark + "x\r\ny\r\n\xFF"},
         "x\r\ny\r\n?\r\n",
         1,
         3,
         0},
        // Question marks of the text itself and characters 1252 holds.
        {"nothing_lost",
         {"why?\r\n", utf8Mark + "caf\xC3\xA9?\r\n\xE2\x82\xAC", Utf16File(u"\u00FF?")},
         "why?\r\ncaf\xE9?\r\n\x80\r\n\xFF?\r\n",
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.sources.size(); ++i) {
            paths.push_back(dir / "s");
            paths.back() += std::to_string(i);
            WriteFile(paths.back(), c.sources[i]);
        }
        TLossyLines lossy;
        WorkerResult r = RunMerge(paths, dir / "t", &lossy);
        // The run did its job: no failure, the output as it always was.
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(dir / "t"), c.out);
        EXPECT_EQ(lossy.lines, c.lines);
        // With nothing lost there is no first line or source to compare; the zeros in that row
        // only fill the fields.
        if (c.lines == 0) {
            EXPECT_EQ(r.warning, "");
            continue;
        }
        EXPECT_EQ(lossy.firstLine, c.first);
        EXPECT_EQ(lossy.firstSource, paths[c.source]);
        const std::string where =
            "line " + std::to_string(c.first) + " of \"" + paths[c.source] + "\"";
        EXPECT_NE(r.warning.find(where), std::string::npos) << r.warning;
        EXPECT_NE(
            r.warning.find(c.lines == 1 ? "in 1 line" : "in " + std::to_string(c.lines) + " lines"),
            std::string::npos)
            << r.warning;
    }
}

// Where one readable source is enough for the target to be replaced, none at all must leave it
// alone: an earlier target keeps its bytes and a missing one is not created as an empty file.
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
        // The exact listing covers both the target that must not appear and a temporary file left
        // behind.
        EXPECT_EQ(dir.List(),
                  targetExists ? std::vector<std::string>{"t"} : std::vector<std::string>{});
    }
}

// A null install leaves the system calls as they are, and the fault comes from the target path
// itself. The file named differs from the target where the source is at fault: there the message
// must point to a.
TEST(Merge, FaultsFailTheRunAndLeaveNoTemporaryFile) {
    struct {
        const char* name;
        const char* dst; // relative to the temp dir
        void (*install)(SysCalls&);
        const char* named; // the file the message must name
        const char* reason;
    } cases[] = {
        {"target_folder_missing", "no/such/t", nullptr, "no/such/t", "No such file or directory"},
        {"target_is_a_directory", "sub", nullptr, "sub", "Is a directory"},
        {"disk_full", "t", &FullDisk, "t", "No space left on device"},
        {"rename_fails", "t", [](SysCalls& s) { s.renameat = &CrossDeviceRename; }, "t",
         "Invalid cross-device link"},
        // Lines already written must not make a target that looks whole.
        {"source_shrinks_while_read", "t", &ShrinkOnFirstOutput, "a", "the file shrank"},
        {"source_read_fails", "t", &FailingReads, "a", "Input/output error"},
    };
    // More than the output buffer, so the target is flushed mid-source.
    std::string big;
    // The lines take 7 to 12 bytes each, about 2.3 million bytes together.
    for (int i = 0; i < 200000; ++i)
        big += "line" + std::to_string(i) + "\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "a", big);
        ::mkdir((dir / "sub").c_str(), 0755);
        WriteFile(dir / "t", "earlier");
        // Set before the run so that the shrinking fault knows which file to cut, and cleared
        // after it so that no later test finds a path in a folder that is gone.
        ShrinkPath() = dir / "a";
        WorkerResult r;
        {
            ScopedSysOverride restore;
            if (c.install)
                c.install(Sys());
            r = RunMerge({dir / "a"}, dir / c.dst);
        }
        ShrinkPath().clear();
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(Quoted(dir / c.named) + ": " + c.reason), std::string::npos)
            << r.message;
        EXPECT_EQ(ReadFile(dir / "t"), "earlier");
        // The listing would also show a folder "no", had the run made the missing folders of its
        // target.
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "sub", "t"}));
        // One case has sub as its target, so a temporary file could have been left inside it,
        // where the listing above might not show it.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
    }
}

} // namespace
