// Any bytes as a step's file: the reader refuses it with a message, or
// reads it section by section, within its block limit, without a fault.
// Each input is also made into a file of well-formed checksums, its
// sections of the input's bytes, and then changed here and there, so that
// what lies behind the checksums is reached as well.
#include "reference.h"
#include "spread/runfiles.h"
#include "spread/stepfile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace tessily;

namespace {

std::string g_path;

void WriteBytes(const std::string& bytes) {
    ::unlink(g_path.c_str());
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ref::Require(fd >= 0, "cannot create the scratch file");
    ref::Require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                 "cannot write the scratch file");
    ::close(fd);
}

// Everything the reader gives of the file at g_path, as the file says it is.
void ReadBack(TStepKind kind, uint32_t index, const TRunIdentity& id, size_t sources) {
    TStepFileReader in;
    if (!in.Open(g_path, kind, index, id)) {
        ref::Require(!in.error().empty(), "a refusal unsaid");
        return;
    }
    for (size_t s = 0; s < in.Sections() && s < 64; ++s) {
        TStepSection section;
        if (!in.Section(s, section)) {
            ref::Require(!in.error().empty(), "a refusal unsaid");
            continue;
        }
        std::string buf;
        // Reads of several sizes, from several places: whole blocks, and
        // parts of them.
        for (uint64_t at = 0, step = 1; at < section.bytes && at < (1 << 20);
             at += step, step *= 3) {
            const uint64_t n = std::min<uint64_t>(step, section.bytes - at);
            buf.resize(n);
            if (!in.Read(section, at, buf.data(), n))
                break;
        }
        std::string text;
        if (in.ReadAll(s, 1 << 20, text)) {
            TMapFacts facts;
            ParseFacts(text, sources, facts);
        }
    }
}

std::string ReadFileBytes() {
    std::string out;
    const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    ref::Require(fd >= 0, "cannot read the scratch file");
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/tessily-fuzz-stepfile-XXXXXX";
    ref::Require(::mkdtemp(dir) != nullptr, "cannot make a scratch folder");
    g_path = std::string(dir) + "/f";
    static const std::string folder = dir;
    std::atexit([] {
        ::unlink(g_path.c_str());
        ::rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // As it is, its identity, kind and step read from where a trailer has
    // them: otherwise every input stops at the first comparison.
    TRunIdentity id;
    uint32_t kind = 1, index = 0;
    if (size >= 80) {
        const char* t = bytes.data() + size - 80;
        std::memcpy(&kind, t + 12, 4);
        std::memcpy(&id.options, t + 16, 8);
        std::memcpy(&id.sources, t + 24, 8);
        std::memcpy(&index, t + 32, 4);
    }
    WriteBytes(bytes);
    ReadBack(static_cast<TStepKind>(kind), index, id, size % 4);
    TMapFacts facts;
    ParseFacts(bytes, size % 4, facts);

    // Made whole: sections of the input's bytes, then changes to the file.
    if (size < 4)
        return 0;
    const TRunIdentity made{0x1234, 0x5678};
    const size_t sections = 1 + data[0] % 6;
    const size_t blockBytes = 64 + static_cast<size_t>(data[1]) * 8;
    {
        TOutputFile out;
        ref::Require(out.Open(g_path), "cannot write a step file");
        TStepFileWriter writer(out, TStepKind::kPiece, data[2], made, sections, blockBytes);
        for (size_t at = 4, s = 0; at < size; ++s) {
            const size_t n = std::min<size_t>(size - at, 1 + data[at - 1] % 97);
            ref::Require(writer.Append(s % sections, data + at, n), "cannot append");
            at += n;
        }
        ref::Require(writer.Finish() && out.Commit(), "cannot finish a step file");
    }
    std::string whole = ReadFileBytes();
    ReadBack(TStepKind::kPiece, data[2], made, 1);
    // Its bytes changed where the input's last bytes say, or it cut short.
    for (size_t k = 0; k < 4 && k < size && !whole.empty(); ++k) {
        const size_t at = (static_cast<size_t>(data[size - 1 - k]) * 2654435761u) % whole.size();
        if (data[3] % 5 == k)
            whole.resize(at);
        else
            whole[at] = static_cast<char>(whole[at] ^ (1 + data[k]));
    }
    WriteBytes(whole);
    ReadBack(TStepKind::kPiece, data[2], made, 1);
    return 0;
}
