// Merge: the sources of `mergelist`, in list order, into one target.
#pragma once

#include "workerthread.h"

#include <string>
#include <vector>

namespace tessily {

// Paths of the next merge's sources, filled by whoever starts the merge and
// only read by the worker while it runs.
extern std::vector<std::string> mergelist;

class TMergeThread : public TThread {
public:
    std::string dst;

    ~TMergeThread() override { WaitFor(); }

protected:
    void Execute() override;
};

} // namespace tessily
