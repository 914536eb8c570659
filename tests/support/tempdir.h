// A fresh folder per test, removed with everything in it afterwards, and
// the small file helpers every test needs.
#pragma once

#include <string>
#include <vector>

namespace tessily::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted (hidden ones included).
    std::vector<std::string> List() const;
    // The same for any folder.
    static std::vector<std::string> ListOf(const std::string& folder);

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// `text` in double quotes, as messages name files. (Built by appending: GCC
// 12 takes a literal put before a temporary string for an overlapping copy,
// a false -Wrestrict in its own header.)
std::string Quoted(const std::string& text);

// The lines of CR LF text, without their terminators; an unterminated last
// line counts as a line.
std::vector<std::string> CrLfLines(const std::string& bytes);

} // namespace tessily::test
