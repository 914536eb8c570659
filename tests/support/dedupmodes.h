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

#if defined(__SANITIZE_THREAD__)
#define TESSILY_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSILY_TEST_TSAN 1
#endif
#endif

// The partitioned runs start every phase's threads anew once per partition.
// A cap of a few entries makes thousands of partitions of the larger lists,
// which ThreadSanitizer takes minutes over; there a larger cap still cuts
// them into a few dozen, enough to hand partitions from thread to thread,
// while a list of a few hundred lines stays in memory unless its text goes
// to the temporary files.
#ifdef TESSILY_TEST_TSAN
inline constexpr uint64_t kPartitionCap = 16 << 10;
#else
inline constexpr uint64_t kPartitionCap = 256;
#endif

inline const DedupMode kDedupModes[] = {
    {"in_memory", 0, TTextPlace::Source},
    {"partitions", kPartitionCap, TTextPlace::Source},
    {"partitions_with_text", kPartitionCap, TTextPlace::Temp},
};

// The engine's tests read sources with a byte-order mark through their
// conversion, which the front ends leave off (they refuse such sources).
inline void Apply(const DedupMode& m, TRemDupThread& w) {
    w.options.memoryCap = m.memoryCap;
    w.options.textPlace = m.text;
    w.options.convertMarked = true;
}

} // namespace tessily::test
