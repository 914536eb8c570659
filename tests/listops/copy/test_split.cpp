/*
 * Runs the split worker on files in a new temporary folder for each case, then compares what the
 * folder holds, the bytes of the parts and the message. Only the naming rule is tested without a
 * run. Failures come either from something standing in the way in the folder or from calls
 * replaced through Sys() inside a ScopedSysOverride block. The replaced open shares its budget and
 * its log with the tests through Folder(), which therefore has to be set anew before each run.
 */
#include "copy/split.h"
#include "linestore/sysio.h"
#include "runworker.h"
#include "sysfaults.h"
#include "tempdir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace tessily;
using namespace tessily::test;

namespace {

// Every regular file under the folder, relative to it, sorted; hidden
// (temporary) files included.
std::vector<std::string> FilesIn(const TempDir& dir) {
    std::vector<std::string> names;
    // Folders are walked into but not listed, so the "a.b" folder made for every exact-bytes case,
    // or a directory standing where a part should go, does not show up in the comparison.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file())
            names.push_back(std::filesystem::relative(e.path(), dir.path()).string());
    // The iterator gives entries in no fixed order, and the callers compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// The worker lives only as long as this call, so its record of lossy lines is copied out before
// returning. That happens for a failed run too, which the test of partly written splits depends
// on.
WorkerResult RunSplit(const std::string& src, int32_t lines, TLossyLines* lossy = nullptr) {
    TWorker<TSplitThread> w;
    w.options.src = src;
    w.options.lines = lines;
    WorkerResult r = RunWorker(w);
    if (lossy)
        *lossy = w.Results().lossy;
    return r;
}

// The folder takes this many new files, then refuses with EROFS, as a file
// system that turns read-only (root may write anywhere else). Every path
// the run opened is kept, in order.
struct FolderFault {
    // Refused creations are counted down as well, so the value goes below zero. With 1, the first
    // creation sees 1 and passes, the second sees 0 and is refused, and a third would see -1 and
    // still be refused.
    int creationsLeft = 0;
    std::vector<std::string> opened;
};

// One object for the whole test program, because the replaced open is a plain function that has
// nowhere else to keep state. What one case leaves here stays until the next assignment.
FolderFault& Folder() {
    static FolderFault f;
    return f;
}

int FillingFolderOpen(const char* path, int flags, mode_t mode) {
    // The folder a part goes to is opened (as a path only) through the seam
    // too; only the files are counted.
    if ((flags & O_PATH) != 0)
        return ::open(path, flags, mode);
    // Logged before the refusal below, so the part that was refused is in the list too.
    Folder().opened.push_back(path);
    // The order of the two conditions matters: an open that creates nothing, such as that of the
    // source, must not use up the budget.
    if (CreatesFile(flags) && Folder().creationsLeft-- <= 0) {
        // A failing open reports through errno, and the run's message is expected to carry the
        // text for this value, "Read-only file system".
        errno = EROFS;
        return -1;
    }
    return ::open(path, flags, mode);
}

// The number goes before the last dot that follows the last slash, or at the end if there is none.
// In "/a.b/big" the dot belongs to the folder, so the suffix is simply appended.
TEST(Split, PartNames) {
    struct {
        const char* src;
        uint32_t number;
        const char* part;
    } cases[] = {
        {"/lists/big.txt", 1, "/lists/big_split_1.txt"},
        {"/lists/big", 2, "/lists/big_split_2"},
        {"/a.b/big", 1, "/a.b/big_split_1"},
        {"/a.b/big.tar.gz", 12, "/a.b/big.tar_split_12.gz"},
        {"big.txt", 3, "big_split_3.txt"},
        {"../big", 1, "../big_split_1"},
        // The last "." of the name starts the extension, even at its front.
        {"/lists/.urls", 1, "/lists/_split_1.urls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        EXPECT_EQ(SplitPartName(c.src, c.number), c.part);
    }
}

TEST(Split, PartsWithExactBytes) {
    const std::string five = "1\r\n2\r\n3\r\n4\r\n5\r\n";
    // The last line has no line end here, yet the part that holds it is expected to end in CR LF.
    const std::string three = "a\r\nb\r\nc";
    struct {
        const char* name;
        const char* src; // relative to the temp dir
        // A std::string, as the UTF-16 source contains zero bytes and needs its length given: 2
        // bytes of mark and 7 units of 2 bytes make 16. Its euro sign, AC 20, comes out as the
        // single ANSI byte 80.
        std::string in;
        int32_t lines;
        std::map<std::string, std::string> parts; // every other file the folder ends up with
    } cases[] = {
        {"five_by_two",
         "big.txt",
         five,
         2,
         {{"big_split_1.txt", "1\r\n2\r\n"},
          {"big_split_2.txt", "3\r\n4\r\n"},
          {"big_split_3.txt", "5\r\n"}}},
        // The last part is full: no third, empty one.
        {"four_by_two",
         "big.txt",
         "1\r\n2\r\n3\r\n4",
         2,
         {{"big_split_1.txt", "1\r\n2\r\n"}, {"big_split_2.txt", "3\r\n4\r\n"}}},
        {"zero_lines_one_per_part",
         "big.txt",
         three,
         0,
         {{"big_split_1.txt", "a\r\n"},
          {"big_split_2.txt", "b\r\n"},
          {"big_split_3.txt", "c\r\n"}}},
        {"negative_lines_one_per_part",
         "big.txt",
         three,
         INT32_MIN,
         {{"big_split_1.txt", "a\r\n"},
          {"big_split_2.txt", "b\r\n"},
          {"big_split_3.txt", "c\r\n"}}},
        {"fewer_lines_than_a_part",
         "big.txt",
         three,
         500000,
         {{"big_split_1.txt", "a\r\nb\r\nc\r\n"}}},
        {"no_extension",
         "big",
         five,
         3,
         {{"big_split_1", "1\r\n2\r\n3\r\n"}, {"big_split_2", "4\r\n5\r\n"}}},
        {"dot_in_folder",
         "a.b/big",
         three,
         2,
         {{"a.b/big_split_1", "a\r\nb\r\n"}, {"a.b/big_split_2", "c\r\n"}}},
        {"utf16_to_ansi",
         "u.txt",
         std::string("\xFF\xFE\xE9\x00\r\x00\n\x00\xAC\x20\r\x00\n\x00z\x00", 16),
         2,
         {{"u_split_1.txt", "\xE9\r\n\x80\r\n"}, {"u_split_2.txt", "z\r\n"}}},
        {"utf8_mark_dropped", "u8", "\xEF\xBB\xBF\xC3\xA9", 2, {{"u8_split_1", "\xE9\r\n"}}},
        {"empty_source_no_part", "big.txt", "", 2, {}},
        {"mark_only_source_no_part", "big.txt", "\xFF\xFE", 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::mkdir((dir / "a.b").c_str(), 0755);
        WriteFile(dir / c.src, c.in);
        WorkerResult r = RunSplit(dir / c.src, c.lines);
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(dir / c.src), c.in);
        // Exactly these parts: none missing, no extra or empty one, no
        // temporary file.
        std::vector<std::string> want{c.src};
        for (const auto& [part, bytes] : c.parts) {
            want.push_back(part);
            EXPECT_EQ(ReadFile(dir / part), bytes) << part;
        }
        // The source name was put in front of the parts, while FilesIn returns its names sorted.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(FilesIn(dir), want);
    }
}

TEST(Split, EarlierPartsWithHigherNumbersAreLeftAlone) {
    TempDir dir;
    WriteFile(dir / "big.txt", "1\r\n2\r\n3\r\n");
    for (int n = 1; n <= 4; ++n)
        WriteFile(dir / ("big_split_" + std::to_string(n) + ".txt"), "old" + std::to_string(n));
    // Three lines at two per part make two parts, so numbers 1 and 2 are replaced while 3 and 4
    // are beyond what this run writes.
    WorkerResult r = RunSplit(dir / "big.txt", 2);
    EXPECT_FALSE(r.failed) << r.message;
    EXPECT_EQ(ReadFile(dir / "big_split_1.txt"), "1\r\n2\r\n");
    EXPECT_EQ(ReadFile(dir / "big_split_2.txt"), "3\r\n");
    EXPECT_EQ(ReadFile(dir / "big_split_3.txt"), "old3");
    EXPECT_EQ(ReadFile(dir / "big_split_4.txt"), "old4");
    EXPECT_EQ(dir.List().size(), 5u);
}

TEST(Split, UnreadableSourceFailsAndCreatesNoPart) {
    struct {
        const char* name;
        const char* src;
        const char* reason;
    } cases[] = {
        {"missing", "gone.txt", "No such file or directory"},
        {"directory", "sub.txt", "Is a directory"},
        {"fifo", "pipe.txt", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::mkdir((dir / "sub.txt").c_str(), 0755);
        // Opening a fifo for reading normally waits for a writer, and there is none here, so the
        // run has to refuse it without waiting. Without the ASSERT, a failed mkfifo would turn
        // this case into a second "missing" one.
        ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0644), 0);
        WorkerResult r = RunSplit(dir / c.src, 2);
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(Quoted(dir / c.src) + ": " + c.reason), std::string::npos)
            << r.message;
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"pipe.txt", "sub.txt"}));
        // A part must not end up inside the directory that was given as the source either.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "sub.txt"));
    }
}

TEST(Split, FaultsFailTheRunAndLeaveNoTemporaryFile) {
    struct {
        const char* name;
        const char* folder; // made before the run, in the way of a part
        // Null where the folder in the way is the whole fault and the system calls stay as they
        // are.
        void (*install)(SysCalls&);
        const char* named; // the file the message must name
        const char* reason;
        // Parts finished before the fault stay: when the second part fails, the first is still
        // listed. A directory in the way is missing from the list, since only regular files are
        // taken.
        std::vector<std::string> files; // regular files after the run
    } cases[] = {
        {"first_part_is_a_directory",
         "big_split_1.txt",
         nullptr,
         "big_split_1.txt",
         "Is a directory",
         {"big.txt", "big_split_3.txt"}},
        {"second_part_is_a_directory",
         "big_split_2.txt",
         nullptr,
         "big_split_2.txt",
         "Is a directory",
         {"big.txt", "big_split_1.txt", "big_split_3.txt"}},
        {"disk_full",
         nullptr,
         &FullDisk,
         "big_split_1.txt",
         "No space left on device",
         {"big.txt", "big_split_3.txt"}},
        {"rename_fails",
         nullptr,
         [](SysCalls& s) { s.renameat = &CrossDeviceRename; },
         "big_split_1.txt",
         "Invalid cross-device link",
         {"big.txt", "big_split_3.txt"}},
        {"source_shrinks_while_read",
         nullptr,
         [](SysCalls& s) { s.renameat = &RenameThenShrink; },
         "big.txt",
         "the file shrank",
         {"big.txt", "big_split_1.txt", "big_split_3.txt"}},
        {"source_read_fails",
         nullptr,
         &FailingReads,
         "big.txt",
         "Input/output error",
         {"big.txt", "big_split_3.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "big.txt", "a\r\nb\r\nc\r\n");
        // A part of an earlier split that this run does not get to.
        WriteFile(dir / "big_split_3.txt", "earlier");
        if (c.folder)
            ::mkdir((dir / c.folder).c_str(), 0755);
        // Set before the run and cleared after it, because this path outlives the case and would
        // otherwise carry over into later tests.
        ShrinkPath() = dir / "big.txt";
        WorkerResult r;
        {
            // The block limits the replaced calls to the run itself, so the checks after it work
            // with the real ones. The result is declared outside in order to outlast it.
            ScopedSysOverride restore;
            if (c.install)
                c.install(Sys());
            // One line per part would give three parts, so a run that carried on after the fault
            // would overwrite the earlier big_split_3.txt.
            r = RunSplit(dir / "big.txt", 1);
        }
        ShrinkPath().clear();
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(Quoted(dir / c.named) + ": " + c.reason), std::string::npos)
            << r.message;
        EXPECT_EQ(FilesIn(dir), c.files);
        EXPECT_EQ(ReadFile(dir / "big_split_3.txt"), "earlier");
        // Only some cases get as far as a first part, and in one the name is a directory. Where
        // the file exists it must be whole, not cut short by the later fault.
        if (std::filesystem::is_regular_file(dir / "big_split_1.txt")) {
            EXPECT_EQ(ReadFile(dir / "big_split_1.txt"), "a\r\n");
        }
    }
}

TEST(Split, PartThatCannotBeCreatedStopsTheRunAndTheMessageSaysWhatWasWritten) {
    struct {
        const char* name;
        int creations; // parts the folder takes before it refuses
        // The "@" stands for the source path, which is known only once the temporary folder
        // exists.
        const char* written;
    } cases[] = {
        {"first_part", 0, "No part was written"},
        {"second_part", 1, "Part 1 of \"@\" was written"},
        {"third_part", 2, "Parts 1 and 2 of \"@\" were written"},
        {"fifth_part", 4, "Parts 1 to 4 of \"@\" were written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "big.txt";
        // Six lines at one per part, so even the case that accepts four parts has another one
        // waiting behind the refused fifth.
        WriteFile(src, "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n");
        Folder() = FolderFault{c.creations, {}};
        WorkerResult r;
        {
            ScopedSysOverride restore;
            Sys().open = &FillingFolderOpen;
            r = RunSplit(src, 1);
        }
        const std::string refused = dir / ("big_split_" + std::to_string(c.creations + 1) + ".txt");
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find("\"" + refused + "\": Read-only file system"), std::string::npos)
            << r.message;
        std::string written = c.written;
        // "No part was written" has no "@" and is looked for as it stands.
        if (size_t at = written.find('@'); at != std::string::npos)
            written.replace(at, 1, src);
        EXPECT_NE(r.message.find(written), std::string::npos) << r.message;
        // The source once, then each part up to the refused one: nothing is
        // read for a part that cannot be created.
        ASSERT_EQ(Folder().opened.size(), static_cast<size_t>(c.creations) + 2);
        // With four parts accepted, the log holds six paths: the source, the four parts and the
        // refused fifth.
        EXPECT_EQ(Folder().opened[0], src);
        std::vector<std::string> files{"big.txt"};
        for (int n = 1; n <= c.creations; ++n) {
            const std::string part = "big_split_" + std::to_string(n) + ".txt";
            files.push_back(part);
            // Part n holds the nth letter: for n = 3, 'a' + 3 - 1 is 'c'.
            EXPECT_EQ(ReadFile(dir / part),
                      std::string(1, static_cast<char>('a' + n - 1)) + "\r\n");
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(FilesIn(dir), files);
    }
}

TEST(Split, LinesThatLostCharactersAreCountedInTheWrittenPartsOnly) {
    // UTF-8: "x", "例え", "é", "😀"; the second and fourth lose characters.
    const std::string src8 =
        "\xEF\xBB\xBFx\r\n\xE4\xBE\x8B\xE3\x81\x88\r\n\xC3\xA9\r\n\xF0\x9F\x98\x80";
    struct {
        const char* name;
        // Four lines at two per part make two parts, so 100 is a budget that does not run out.
        int creations; // parts the folder takes
        bool failed;
        uint64_t lines;
    } cases[] = {
        {"every_part_written", 100, false, 2},
        {"only_the_first_part", 1, true, 1},
        {"no_part", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "u.txt";
        WriteFile(src, src8);
        Folder() = FolderFault{c.creations, {}};
        TLossyLines lossy;
        WorkerResult r;
        {
            ScopedSysOverride restore;
            Sys().open = &FillingFolderOpen;
            r = RunSplit(src, 2, &lossy);
        }
        EXPECT_EQ(r.failed, c.failed) << r.message;
        EXPECT_EQ(lossy.lines, c.lines);
        // With no part written, nothing was lost in any output: there must be no warning, and the
        // checks of the first lossy line do not apply.
        if (c.lines == 0) {
            EXPECT_EQ(r.warning, "");
            continue;
        }
        EXPECT_EQ(lossy.firstLine, 2u);
        EXPECT_EQ(lossy.firstSource, src);
        EXPECT_NE(r.warning.find("line 2 of \"" + src + "\""), std::string::npos) << r.warning;
        // Each of the two characters that the code page lacks becomes its own question mark.
        EXPECT_EQ(ReadFile(dir / "u_split_1.txt"), "x\r\n??\r\n");
        if (!c.failed) {
            // The emoji takes four bytes in UTF-8 and would be two units in UTF-16, but it must
            // give a single question mark.
            EXPECT_EQ(ReadFile(dir / "u_split_2.txt"), "\xE9\r\n?\r\n");
        }
    }
}

} // namespace
