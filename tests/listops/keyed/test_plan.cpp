// The memory plan of a dedup, with the available memory given rather than
// read from the system, so that every way of planning is reached on any
// machine.
#include "keyed/plan.h"

#include <gtest/gtest.h>

using tessily::PlanDedup;
using tessily::TDedupPlan;
using tessily::TTextPlace;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

struct PlanCase {
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    uint64_t lines, sourceBytes, cap;
    TTextPlace text;
    bool lineNumbers;
    uint64_t available;
    // What the plan must be.
    bool external, textInTemp;
    unsigned partBits;
    uint64_t batchLines;
    size_t chunkBytes;
};

// Entries are 16 bytes a line. Partitions are made (a power of two, from
// 2) until each holds at most half the cap; the batch of entries hashed at
// a time is a quarter of the cap; the partitions' buffers share another
// quarter, one buffer for entries, one for text in temp and one for line
// numbers, each between 64 bytes and 1 MiB and a multiple of 16.
const PlanCase kPlans[] = {
    {"in_memory", 1000, 40000, MiB, TTextPlace::Auto, false, GiB, false, false, 0, 0, 0},
    {"empty_list_even_with_text_in_temp", 0, 0, MiB, TTextPlace::Temp, true, GiB, false, true, 0, 0,
     0},
    // Source and entries just fit the available memory.
    {"fits_available_memory_exactly", 1000, 40000, MiB, TTextPlace::Auto, false, 56000, false,
     false, 0, 0, 0},
    // One byte short: the text goes to the temporary files, so the run is
    // partitioned even though its entries fit the cap.
    {"one_byte_short_of_available_memory", 1000, 40000, MiB, TTextPlace::Auto, false, 55999, true,
     true, 1, 16384, 65536},
    // 16,000,000 bytes of entries over a 4 MiB cap: 8 partitions of 2e6.
    {"partitions_with_entries_only", 1000000, 40000000, 4 * MiB, TTextPlace::Auto, false, GiB, true,
     false, 3, 65536, 131072},
    {"text_kept_in_the_source_when_told", 1000000, 40000000, 4 * MiB, TTextPlace::Source, false,
     30000000, true, false, 3, 65536, 131072},
    // 16e6 of entries, 40e6 of text and 2e6 of line ends: 32 partitions.
    {"text_in_temp_when_memory_is_short", 1000000, 40000000, 4 * MiB, TTextPlace::Auto, false,
     30000000, true, true, 5, 65536, 16384},
    {"text_in_temp_when_told", 1000000, 40000000, 4 * MiB, TTextPlace::Temp, false, GiB, true, true,
     5, 65536, 16384},
    {"line_numbers", 1000000, 40000000, 4 * MiB, TTextPlace::Auto, true, GiB, true, false, 3, 65536,
     65536},
    // Three buffers in 32 KiB: 10922 bytes, down to a multiple of 16.
    {"line_numbers_and_text_in_temp", 1000000, 40000000, 4 * MiB, TTextPlace::Temp, true, GiB, true,
     true, 5, 65536, 10912},
    // 16e9 bytes of entries would want more: the count stops at 4096.
    {"partition_count_limit", 1000000000, 50000000000, 4 * MiB, TTextPlace::Source, false, GiB,
     true, false, 12, 65536, 256},
    {"buffers_of_at_most_1_mib", 100000000, 5000000000, GiB, TTextPlace::Source, false, 64 * GiB,
     true, false, 2, 16777216, MiB},
    // A cap of one byte: one entry at a time, buffers of the least size.
    {"one_byte_cap", 10, 100, 1, TTextPlace::Source, false, GiB, true, false, 7, 1, 64},
    {"tiny_cap_with_everything_in_temp", 10, 100, 64, TTextPlace::Temp, true, GiB, true, true, 4, 1,
     64},
};

class MemoryPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(MemoryPlan, ChoosesWhereAndHowMany) {
    const PlanCase& c = GetParam();
    const TDedupPlan p =
        PlanDedup(c.lines, c.sourceBytes, c.cap, c.text, c.lineNumbers, c.available);
    EXPECT_EQ(p.external, c.external);
    EXPECT_EQ(p.textInTemp, c.textInTemp);
    EXPECT_EQ(p.partBits, c.partBits);
    EXPECT_EQ(p.batchLines, c.batchLines);
    EXPECT_EQ(p.chunkBytes, c.chunkBytes);
    if (p.external) {
        // What the plan promises: a partition's share of the entries (and
        // text in temp) is at most half the cap, unless the count is at
        // its limit; the pass's batch and buffers stay within half of it.
        const uint64_t total = c.lines * 16 + (p.textInTemp ? c.sourceBytes + 2 * c.lines : 0);
        if (p.partBits < 12) {
            EXPECT_LE(total >> p.partBits, std::max<uint64_t>(c.cap / 2, 1));
        }
        if (c.cap >= 4 * KiB) {
            const unsigned stores = 1 + (p.textInTemp ? 1 : 0) + (c.lineNumbers ? 1 : 0);
            EXPECT_LE(p.batchLines * 16 + (stores * p.chunkBytes << p.partBits), c.cap / 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dedup, MemoryPlan, ::testing::ValuesIn(kPlans),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
