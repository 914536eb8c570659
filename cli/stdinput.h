// Standard input as a source. A list is read through a memory mapping,
// which a pipe cannot give: what arrives is copied to a file first, one
// that has no name, so it goes with the process however that ends.
#pragma once

#include <string>

namespace tessily::cli {

class TStandardInput {
public:
    TStandardInput() = default;
    ~TStandardInput();
    TStandardInput(const TStandardInput&) = delete;
    TStandardInput& operator=(const TStandardInput&) = delete;

    // A path the line map can open for what standard input holds: the
    // file itself when it is one (redirected from a file, at its start),
    // else a copy in $TMPDIR (or /tmp). False with `error` when the copy
    // could not be made.
    bool Open(std::string& path, std::string& error);

    // `message` with the path that Open gave replaced by words a user knows.
    std::string Shown(const std::string& message) const;

private:
    int copy_ = -1;
    std::string path_;
};

} // namespace tessily::cli
