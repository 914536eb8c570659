/*
 * Makes a private folder under the system's temporary directory and removes it with the object,
 * with helpers that write, read and list files in binary. The destructor collects errors in an
 * error_code, since an exception leaving it would end the program. WriteFile and ReadFile throw
 * instead, so a broken fixture shows at once.
 */
#include "tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tessily::test {

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tessily-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders read-only; give the rights back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // is_directory follows links, so without the symlink test a link could change rights
        // outside the folder. Rights are added before increment descends into the entry.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const {
    return ListOf(path_);
}

std::vector<std::string> TempDir::ListOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // An empty file sets failbit on `s` here, but str() still returns the empty string.
    s << f.rdbuf();
    return s.str();
}

std::string Quoted(const std::string& text) {
    std::string q = "\"";
    q += text;
    q += '"';
    return q;
}

bool Exists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> CrLfLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < bytes.size()) {
        size_t e = bytes.find("\r\n", p);
        if (e == std::string::npos)
            e = bytes.size();
        lines.push_back(bytes.substr(p, e - p));
        p = e + 2;
    }
    return lines;
}

} // namespace tessily::test
