// The ways a duplicate removal can hold its entries, for every dedup test
// to run through: all in memory, and in temporary partitions under a cap of
// a few entries, reading the lines from the source or from copies in the
// temporary files. Every way must write the same bytes.
#pragma once

#include "dedup/worker.h"

#include <ostream>

namespace tessily::test {

struct DedupMode {
    const char* name;
    uint64_t memoryCap; // 0: the default, far above any test's list
    TTextPlace text;
};

inline void PrintTo(const DedupMode& m, std::ostream* os) {
    *os << m.name;
}

inline const DedupMode kDedupModes[] = {
    {"in_memory", 0, TTextPlace::Source},
    {"partitions", 256, TTextPlace::Source},
    {"partitions_with_text", 256, TTextPlace::Temp},
};

inline void Apply(const DedupMode& m, TRemDupThread& w) {
    w.options.memoryCap = m.memoryCap;
    w.options.textPlace = m.text;
}

} // namespace tessily::test
