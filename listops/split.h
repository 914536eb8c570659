// Split: a source cut into numbered part files of at most `lines` lines.
#pragma once

#include "workerthread.h"

#include <cstdint>
#include <string>

namespace tessily {

// base + "_split_" + number + extension; the extension is taken from the
// last path component only.
std::string SplitPartName(const std::string& src, uint32_t number);

class TSplitThread : public TThread {
public:
    std::string src;
    int32_t lines = 500000; // 1 or less: one line per part

    ~TSplitThread() override { WaitFor(); }

protected:
    void Execute() override;
};

} // namespace tessily
