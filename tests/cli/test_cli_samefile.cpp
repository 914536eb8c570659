// One file under two names. Whether two operands are one file is decided by
// what the names lead to, so every way of spelling a name another operand
// already gives (./t.txt, the absolute path, a symbolic link, a hard link,
// sub/../t.txt) is met the same way: refused where the run would write one
// of its outputs over another or over a source, and run as usual where
// writing over the file is part of what the command does.
#include "clijobs.h"
#include "runcli.h"
#include "tempdir.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using tessily::test::ArgsOf;
using tessily::test::Child;
using tessily::test::CliJob;
using tessily::test::Input;
using tessily::test::JobFiles;
using tessily::test::KeyedJobs;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

const std::string kList = "b\r\na\r\nb\r\nc\r\na\r\n";
const std::string kKept = "b\r\na\r\nc\r\n"; // --keep-order
const std::string kRemoved = "b\r\na\r\n";   // in source order
const std::string kEarlier = "earlier\r\n";

struct Spelling {
    friend void PrintTo(const Spelling& s, std::ostream* os) { *os << s.name; }
    const char* name;
    // Another name, seen from `dir` (the child's working folder), for the
    // file `file` there; a link it needs is made here.
    std::function<std::string(const TempDir& dir, const std::string& file)> other;
    bool needsFile; // a hard link can only be made to a file that exists
};

const Spelling kSpellings[] = {
    {"dot_slash", [](const TempDir&, const std::string& f) { return "./" + f; }, false},
    {"absolute", [](const TempDir& d, const std::string& f) { return d / f; }, false},
    {"symlink",
     [](const TempDir& d, const std::string& f) {
         EXPECT_EQ(::symlink(f.c_str(), (d / ("link-" + f)).c_str()), 0);
         return "link-" + f;
     },
     false},
    {"hard_link",
     [](const TempDir& d, const std::string& f) {
         EXPECT_EQ(::link((d / f).c_str(), (d / ("hard-" + f)).c_str()), 0);
         return "hard-" + f;
     },
     true},
    {"dot_dot",
     [](const TempDir& d, const std::string& f) {
         ::mkdir((d / "sub").c_str(), 0700);
         return "sub/../" + f;
     },
     false},
};

// `name` as the child, working in `dir`, sees it.
std::string At(const TempDir& dir, const std::string& name) {
    return name[0] == '/' ? name : dir / name;
}

Child RunIn(const TempDir& dir, const std::vector<std::string>& args) {
    Input in;
    in.cwd = dir.path();
    return RunCli(args, dir.path(), in);
}

class SameFile : public ::testing::TestWithParam<Spelling> {};

// The removed lines written over the target would leave the target holding
// nothing but them; over a source, the list itself would be gone. The run
// is refused before anything is written: every file stays as it was.
TEST_P(SameFile, RemovedFileThatIsTheTargetOrASourceIsRefused) {
    const Spelling& s = GetParam();
    struct Case {
        const char* name;
        const char* sameAs; // the file that --removed names again
        bool exists;        // whether that file is there before the run
        std::vector<std::string> operands;
        const char* says;
    } cases[] = {
        {"target", "t.txt", true, {"s.txt", "t.txt"}, "the target \"t.txt\""},
        {"new_target", "t.txt", false, {"s.txt", "t.txt"}, "the target \"t.txt\""},
        {"source", "s.txt", true, {"s.txt", "t.txt"}, "the source \"s.txt\""},
        {"keep_order_source", "s.txt", true, {"--keep-order", "s.txt", "t.txt"}, "the source"},
        {"second_list", "u.txt", true, {"-o", "t.txt", "s.txt", "u.txt"}, "the source \"u.txt\""},
        {"target_of_lists", "t.txt", true, {"-o", "t.txt", "s.txt", "u.txt"}, "the target"},
    };
    for (const Case& c : cases) {
        if (s.needsFile && !c.exists)
            continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "s.txt", kList);
        WriteFile(dir / "u.txt", kList);
        if (c.exists && std::string(c.sameAs) == "t.txt")
            WriteFile(dir / "t.txt", kEarlier);
        const std::string removed = s.other(dir, c.sameAs);
        const std::vector<std::string> before = dir.List();
        std::vector<std::string> args{"dedup", "--removed=" + removed};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        const Child r = RunIn(dir, args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Cannot write the removed lines to \"" + removed +
                             "\": it is the same file as " + c.says),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(dir.List(), before); // no target made, no temporary left
        EXPECT_EQ(ReadFile(dir / "s.txt"), kList);
        EXPECT_EQ(ReadFile(dir / "u.txt"), kList);
        if (c.exists && std::string(c.sameAs) == "t.txt") {
            EXPECT_EQ(ReadFile(dir / "t.txt"), kEarlier);
        }
    }
}

// What is allowed on purpose stays allowed under any name: a dedup, a
// subtract or a common whose target is its source rewrites the source, and
// a merge whose target is one
// of its sources has that file's former lines at its place.
TEST_P(SameFile, TargetThatIsASourceIsRewrittenWhole) {
    const Spelling& s = GetParam();
    {
        SCOPED_TRACE("dedup");
        TempDir dir;
        WriteFile(dir / "s.txt", kList);
        const std::string target = s.other(dir, "s.txt");
        const Child r =
            RunIn(dir, {"dedup", "-q", "--keep-order", "--removed=r.txt", "s.txt", target});
        EXPECT_EQ(r.status, 0) << r.err;
        // Through a hard link the name given gets the new file (the other
        // name keeps the old one, as for any replaced target).
        EXPECT_EQ(ReadFile(At(dir, target)), kKept);
        EXPECT_EQ(ReadFile(dir / "r.txt"), kRemoved);
    }
    // subtract and common filter their source as dedup does: the source may
    // be rewritten in place with the lines kept, the removed lines beside it.
    const std::map<std::string, std::pair<std::string, std::string>> filtered{
        {"subtract", {"b\r\nc\r\n", "a\r\nb\r\na\r\n"}},
        {"common", {"a\r\n", "b\r\nb\r\nc\r\na\r\n"}},
    };
    for (const auto& [job, want] : filtered) {
        SCOPED_TRACE(job);
        TempDir dir;
        WriteFile(dir / "s.txt", kList);
        WriteFile(dir / "l.txt", "a\r\n");
        const std::string target = s.other(dir, "s.txt");
        const Child r = RunIn(dir, {job, "-q", "--removed=r.txt", "s.txt", target, "l.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(At(dir, target)), want.first);
        EXPECT_EQ(ReadFile(dir / "r.txt"), want.second);
        EXPECT_EQ(ReadFile(dir / "l.txt"), "a\r\n");
    }
    {
        SCOPED_TRACE("merge");
        TempDir dir;
        WriteFile(dir / "a.txt", "a\r\n");
        WriteFile(dir / "b.txt", "b\r\n");
        const std::string target = s.other(dir, "a.txt");
        const Child r = RunIn(dir, {"merge", "-q", "-o", target, "b.txt", "a.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(At(dir, target)), "b\r\na\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, SameFile, ::testing::ValuesIn(kSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Every keyed job against every file it must not write over ----------

// One file a keyed job writes named again, under another spelling, as one
// it reads or writes besides.
struct Clash {
    std::string name;
    CliJob job;
    bool removed;      // the removed lines clash; else the target does
    std::string again; // the file the writer names again: s.txt, l.txt or t.txt
    std::string what;  // how the refusal calls that file
};

void PrintTo(const Clash& c, std::ostream* os) {
    *os << c.name;
}

// For each keyed job, each way its outputs can meet its files: the removed
// lines over the source, a LIST (or dedup's second source) or the target;
// the target over a LIST; count's rows over one of the lists it counts.
std::vector<Clash> Clashes() {
    std::vector<Clash> rows;
    for (const CliJob& job : KeyedJobs()) {
        const std::string name = job.name;
        const char* second = job.needsList ? "list" : "source";
        if (job.takesRemoved) {
            rows.push_back({name + "_removed_is_source", job, true, "s.txt", "source"});
            rows.push_back({name + "_removed_is_" + (job.needsList ? "list" : "second_source"), job,
                            true, "l.txt", second});
            rows.push_back({name + "_removed_is_target", job, true, "t.txt", "target"});
        }
        if (job.needsList)
            rows.push_back({name + "_target_is_list", job, false, "l.txt", "list"});
        if (!job.takesRemoved && !job.needsList) {
            rows.push_back({name + "_target_is_source", job, false, "s.txt", "source"});
            rows.push_back({name + "_target_is_second_source", job, false, "l.txt", "source"});
        }
    }
    return rows;
}

// Every spelling of a name, and the name itself.
std::vector<Spelling> SpellingsAndTheSameName() {
    std::vector<Spelling> all(std::begin(kSpellings), std::end(kSpellings));
    all.push_back({"same_name", [](const TempDir&, const std::string& f) { return f; }, false});
    return all;
}

// The bytes of every file in `dir` (links followed), by name.
std::map<std::string, std::string> Contents(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.List()) {
        struct stat st;
        if (::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files[name] = ReadFile(dir / name);
    }
    return files;
}

class SameFileOfEveryJob : public ::testing::TestWithParam<std::tuple<Clash, Spelling>> {};

// Refused before anything is written, the refusal naming both files as they
// were given; every file keeps its bytes and nothing new appears. The same
// name given twice for the removed lines and the target is a slip in the
// command line itself, a usage error.
TEST_P(SameFileOfEveryJob, IsRefusedAndEveryFileStaysAsItWas) {
    const auto& [c, s] = GetParam();
    TempDir dir;
    WriteFile(dir / "s.txt", kList);
    WriteFile(dir / "l.txt", "a\r\nc\r\n");
    WriteFile(dir / "t.txt", kEarlier);
    JobFiles f{"s.txt", "t.txt", "l.txt", "", {}};
    const std::string spelled = s.other(dir, c.again);
    if (c.removed)
        f.removed = spelled;
    else
        f.dst = spelled;
    const std::string other = c.again == "t.txt" ? f.dst : c.again;
    const std::map<std::string, std::string> before = Contents(dir);
    const std::vector<std::string> names = dir.List();
    const Child r = RunIn(dir, ArgsOf(c.job, f));
    if (c.removed && spelled == f.dst) {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--removed needs a file other than the target"), std::string::npos)
            << r.err;
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string writer =
            c.removed ? "the removed lines to"
                      : std::string("the ") +
                            (c.job.takesRemoved || c.job.needsList ? "target" : "counts");
        EXPECT_NE(r.err.find("Cannot write " + writer + " \"" + spelled +
                             "\": it is the same file as the " + c.what + " \"" + other + "\""),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.List(), names); // no target made, no temporary left
    EXPECT_EQ(Contents(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Cli, SameFileOfEveryJob,
                         ::testing::Combine(::testing::ValuesIn(Clashes()),
                                            ::testing::ValuesIn(SpellingsAndTheSameName())),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" +
                                    std::get<1>(info.param).name;
                         });

// Standard output that is a file: the removed lines written over that file
// would be replaced under the lines already written to it.
TEST(SameFileOutput, RemovedFileThatStandardOutputWritesIsRefused) {
    TempDir dir;
    WriteFile(dir / "s.txt", kList);
    // RunCli sends standard output to ".stdout" in the folder.
    const Child r = RunIn(dir, {"dedup", "--removed=.stdout", "s.txt", "-"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("it is the same file as the target standard output"), std::string::npos)
        << r.err;
}

// A split part whose name already leads to the source would replace the
// list being split: the run stops before that part, and the source keeps
// every line.
TEST(SameFileSplit, PartThatIsTheSourceIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> make;
        const char* source;   // as given to split
        const char* realFile; // where the list's bytes are
        const char* part;     // the part refused
        const char* written;  // what the failure says was written
    } cases[] = {
        {"part_symlink",
         [](const TempDir& d) {
             WriteFile(d / "s.txt", kList);
             ASSERT_EQ(::symlink("s.txt", (d / "s_split_1.txt").c_str()), 0);
         },
         "s.txt", "s.txt", "s_split_1.txt", "No part was written"},
        {"part_hard_link",
         [](const TempDir& d) {
             WriteFile(d / "s.txt", kList);
             ASSERT_EQ(::link((d / "s.txt").c_str(), (d / "s_split_3.txt").c_str()), 0);
         },
         "s.txt", "s.txt", "s_split_3.txt", "Parts 1 and 2 of \"s.txt\" were written"},
        {"source_symlink_to_a_part_name",
         [](const TempDir& d) {
             WriteFile(d / "s_split_1.txt", kList);
             ASSERT_EQ(::symlink("s_split_1.txt", (d / "s.txt").c_str()), 0);
         },
         "s.txt", "s_split_1.txt", "s_split_1.txt", "No part was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        const Child r = RunIn(dir, {"split", "-l", "2", c.source});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("Cannot write \"") + c.part +
                             "\": it is the same file as the source \"" + c.source + "\""),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.written), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir / c.realFile), kList);
        EXPECT_EQ(ReadFile(dir / c.part), kList);
    }
}

// Names that only look alike are different files: the checks compare what
// the names lead to, not their text.
TEST(SameFileSplit, NamesOfOtherFilesAreNotTakenForTheSource) {
    TempDir dir;
    WriteFile(dir / "s.txt", kList);
    WriteFile(dir / "s_split_1.txt", kEarlier); // an earlier part, a file of its own
    ASSERT_EQ(::symlink("elsewhere.txt", (dir / "s_split_2.txt").c_str()), 0);
    const Child r = RunIn(dir, {"split", "-q", "-l", "3", "./s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "s_split_1.txt"), "b\r\na\r\nb\r\n");
    EXPECT_EQ(ReadFile(dir / "elsewhere.txt"), "c\r\na\r\n"); // written through the link
    EXPECT_EQ(ReadFile(dir / "s.txt"), kList);
}

} // namespace
