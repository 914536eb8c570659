// Standard input copied to a nameless file, in this process: a read or a
// write that fails there fails the copy with the reason, and leaves no file.
#include "linestore/sysio.h"
#include "stdinput.h"
#include "sysfaults.h"
#include "tempdir.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

using tessily::ScopedSysOverride;
using tessily::SysCalls;
using tessily::cli::TStandardInput;
using namespace tessily::test;

namespace {

// Standard input is a pipe holding `bytes` and then its end, and $TMPDIR is
// `tmp`, while this lives; both are put back afterwards.
class PipedStandardInput {
public:
    PipedStandardInput(const std::string& bytes, const std::string& tmp) {
        if (const char* old = std::getenv("TMPDIR"))
            oldTmp_ = old;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        saved_ = ::dup(STDIN_FILENO);
        int fds[2];
        ok_ = saved_ >= 0 && ::pipe(fds) == 0;
        if (!ok_)
            return;
        // Far less than a pipe holds: written whole before anyone reads.
        ok_ = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
        ::close(fds[0]);
        ::close(fds[1]);
    }
    ~PipedStandardInput() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    PipedStandardInput(const PipedStandardInput&) = delete;
    PipedStandardInput& operator=(const PipedStandardInput&) = delete;

    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
    std::optional<std::string> oldTmp_;
};

TEST(StandardInput, CopyFailsWithTheReasonOfAFailingReadOrWrite) {
    struct {
        const char* name;
        void (*install)(SysCalls&);
        const char* message; // "@" stands for the temporary folder; null: it succeeds
    } cases[] = {
        {"copied", nullptr, nullptr},
        {"read_fails", &FailingReads, "Cannot read standard input: Input/output error"},
        {"write_fails", &FullDisk,
         "Cannot copy standard input to a temporary file in \"@\": No space left on device"},
    };
    const std::string list = "b\r\na\r\nb\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PipedStandardInput in(list, dir.path());
        ASSERT_TRUE(in.ok());
        TStandardInput input;
        std::string path, error;
        bool ok;
        {
            ScopedSysOverride restore;
            if (c.install)
                c.install(tessily::Sys());
            ok = input.Open(path, error);
        }
        EXPECT_TRUE(dir.List().empty()); // the copy has no name
        if (c.message == nullptr) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(ReadFile(path), list);
            continue;
        }
        EXPECT_FALSE(ok);
        std::string want = c.message;
        if (size_t at = want.find('@'); at != std::string::npos)
            want.replace(at, 1, dir.path());
        EXPECT_EQ(error, want);
    }
}

} // namespace
