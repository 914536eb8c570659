// Standard input, or a pipe or a socket named as a source (a FIFO, or
// /dev/fd/N as a shell's <(command) gives it). A list is read
// through a memory mapping, which a stream cannot give: what arrives is
// copied to a file first, one that has no name, so it goes with the
// process however that ends.
#pragma once

#include <string>
#include <utility>

namespace tessily::cli {

class TStandardInput {
public:
    // `name`: "-" for standard input, else the stream's path.
    explicit TStandardInput(std::string name = "-") : name_(std::move(name)) {}
    ~TStandardInput();
    TStandardInput(const TStandardInput&) = delete;
    TStandardInput& operator=(const TStandardInput&) = delete;

    // A path the line map can open for what standard input holds: the
    // file itself when it is one (redirected from a file, at its start),
    // else a copy in $TMPDIR (or /tmp). False with `error` when the copy
    // could not be made.
    bool Open(std::string& path, std::string& error);

    // `message` with the path that Open gave replaced by words a user knows:
    // "standard input", or the stream's name as given.
    std::string Shown(const std::string& message) const;

    const std::string& Name() const { return name_; }

    // Whether `name` is read as a stream: "-", or a pipe or a socket.
    static bool IsStream(const std::string& name);

private:
    bool CopyFrom(int in, std::string& error);

    std::string name_;
    int copy_ = -1;
    std::string path_;
};

} // namespace tessily::cli
