// What the fuzz targets of a spread run's files share: a small run made
// once for each set of options, in a scratch folder of its own, and a way
// to put a file of given sections in the place of one of its files, with
// every checksum right, so that what a step makes of the sections' bytes is
// fuzzed and not only how it refuses a damaged file.
#pragma once

#include "reference.h"
#include "run/workerthread.h"
#include "spread/runfiles.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessily::fuzz {

// Reads the input a few bytes at a time; past its end, zeros.
class TBytes {
public:
    TBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Number(unsigned bytes) {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i)
            v = v << 8 | Byte();
        return v;
    }
    // The next `n` bytes (fewer at the end).
    std::string Take(size_t n) {
        n = std::min(n, size_ - at_);
        std::string s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }
    bool AtEnd() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Runs a step of the run to its end, on its own thread; whether it failed.
template <class Step> bool RunStep(const TSpreadOptions& opts, uint32_t index) {
    TWorker<Step> worker;
    worker.options = opts;
    worker.index = index;
    RunToEnd(worker);
    // A refusal is one line.
    if (worker.Failed())
        ref::Require(!worker.FailMessage().empty() &&
                         worker.FailMessage().find('\n') == std::string::npos,
                     "a failure said in other than one line");
    return !worker.Failed();
}

// A run of two maps and two pieces over a small source, its steps up to
// the places done, in a folder of its own for each set of options (from
// the low bits of `flags`), and copied fresh into `work` on every call.
class TSpreadRun {
public:
    static TSpreadRun& Get() {
        static TSpreadRun run;
        return run;
    }

    // The options of set `flags`, working in `work`.
    TSpreadOptions Options(unsigned flags, const std::string& work) const {
        TSpreadOptions o;
        o.job = (flags & 1) != 0 ? TSpreadJob::kCount : TSpreadJob::kDedup;
        o.textInParts = (flags & 2) == 0;
        if (o.job == TSpreadJob::kDedup) {
            o.keepOrder = (flags & 4) != 0;
            if ((flags & 8) != 0)
                o.removed = dir_ + "/removed";
        } else {
            o.top = (flags & 4) != 0 ? 5 : 0;
            o.key.kind = (flags & 8) != 0 ? TKeyKind::kHost : TKeyKind::kLine;
        }
        o.maps = 2;
        o.pieces = 2;
        o.threads = 2;
        o.memoryCap = (flags & 16) != 0 ? 16 << 10 : 64 << 20;
        o.tempDir = dir_;
        o.work = work;
        o.sources = {dir_ + "/a", dir_ + "/b"};
        o.dst = dir_ + "/target";
        return o;
    }

    // A fresh copy of the run of set `flags` in its work folder.
    TSpreadOptions Fresh(unsigned flags) {
        flags &= 31;
        const std::string made = dir_ + "/made" + std::to_string(flags);
        if (!std::filesystem::exists(made)) {
            std::filesystem::create_directory(made);
            const TSpreadOptions o = Options(flags, made);
            for (uint32_t k = 0; k < 2; ++k)
                ref::Require(RunStep<TMapStep>(o, k), "a map of the run failed");
            for (uint32_t r = 0; r < 2; ++r)
                ref::Require(RunStep<TReduceStep>(o, r), "a reduce of the run failed");
            for (uint32_t r = 0; r < 2; ++r)
                ref::Require(RunStep<TPlaceStep>(o, r), "a place of the run failed");
        }
        const std::string work = dir_ + "/work";
        // libFuzzer's timer signal can cut the copy short (EINTR, which
        // std::filesystem does not try again): it is then made anew.
        std::error_code failed;
        for (int tries = 0; tries < 100; ++tries) {
            std::error_code ignored;
            std::filesystem::remove_all(work, ignored);
            std::filesystem::copy(made, work, failed);
            if (failed != std::errc::interrupted)
                break;
        }
        ref::Require(!failed, "cannot copy the run's work folder");
        return Options(flags, work);
    }

    // Puts a file of `kind` and step `index`, of the run `opts`, with the
    // given sections (and blocks of `blockBytes`), at `path`.
    static void WriteFile(const TSpreadOptions& opts, TStepKind kind, uint32_t index,
                          const std::vector<std::string>& sections, size_t blockBytes,
                          const std::string& path) {
        TRunIdentity id{OptionsIdentity(opts), 0};
        std::vector<TSourceStamp> stamps;
        std::string error;
        ref::Require(StampSources(opts.sources, stamps, id.sources, error), "sources");
        TOutputFile out;
        ref::Require(out.Open(path), "cannot write a step file");
        {
            TStepFileWriter writer(out, kind, index, id, sections.size(), blockBytes);
            for (size_t s = 0; s < sections.size(); ++s)
                ref::Require(writer.Append(s, sections[s].data(), sections[s].size()),
                             "cannot append a section");
            ref::Require(writer.Finish(), "cannot finish a step file");
        }
        ref::Require(out.Commit(), "cannot commit a step file");
    }

    // The sections of a file of the run, as written.
    static std::vector<std::string> Sections(const TSpreadOptions& opts, TStepKind kind,
                                             uint32_t index, const std::string& path) {
        TStepFileReader in;
        ref::Require(in.Open(path, kind, index, TRunIdentity{OptionsIdentity(opts), 0}),
                     "a file of the run does not read");
        std::vector<std::string> out(in.Sections());
        for (size_t s = 0; s < out.size(); ++s)
            ref::Require(in.ReadAll(s, 1 << 30, out[s]), "a section of the run does not read");
        return out;
    }

    // The file of `kind` and step `index` at `path` put back with its
    // sections changed as the input says: each kept, changed at a few
    // places, cut or lengthened, or replaced by the input's bytes; and
    // blocks of a size from the input.
    static void Rewrite(TBytes& in, const TSpreadOptions& opts, TStepKind kind, uint32_t index,
                        const std::string& path) {
        std::vector<std::string> sections = Sections(opts, kind, index, path);
        for (std::string& s : sections) {
            switch (in.Byte() % 4) {
            case 0:
                break;
            case 1:
                for (int k = 0, n = 1 + in.Byte() % 4; k < n && !s.empty(); ++k) {
                    const size_t at = in.Number(3) % s.size();
                    s[at] = static_cast<char>(s[at] ^ (1 + in.Byte()));
                }
                break;
            case 2: {
                const size_t n = in.Number(2);
                if (n % 2 == 0 && !s.empty())
                    s.resize(n / 2 % s.size());
                else
                    s += in.Take(n % 512);
                break;
            }
            default:
                s = in.Take(in.Number(2) % 4096);
            }
        }
        WriteFile(opts, kind, index, sections, 64 + in.Byte() * 16u, path);
    }

    const std::string& Dir() const { return dir_; }

private:
    TSpreadRun() {
        char name[] = "/tmp/tessily-fuzz-spread-XXXXXX";
        ref::Require(::mkdtemp(name) != nullptr, "cannot make a scratch folder");
        dir_ = name;
        std::string a, b;
        for (int i = 0; i < 300; ++i) {
            a += "https://h" + std::to_string(i % 23) + ".example.com/p" + std::to_string(i % 41) +
                 "\r\n";
            b += (i % 3 == 0 ? "not a url " : "http://x") + std::to_string(i % 17) + "\r\n";
        }
        ref::Require(WriteText(dir_ + "/a", a) && WriteText(dir_ + "/b", b), "sources");
    }
    ~TSpreadRun() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    static bool WriteText(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return false;
        const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && ok;
    }

    std::string dir_;
};

} // namespace tessily::fuzz
