// The plan of a spread run (`tessily-cli plan`): it refuses what one run of
// the job refuses, in that run's words and with its exit status; it sizes
// the run by one rule; it names streams without reading them; and the
// steps report what they did as JSON.
#include "runcli.h"
#include "tempdir.h"

#include "json.h"
#include "plan.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

using tessily::cli::ShapeRun;
using tessily::cli::TClusterShape;
using tessily::cli::TJsonWriter;
using tessily::cli::TRunAsked;
using tessily::cli::TRunShape;
using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::Input;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

// The one being shifted is already 64 bits wide, so sizes in the shape cases such as 100 * kGiB
// (107374182400) do not overflow a 32-bit int.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The host repeats after 7 lines and the path after 11, so a whole line first comes again after
// 77: Lines(50) holds no duplicate, while Lines(100) repeats its first 23. A line is 21 bytes
// long, or 22 when the path is 10.
std::string Lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "http://h" + std::to_string(i % 7) + ".example/" + std::to_string(i % 11) + "\r\n";
    return s;
}

// A number the plan printed under `key`.
uint64_t Field(const std::string& json, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":([0-9]+)")))
        return UINT64_MAX;
    return std::stoull(m[1]);
}

} // namespace

TEST(Plan, RefusesWhatTheJobRefusesInItsWords) {
    TempDir dir;
    // Neither dst nor missing is created here: missing serves both as a source that is not there
    // and as a folder that is not there.
    const std::string a = dir / "a", dst = dir / "dst", missing = dir / "missing";
    WriteFile(a, Lines(50));
    struct Case {
        const char* name;
        std::vector<std::string> job; // the job's command line; the plan's is "plan" before it
    } cases[] = {
        {"unknown key", {"dedup", "--key=foo", a, dst}},
        {"option of the other job", {"count", "--keep-order", a}},
        {"line key only", {"dedup", "--key=host", "--normalize", a, dst}},
        {"bad size", {"count", "--memory=0", a}},
        {"removed is the target", {"dedup", "--removed=" + dst, a, dst}},
        {"removed is a source", {"dedup", "--removed=" + a, "-o", dst, a, a}},
        {"source missing", {"dedup", "-o", dst, a, missing}},
        {"source is a folder", {"count", dir.path()}},
        {"target in a missing folder", {"dedup", a, missing + "/t"}},
        {"removed in a missing folder", {"dedup", "--removed=" + missing + "/r", a, dst}},
        {"counts over a source", {"count", "-o", a, a}},
        {"empty name", {"count", "-o", "", a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Child job = RunCli(c.job, dir.path());
        std::vector<std::string> plan{"plan"};
        plan.insert(plan.end(), c.job.begin(), c.job.end());
        const Child planned = RunCli(plan, dir.path());
        // Without this check, a case that both commands accept would pass the comparisons below,
        // since two successes agree as well.
        EXPECT_NE(job.status, 0);
        EXPECT_EQ(planned.status, job.status);
        EXPECT_EQ(planned.err, job.err);
        EXPECT_EQ(planned.out, "");
        // The cases share one folder, so this also catches a target left by the job's own run, not
        // just one made by the plan.
        EXPECT_FALSE(Exists(dst));
    }
}

TEST(Plan, UsageOfItsOwn) {
    TempDir dir;
    const std::string a = dir / "a";
    WriteFile(a, Lines(5));
    // The second row shows how words are consumed: --key takes "host" as its value and "--" ends
    // the options, so "-o" is read as the job's name and refused as one.
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"plan"}, "no job given: dedup or count"},
        {{"plan", "-q", "--key", "host", "--", "-o"}, "unknown job '-o' (dedup or count)"},
        {{"plan", "--frob", "count", a}, "unknown option '--frob' for count"},
        {{"plan", "merge", a}, "unknown job 'merge' (dedup or count)"},
        {{"plan", "dedup", a}, "dedup needs its sources and a target"},
        {{"plan", "dedup", "--local=2", "--workers=3", a, "t"},
         "--local and --workers exclude each other"},
        {{"plan", "dedup", "--worker-memory=1G", a, "t"},
         "--worker-memory goes with --workers only"},
        {{"plan", "dedup", "--removed=/dev/stdout", "-o", "-", a},
         "--removed and the target cannot both be standard output"},
        {{"plan", "count", "--pieces=6", a},
         "option --pieces needs a power of two from 1 to 4096, not '6'"},
        {{"plan", "count", "--index=1", a}, "unknown option '--index=1' for count"},
        {{"plan", "count", "--work=" + dir.path(), "-"},
         "the steps read their sources by name on any machine, so '-' must be copied to a file in "
         "the work folder first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Child r = RunCli(c.args, dir.path());
        EXPECT_EQ(r.status, 2);
        // The whole of standard error is compared, so a second message or a missing help hint
        // fails the case too.
        EXPECT_EQ(r.err, std::string("tessily-cli: ") + c.error +
                             "\nTry 'tessily-cli --help' for more information.\n");
    }
}

TEST(Plan, FindsTheJobAmongTheOptions) {
    TempDir dir;
    WriteFile(dir / "a", Lines(20));
    // The operands are bare names, so the child has to work in the temp folder to find "a".
    const Input in{.kind = Input::None, .bytes = "", .tmpdir = "", .cwd = dir.path()};
    const Child first = RunCli({"plan", "dedup", "-q", "--key=host", "a", "t"}, dir.path(), in);
    ASSERT_EQ(first.status, 0) << first.err;
    // The same request in three other orders. In "-qo t" the bundled o takes the next word as the
    // target, which leaves "a" as the only operand after the job; the last row puts "--" before
    // the job's name itself.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plan", "-q", "--key", "host", "dedup", "a", "t"},
          std::vector<std::string>{"plan", "-qo", "t", "--key", "host", "dedup", "a"},
          std::vector<std::string>{"plan", "--key=host", "-q", "--", "dedup", "a", "t"}}) {
        SCOPED_TRACE(args[1]);
        const Child r = RunCli(args, dir.path(), in);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, first.out);
    }
}

TEST(Plan, ShapeOfTheRun) {
    // The initializers are positional, so reordering the fields of these structs changes what the
    // rows mean. Both 100 GiB rows that leave the maps open expect 50, with 8 workers or with 1,
    // so there the count follows the bytes. In the row with the most pieces, 100 GiB over 4096 is
    // still 25 MiB a piece, far more than the 2 MiB of memory: the upper limit on pieces wins.
    struct Case {
        const char* name;
        TRunAsked asked;
        TClusterShape cluster;
        TRunShape want;
    } cases[] = {
        // a local cluster: the memory of the machine, the cores shared out
        {"local, small", {30 * kMiB}, {2, 0, 0}, {2, 1, true, 7, 15}},
        {"local, no bytes", {0}, {4, 0, 0}, {1, 1, true, 15, 15}},
        {"local under a cap", {64 * kMiB, 16 * kMiB}, {2, 0, 0}, {2, 16, true, 7, 7}},
        {"local with --threads", {64 * kMiB, 0, true}, {2, 0, 0}, {2, 2, false, 0, 0}},
        // a cluster elsewhere: every task busy, no piece past half a task's memory
        {"workers, small", {30 * kMiB}, {0, 4, 64 * kMiB}, {4, 4, false, 0, 0}},
        {"workers, large", {100 * kGiB}, {0, 8, kGiB}, {50, 512, false, 0, 0}},
        {"workers under a cap", {64 * kMiB, 16 * kMiB}, {0, 2, 8 * kGiB}, {2, 16, false, 0, 0}},
        {"workers, the most pieces", {100 * kGiB}, {0, 1, 2 * kMiB}, {50, 4096, false, 0, 0}},
        {"maps and pieces given", {100 * kGiB, 0, false, 3, 8}, {0, 8, kGiB}, {3, 8, false, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Memory and cores are passed in, so the results do not depend on the machine running the
        // test. With 15 cores, two maps side by side get 15 / 2 = 7 threads each, and a single
        // piece gets all 15; 16 pieces reduced two at a time get 7 again.
        const TRunShape got = ShapeRun(c.asked, c.cluster, 16 * kGiB, 15);
        EXPECT_EQ(got.maps, c.want.maps);
        EXPECT_EQ(got.pieces, c.want.pieces);
        EXPECT_EQ(got.oneMachine, c.want.oneMachine);
        // Rows that expect oneMachine to be false expect 0 for both thread counts, and that
        // includes the local row where --threads was given.
        EXPECT_EQ(got.mapThreads, c.want.mapThreads);
        EXPECT_EQ(got.reduceThreads, c.want.reduceThreads);
    }
}

TEST(Plan, PrintsTheRunAndItsSteps) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b", work = dir / "work";
    // 3000 lines make 63272 bytes and the 10 lines of b another 210, together 63482, just under 64
    // KiB. Making these files larger may change the maps and pieces expected below.
    WriteFile(a, Lines(3000));
    WriteFile(b, Lines(10));
    ::mkdir(work.c_str(), 0700);
    // Sources, target and --temp-dir are given relative to the child's folder; the checks below
    // expect them back as whole paths, since a step may start in another folder.
    const Child r =
        RunCli({"plan", "dedup", "--key=host", "--temp-dir=tmp", "--removed=-", "--workers=3",
                "--worker-memory=64M", "--work=" + work, "a", "b", "out"},
               dir.path(),
               {.kind = tessily::test::Input::None, .bytes = "", .tmpdir = "", .cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Field(r.out, "maps"), 1u); // 64 KiB is no work to share out
    EXPECT_EQ(Field(r.out, "pieces"), 1u);
    EXPECT_NE(r.out.find("\"text\":\"parts\""), std::string::npos);
    // The name stays as typed while the path is made whole. The search stops at "arg", so that
    // value is left unchecked.
    EXPECT_NE(r.out.find("{\"name\":\"a\",\"path\":\"" + a + "\",\"bytes\":" +
                         std::to_string(ReadFile(a).size()) + ",\"stream\":false,\"arg\":"),
              std::string::npos);
    // In these expressions / binds tighter than +, so dir / "out" is joined into a path before the
    // text around it is added.
    EXPECT_NE(r.out.find("\"target\":{\"name\":\"out\",\"path\":\"" + dir / "out" +
                         "\",\"standard_output\":false}"),
              std::string::npos);
    // A step's standard output carries its report, so removed lines meant for standard output get
    // a file in the work folder, and the flag records where they were asked to go.
    EXPECT_NE(r.out.find("\"removed\":{\"name\":\"-\",\"path\":\"" + work +
                         "/removed\",\"standard_output\":true}"),
              std::string::npos);
    // Every step: the run's shape, the job's options as given with whole
    // paths, its report on standard output, the removed lines in the work
    // folder; the finish writes the target, and the reduces read parts.
    const std::string common = "\"--job=dedup\",\"--work=" + work +
                               "\",\"--maps=1\",\"--pieces=1\",\"--text=parts\",\"-q\","
                               "\"--report=-\",\"--key=host\",\"--temp-dir=" +
                               dir / "tmp" + "\",\"--removed=" + work + "/removed\"";
    EXPECT_NE(r.out.find("\"map\":[" + common + ",\"--\",\"" + a + "\",\"" + b + "\"]"),
              std::string::npos)
        << r.out;
    // The bracket right after the common options pins that a reduce is given neither sources nor a
    // target. No --index is listed either, so one list can serve any piece.
    EXPECT_NE(r.out.find("\"reduce\":[" + common + "]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"finish\":[" + common + ",\"-o\",\"" + dir / "out" + "\",\"--\",\"" + a +
                         "\",\"" + b + "\"]"),
              std::string::npos)
        << r.out;
    // No step of a run left behind by a plan.
    EXPECT_EQ(tessily::test::TempDir::ListOf(work), std::vector<std::string>{});
    EXPECT_FALSE(Exists(dir / "out"));
}

TEST(Plan, NamesStreamsWithoutReadingThem) {
    TempDir dir;
    const std::string fifo = dir / "fifo", odd = dir / "odd\xff.txt";
    // Nothing ever writes to this FIFO, so a plan that opened it for reading in the usual blocking
    // way would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(odd, Lines(4));
    const Child r = RunCli({"plan", "count", "-", fifo, odd}, dir.path(),
                           {.kind = tessily::test::Input::Pipe, .bytes = Lines(100), .tmpdir = ""});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pipe does hold 100 lines, yet the size is given as 0: a stream's length is not known
    // without reading it.
    EXPECT_NE(r.out.find("{\"name\":\"-\",\"path\":\"-\",\"bytes\":0,\"stream\":true,\"arg\":"),
              std::string::npos);
    EXPECT_NE(r.out.find("{\"name\":\"" + fifo + "\",\"path\":\"" + fifo +
                         "\",\"bytes\":0,\"stream\":true,\"arg\":"),
              std::string::npos);
    // A name that is no UTF-8, as Python reads file names.
    EXPECT_NE(r.out.find("odd\\udcff.txt"), std::string::npos) << r.out;
    // The run planned again once its streams are files: the target after -o.
    EXPECT_NE(r.out.find("\"argv\":[\"count\",\"-o\",\"-\",\"--\",\"-\",\"" + fifo + "\","),
              std::string::npos)
        << r.out;
}

TEST(Json, WritesBytesAsPythonReadsThem) {
    // The string mixes what must be escaped with what must pass through: a quote, a backslash, two
    // control characters, two well-formed UTF-8 characters, a byte that is never valid, and a lead
    // byte cut off by the end of the string. The number is 2^64 - 1, which a signed or
    // floating-point path would spoil.
    TJsonWriter j;
    j.BeginObject()
        .Key("s")
        .String("a\"b\\c\n\x01 \xc3\xa9 \xe2\x82\xac \xff\xc3")
        .Key("n")
        .Number(18446744073709551615u)
        .Key("l")
        .Strings({"x", ""})
        .Key("e")
        .BeginArray()
        .EndArray()
        .Key("o")
        .BeginObject()
        .Key("t")
        .Bool(true)
        .Key("z")
        .Null()
        .EndObject()
        .EndObject();
    // The calls above never ask for a comma, so the writer has to place them itself, also after a
    // nested array or object closes.
    EXPECT_EQ(j.Text(), "{\"s\":\"a\\\"b\\\\c\\u000a\\u0001 \xc3\xa9 \xe2\x82\xac \\udcff\\udcc3\","
                        "\"n\":18446744073709551615,\"l\":[\"x\",\"\"],\"e\":[],"
                        "\"o\":{\"t\":true,\"z\":null}}");
}

TEST(StepReport, SaysWhatTheStepDid) {
    TempDir dir;
    const std::string src = dir / "src", work = dir / "work";
    WriteFile(src, "http://a/\r\nhttp://b/\r\nhttp://a/\r\n");
    ::mkdir(work.c_str(), 0700);
    const std::vector<std::string> run{"--job=dedup", "--work=" + work, "--maps=1", "--pieces=1",
                                       "-q",          "--report=-"};
    // The shared options go in after the step's name, so args must hold at least that name.
    const auto step = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, run.begin(), run.end());
        return RunCli(args, dir.path());
    };
    // Finishing before any map has run must fail with a report all the same, and must leave the
    // work folder usable: the steps below continue in it in the order map, reduce, place, finish.
    Child c = step({"finish", "-o", dir / "dst", src});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out.rfind("{\"step\":\"finish\",\"index\":null,\"ok\":false,\"error\":\"Cannot "
                          "finish the run: map 0 has not finished",
                          0),
              0u)
        << c.out;
    EXPECT_NE(c.out.find("\"stopped\":false}\n"), std::string::npos) << c.out;
    c = step({"map", "--index=0", src});
    ASSERT_EQ(c.status, 0) << c.err;
    // No lines count as written yet, as a map fills pieces and not the target; the finish below
    // reports them.
    EXPECT_EQ(c.out, "{\"step\":\"map\",\"index\":0,\"ok\":true,\"lines_read\":3,\"lines_written\":"
                     "0,\"keys\":0,\"summary\":\"map 0: 3 lines read into 1 piece\",\"note\":\"\","
                     "\"warnings\":[]}\n");
    ASSERT_EQ(step({"reduce", "--index=0"}).status, 0);
    c = step({"place", "--index=0", "-o", dir / "dst", src});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "{\"step\":\"place\",\"index\":0,\"ok\":true,\"lines_read\":0,"
                     "\"lines_written\":0,\"keys\":0,\"summary\":\"piece 0 placed\",\"note\":"
                     "\"\",\"warnings\":[]}\n");
    c = step({"finish", "-o", dir / "dst", src});
    ASSERT_EQ(c.status, 0) << c.err;
    // Of the lines a, b, a the second a is dropped: 3 read, 2 written, 1 removed.
    EXPECT_EQ(c.out, "{\"step\":\"finish\",\"index\":null,\"ok\":true,\"lines_read\":3,"
                     "\"lines_written\":2,\"keys\":0,\"summary\":\"3 lines read, 2 written, 1 "
                     "removed\",\"note\":\"\",\"warnings\":[]}\n");
    EXPECT_EQ(c.err, "");
    // The report and the target cannot share standard output.
    c = step({"finish", "-o", "-", src});
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, "tessily-cli: --report and the target cannot both be standard output\n"
                     "Try 'tessily-cli --help' for more information.\n");
}
