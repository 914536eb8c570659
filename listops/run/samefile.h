// Whether two names a user gave are one file. A name can be spelled many
// ways (./t.txt, an absolute path, dir/../t.txt, a symbolic link, a hard
// link), so files are compared by what they are, not by how they are named:
// an existing file by its device and inode, a file that does not exist yet
// by its folder's device and inode and its name there, which is where it
// would be created. Both front ends reach these checks through the workers,
// so a pair is refused the same way whichever of them chose it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tessily {

struct TFileId {
    bool known = false; // false: neither the file nor its folder exists
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // empty for an existing file; else its name in the folder

    bool operator==(const TFileId&) const = default;
};

// The identity of `path` as a file to read or write. A symbolic link is
// followed, also one that points to a file that does not exist yet (a
// target written through it is created where it points). "-" is standard
// output.
TFileId FileIdOf(const std::string& path);

// Both names are known and stand for one file. A name whose folder does not
// exist is no file at all, so it is the same as nothing.
bool SameFile(const std::string& a, const std::string& b);

// The files of one job, by what the job does with them.
struct TJobFiles {
    // Read, and free to be the target too: the target is written to a
    // temporary file and replaces the source only once it is whole.
    std::vector<std::string> sources;
    // Read, and never the target: a list the result is filtered by, or a
    // source whose lines are counted rather than kept.
    std::vector<std::string> lists;
    const char* listWord = "list"; // how `lists` are named in a refusal
    std::string dst;
    std::string dstWord = "target";
    // The lines not kept; neither an input nor the target. Empty: none.
    std::string removed;
    // The lines of the lists that were skipped; neither an input, the
    // target nor the removed lines. Empty: none.
    std::string skipped;
};

// The null device (/dev/null, or a name of it): a target that takes
// whatever is written and holds nothing.
bool IsNullDevice(const std::string& path);

// Why `files` cannot go together (naming both files of the first pair
// that clash), or empty when they can. A file that would take the place of
// the lines kept or of one of the inputs loses lines nobody asked to lose.
std::string FileClash(const TJobFiles& files);

} // namespace tessily
