#include "run/samefile.h"

#include "linestore/sysio.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessily {

namespace {

TFileId IdOf(const struct stat& st) {
    TFileId id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

struct TPathParts {
    std::string dir; // "." for a bare name, "/" for a name at the root
    std::string name;
};

TPathParts SplitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    // "/t.txt" gives "/" and "t.txt", "a/t.txt" gives "a" and "t.txt"; a trailing slash leaves the
    // name empty, which FileIdOf turns down.
    return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// Where a chain of symbolic links ends, even at a name that does not exist
// yet; empty for a loop or a link that cannot be read.
std::string EndOfLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            return {};
        const std::string link(buf, static_cast<size_t>(n));
        // A relative link counts from the folder of the link itself: "a/x" pointing to "y" leads
        // to "a/y".
        path = link[0] == '/' ? link : SplitPath(path).dir + "/" + link;
    }
    return {};
}

} // namespace

TFileId FileIdOf(const std::string& path) {
    struct stat st;
    // Output redirected to a file takes that file's identity, so it clashes with the same file
    // given by name.
    if (path == "-")
        return ::fstat(STDOUT_FILENO, &st) == 0 ? IdOf(st) : TFileId{};
    if (path.empty())
        return {};
    if (::stat(path.c_str(), &st) == 0)
        return IdOf(st);
    const std::string end = EndOfLinks(path);
    if (end.empty())
        return {};
    TPathParts parts = SplitPath(end);
    if (parts.name.empty() || ::stat(parts.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    TFileId id = IdOf(st);
    // The name keeps two files yet to be created in one folder apart, and both apart from the
    // folder itself, whose name is empty.
    id.name = std::move(parts.name);
    return id;
}

bool SameFile(const std::string& a, const std::string& b) {
    const TFileId ia = FileIdOf(a);
    // Two unknown identities compare equal, hence the test of `known`; one side is enough, as the
    // comparison covers the flag too.
    return ia.known && ia == FileIdOf(b);
}

bool IsNullDevice(const std::string& path) {
    struct stat st, null;
    return !path.empty() && path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

std::string FileClash(const TJobFiles& f) {
    // Lines written beside the target, each to a file of its own. The null
    // device takes any number of them, and holds nothing to lose.
    const std::pair<const std::string*, const char*> aside[] = {{&f.removed, "the removed lines"},
                                                                {&f.skipped, "the lines skipped"}};
    for (const auto& file : aside) {
        const std::string* path = file.first;
        const char* what = file.second;
        if (path->empty() || IsNullDevice(*path))
            continue;
        const auto clash = [&](const std::string& word, const std::string& other) {
            return std::string("Cannot write ") + what + " to " + QuotedName(*path) +
                   ": it is the same file as the " + word + " " + QuotedName(other);
        };
        if (SameFile(*path, f.dst))
            return clash(f.dstWord, f.dst);
        for (const std::string& source : f.sources)
            if (SameFile(*path, source))
                return clash("source", source);
        for (const std::string& list : f.lists)
            if (SameFile(*path, list))
                return clash(f.listWord, list);
        if (path == &f.skipped && SameFile(*path, f.removed))
            return clash("file of the removed lines", f.removed);
    }
    for (const std::string& list : f.lists)
        if (SameFile(f.dst, list) && !IsNullDevice(f.dst))
            return "Cannot write the " + f.dstWord + " " + QuotedName(f.dst) +
                   ": it is the same file as the " + f.listWord + " " + QuotedName(list);
    return {};
}

} // namespace tessily
