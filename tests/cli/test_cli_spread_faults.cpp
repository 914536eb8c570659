// The files of a spread run lie in a work folder that other machines write:
// a step takes each one as outside input. A file that is cut short, has a
// byte changed, is longer than written, holds other bytes altogether, is a
// FIFO, a folder or a link, is another step's or another run's, fails the
// step that reads it with one line naming the file; it never crashes the
// step, holds it up, takes it past its memory, or ends in a target other
// than one run's. Steps given other options than their run's maps fail
// alike.
#include "runcli.h"
#include "sanitized.h"
#include "tempdir.h"
#include "urllines.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using tessily::test::Child;
using tessily::test::kSanitized;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::UrlLines;
using tessily::test::WriteFile;

namespace fs = std::filesystem;

namespace {

// URL lines with repeats and keys of every kind, a few lines long beside
// them.
std::string Lines(int n, unsigned seed) {
    std::string s = UrlLines(n, seed, "\r\n");
    for (int i = 0; i < n / 97; ++i)
        s += "https://long.example/" + std::to_string(i) + "/" + std::string(3000, 'x') + "\r\n";
    return s;
}

// A step of the run, with a limit on its data segment (outside the
// sanitizer builds, whose shadow memory the limit would take for the
// step's) and on its time: a step that takes more memory than its cap
// allows, or waits on a file, fails the test instead of passing it.
Child Step(const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
    std::string command = "ulimit -n 64";
    if (!kSanitized)
        command += "; ulimit -d 1048576";
    command += "; exec timeout 60 '" + std::string(TESSILY_CLI_PATH) + "' " + name;
    for (const std::string& a : args)
        command += " '" + a + "'";
    const std::string errPath = dir / ".step-err";
    const int st = std::system((command + " 2>'" + errPath + "' >/dev/null").c_str());
    Child c;
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    c.err = ReadFile(errPath);
    ::unlink(errPath.c_str());
    return c;
}

struct RunSetup {
    const char* name;
    const char* job;
    std::vector<std::string> options; // "@R": the removed lines, "@T": a temporary folder
    bool textInSources;
};

const RunSetup kSetups[] = {
    {"dedup", "dedup", {}, false},
    {"dedup_text_in_sources", "dedup", {"--key=host"}, true},
    {"keep_order", "dedup", {"--keep-order"}, false},
    {"keep_order_text_in_sources", "dedup", {"--keep-order", "--removed=@R"}, true},
    {"removed", "dedup", {"--removed=@R", "--normalize"}, false},
    {"removed_text_in_sources", "dedup", {"--removed=@R"}, true},
    {"count", "count", {"--key=host"}, false},
    {"count_top_in_sources", "count", {"--top=7"}, true},
    {"partitions", "dedup", {"--keep-order", "--memory=16K", "--temp-dir=@T"}, false},
};

// One setup's run: its sources, its options, and the steps that read what
// an earlier step wrote.
class SpreadRun {
public:
    SpreadRun(const TempDir& dir, const RunSetup& s) : dir_(dir), setup_(s) {
        sources_ = {dir / "a", dir / "b"};
        WriteFile(sources_[0], Lines(700, 1));
        WriteFile(sources_[1], Lines(500, 2) + "http://tail.example/");
        ::mkdir((dir / "temp").c_str(), 0700);
        for (std::string o : s.options) {
            for (const auto& [mark, with] :
                 {std::pair{std::string("@R"), dir / "removed"}, {"@T", dir / "temp"}})
                if (const size_t at = o.find(mark); at != std::string::npos)
                    o.replace(at, mark.size(), with);
            options_.push_back(o);
        }
        removed_ = std::find_if(options_.begin(), options_.end(), [](const std::string& o) {
                       return o.rfind("--removed=", 0) == 0;
                   }) != options_.end();
    }

    // The run's options for a step in `work`, with `more` changed.
    std::vector<std::string> Options(const std::string& work,
                                     const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args{std::string("--job=") + setup_.job, "--work=" + work,
                                      "--maps=2", "--pieces=2", "-q"};
        if (setup_.textInSources)
            args.push_back("--text=sources");
        args.insert(args.end(), options_.begin(), options_.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // What one run of the job writes.
    bool Want(std::string& target, std::string& removed) const {
        std::vector<std::string> args{setup_.job, "-q", "-o", dir_ / "want"};
        for (const std::string& o : options_)
            args.push_back(o.rfind("--removed=", 0) == 0 ? "--removed=" + dir_ / "want.rm" : o);
        args.insert(args.end(), sources_.begin(), sources_.end());
        const Child c = RunCli(args, dir_.path());
        target = ReadFile(dir_ / "want");
        removed = removed_ ? ReadFile(dir_ / "want.rm") : std::string();
        return c.status == 0;
    }

    // The steps from `from` to `to` ("map", "reduce", "place", "finish"),
    // stopping at the first that fails; `more`: options changed.
    Child From(const std::string& from, const std::string& work, const std::string& to = "finish",
               const std::vector<std::string>& more = {}) const {
        const char* const steps[] = {"map", "reduce", "place", "finish"};
        bool on = false;
        for (const char* step : steps) {
            on = on || from == step;
            if (!on)
                continue;
            for (int i = 0; i < (std::string(step) == "finish" ? 1 : 2); ++i) {
                std::vector<std::string> args = Options(work, more);
                if (std::string(step) != "finish")
                    args.push_back("--index=" + std::to_string(i));
                if (std::string(step) == "place" || std::string(step) == "finish")
                    args.insert(args.end(), {"-o", dir_ / "got"});
                if (std::string(step) != "reduce" || setup_.textInSources)
                    args.insert(args.end(), sources_.begin(), sources_.end());
                const Child c = Step(dir_, step, args);
                if (c.status != 0)
                    return c;
            }
            if (to == step)
                break;
        }
        return Child{0, "", ""};
    }

    bool Removed() const { return removed_; }

private:
    const TempDir& dir_;
    const RunSetup& setup_;
    std::vector<std::string> sources_, options_;
    bool removed_ = false;
};

void CopyFolder(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

struct Tamper {
    const char* name;
    // Changes the file at `path`; `other` is the same file of a run of
    // other options, `sibling` another step's file of this run.
    std::function<void(const std::string& path, const std::string& other,
                       const std::string& sibling)>
        apply;
};

std::string Flipped(std::string bytes, size_t at) {
    if (!bytes.empty())
        bytes[std::min(at, bytes.size() - 1)] ^= 0x10;
    return bytes;
}

const Tamper kTampers[] = {
    {"cut_to_nothing", [](const std::string& p, auto&, auto&) { fs::resize_file(p, 0); }},
    {"cut_in_half",
     [](const std::string& p, auto&, auto&) { fs::resize_file(p, fs::file_size(p) / 2); }},
    {"cut_by_a_byte",
     [](const std::string& p, auto&, auto&) { fs::resize_file(p, fs::file_size(p) - 1); }},
    {"cut_by_16_bytes",
     [](const std::string& p, auto&, auto&) { fs::resize_file(p, fs::file_size(p) - 16); }},
    {"first_byte_changed",
     [](const std::string& p, auto&, auto&) { WriteFile(p, Flipped(ReadFile(p), 0)); }},
    {"a_middle_byte_changed",
     [](const std::string& p, auto&, auto&) {
         const std::string b = ReadFile(p);
         WriteFile(p, Flipped(b, b.size() / 2));
     }},
    {"a_directory_byte_changed",
     [](const std::string& p, auto&, auto&) {
         const std::string b = ReadFile(p);
         WriteFile(p, Flipped(b, b.size() - 100));
     }},
    {"last_byte_changed",
     [](const std::string& p, auto&, auto&) {
         const std::string b = ReadFile(p);
         WriteFile(p, Flipped(b, b.size() - 1));
     }},
    {"grown_by_a_byte",
     [](const std::string& p, auto&, auto&) { WriteFile(p, ReadFile(p) + "x"); }},
    {"grown_by_4k",
     [](const std::string& p, auto&, auto&) { WriteFile(p, ReadFile(p) + std::string(4096, 0)); }},
    {"random_bytes",
     [](const std::string& p, auto&, auto&) {
         std::mt19937 rng(7);
         std::string b(fs::file_size(p), '\0');
         for (char& c : b)
             c = static_cast<char>(rng());
         WriteFile(p, b);
     }},
    {"a_fifo",
     [](const std::string& p, auto&, auto&) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
     }},
    {"a_folder",
     [](const std::string& p, auto&, auto&) {
         fs::remove(p);
         fs::create_directory(p);
     }},
    {"a_link_to_dev_zero",
     [](const std::string& p, auto&, auto&) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
     }},
    {"a_link_to_its_own_bytes",
     [](const std::string& p, auto&, auto&) {
         fs::rename(p, p + ".moved");
         fs::create_symlink(p + ".moved", p);
     }},
    {"another_steps_file",
     [](const std::string& p, auto&, const std::string& sibling) {
         fs::copy_file(sibling, p, fs::copy_options::overwrite_existing);
     }},
    {"another_runs_file",
     [](const std::string& p, const std::string& other, auto&) {
         fs::copy_file(other, p, fs::copy_options::overwrite_existing);
     }},
};

class SpreadFaults : public testing::TestWithParam<RunSetup> {};

TEST_P(SpreadFaults, EveryTamperedStepFileFailsItsReaderNamingIt) {
    const RunSetup& setup = GetParam();
    TempDir dir;
    SpreadRun run(dir, setup);
    std::string want, wantRemoved;
    ASSERT_TRUE(run.Want(want, wantRemoved));
    // The run's files once its places have run, and the same files of a
    // run of other options.
    const std::string pristine = dir / "pristine", other = dir / "other";
    for (const std::string& w : {pristine, other})
        ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
    for (const auto& [work, more] : {std::pair{pristine, std::vector<std::string>{}},
                                     {other, std::vector<std::string>{"--crlf"}}}) {
        const Child c = run.From("map", work, "place", more);
        ASSERT_EQ(c.status, 0) << c.err;
    }
    // Untouched, the run writes the bytes of one run.
    {
        const std::string work = dir / "untouched";
        CopyFolder(pristine, work);
        const Child c = run.From("finish", work);
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(ReadFile(dir / "got"), want);
        if (run.Removed()) {
            EXPECT_EQ(ReadFile(dir / "removed"), wantRemoved);
        }
    }
    struct File {
        const char* name;
        const char* sibling;
        const char* from; // the first step that reads it
        // The target the places wrote is the target, not a file handed on:
        // the finish checks its kind and size, and reads none of its bytes
        // again (that is what the places saved).
        bool bytesChecked;
    };
    const File files[] = {{"map1", "map0", "reduce", true},
                          {"piece1", "piece0", "place", true},
                          {"place0", "place1", "finish", true},
                          {"target", "place1", "finish", false}};
    int n = 0;
    for (const File& f : files)
        for (const Tamper& t : kTampers) {
            if (!f.bytesChecked && (std::string(t.name).find("byte_changed") != std::string::npos ||
                                    std::string(t.name) == "random_bytes"))
                continue;
            SCOPED_TRACE(std::string(f.name) + " " + t.name);
            const std::string work = dir / "w" + std::to_string(n++);
            CopyFolder(pristine, work);
            const std::string path = work + "/" + f.name;
            t.apply(path, other + "/" + f.name, work + "/" + f.sibling);
            fs::remove(dir / "got");
            const Child c = run.From(f.from, work);
            ASSERT_LT(c.status, 124) << "the step crashed or was held up: " << c.err;
            if (c.status == 0) {
                // Harmless, then: the bytes of one run.
                EXPECT_EQ(ReadFile(dir / "got"), want);
                continue;
            }
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << c.err;
            EXPECT_NE(c.err.find("\"" + path + "\""), std::string::npos) << c.err;
            EXPECT_FALSE(fs::exists(dir / "got"));
        }
}

// Steps given other options than the maps of their run was made with read
// the maps' (or the pieces') files as those of another run.
TEST(SpreadFaults, StepsOfOtherOptionsThanTheirMapsFailNamingAFileOfTheRun) {
    TempDir dir;
    WriteFile(dir / "a", Lines(400, 3));
    const std::vector<std::string> run{"--job=dedup", "--maps=2", "--pieces=4", "-q"};
    const auto args = [&](const std::string& work, std::vector<std::string> more) {
        std::vector<std::string> all = run;
        all.push_back("--work=" + work);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(Step(dir, "map", args(work, {"--index=" + std::to_string(k), dir / "a"})).status,
                  0);
    for (int r = 0; r < 4; ++r)
        ASSERT_EQ(Step(dir, "reduce", args(work, {"--index=" + std::to_string(r)})).status, 0);
    const struct {
        const char* name;
        const char* step;
        std::vector<std::string> more; // later options win
    } cases[] = {
        {"a reduce of one map of two", "reduce", {"--maps=1", "--index=0"}},
        {"a reduce of another key", "reduce", {"--key=host", "--index=1"}},
        {"a reduce of another job", "reduce", {"--job=count", "--index=1"}},
        {"a reduce with the text in the sources",
         "reduce",
         {"--text=sources", "--index=2", dir / "a"}},
        {"a place in the order of the sources",
         "place",
         {"--keep-order", "--index=0", "-o", dir / "got", dir / "a"}},
        {"a place of other line ends",
         "place",
         {"--lf", "--index=0", "-o", dir / "got", dir / "a"}},
        {"a finish of two pieces of four", "finish", {"--pieces=2", "-o", dir / "got", dir / "a"}},
        {"a finish of another job", "finish", {"--job=count", "-o", dir / "got", dir / "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Child r = Step(dir, c.step, args(work, c.more));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("\"" + work + "/"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("belongs to a run of other options"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "got"));
    }
}

// A map writes one file whatever the number of pieces, so a run of the
// most pieces there are needs a few descriptors, not two a piece.
TEST(SpreadFaults, AMapOfEveryPieceThereIsNeedsAFewDescriptors) {
    TempDir dir;
    WriteFile(dir / "a", Lines(300, 4));
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const std::vector<std::string> run{"--job=dedup", "--maps=1", "--pieces=4096", "-q",
                                       "--work=" + work};
    std::vector<std::string> map = run;
    map.insert(map.end(), {"--index=0", dir / "a"});
    // Step() holds every step to 64 descriptors.
    const Child c = Step(dir, "map", map);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(TempDir::ListOf(work), std::vector<std::string>{"map0"});
    for (const char* piece : {"--index=0", "--index=4095"}) {
        std::vector<std::string> reduce = run;
        reduce.push_back(piece);
        const Child r = Step(dir, "reduce", reduce);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, SpreadFaults, testing::ValuesIn(kSetups),
                         [](const testing::TestParamInfo<RunSetup>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
