// A mapped source is trusted only while it is still the file it was when it
// was opened, as that file was.
#include "filetimes.h"
#include "linestore/linemap.h"
#include "tempdir.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

enum class Change { None, Rewritten, TimesPutBack, OnlyTimes, Grown, Replaced, Removed };

struct Case {
    const char* name;
    Change change;
    bool unchanged; // what the check must say afterwards
};

const Case kCases[] = {
    {"untouched", Change::None, true},
    {"rewritten_in_place", Change::Rewritten, false},
    // Only the change time tells this one.
    {"rewritten_with_its_times_put_back", Change::TimesPutBack, false},
    {"modification_time_set", Change::OnlyTimes, false},
    {"grown", Change::Grown, false},
    // The bytes read are whole, but the name now holds another list.
    {"another_file_put_in_its_place", Change::Replaced, false},
    // The bytes stay readable through the open file, and nothing took its name.
    {"removed", Change::Removed, true},
};

bool Apply(Change c, const std::string& path) {
    switch (c) {
    case Change::None:
        return true;
    case Change::Rewritten:
        return RewriteInPlace(path, false);
    case Change::TimesPutBack:
        return RewriteInPlace(path, true);
    case Change::OnlyTimes: {
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }
    case Change::Grown: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, "more\r\n", 6) == 6;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    case Change::Replaced:
        WriteFile(path + ".new", "another\r\nlist\r\n");
        return std::rename((path + ".new").c_str(), path.c_str()) == 0;
    case Change::Removed:
        return ::unlink(path.c_str()) == 0;
    }
    return false;
}

const std::string kList = "http://a.example/one\r\nhttp://b.example/two\r\nhttp://c.example/3\r\n";

TEST(SourcesUnchanged, OneSourceEachWayOfChangingIt) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "src.txt";
        WriteFile(src, kList);
        TLineMapData lm;
        ASSERT_TRUE(MapLineFile(src, lm)) << lm.error;
        WaitForNewChangeTime(src);
        ASSERT_TRUE(Apply(c.change, src));
        std::string error;
        EXPECT_EQ(SourcesUnchanged(lm, error), c.unchanged) << error;
        if (!c.unchanged) {
            EXPECT_EQ(error,
                      "Cannot read \"" + src + "\": the source changed while it was being read");
        }
    }
}

// Of several lists, the one that changed is named, wherever it stands.
TEST(SourcesUnchanged, SeveralListsNameTheOneThatChanged) {
    for (size_t changed = 0; changed < 3; ++changed) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " in list " + std::to_string(changed));
            TempDir dir;
            std::vector<std::string> paths;
            for (int i = 0; i < 3; ++i) {
                paths.push_back(dir / ("list" + std::to_string(i) + ".txt"));
                WriteFile(paths.back(), kList);
            }
            TLineMapData lm;
            ASSERT_TRUE(MapLineFiles(paths, lm)) << lm.error;
            WaitForNewChangeTime(paths[changed]);
            ASSERT_TRUE(Apply(c.change, paths[changed]));
            std::string error;
            EXPECT_EQ(SourcesUnchanged(lm, error), c.unchanged) << error;
            if (!c.unchanged) {
                EXPECT_EQ(error, "Cannot read \"" + paths[changed] +
                                     "\": the source changed while it was being read");
            }
        }
    }
}

} // namespace
