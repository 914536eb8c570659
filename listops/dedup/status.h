// The phases a dedup reports, in the order they come, and the words the
// window and the command line show for them.
#pragma once

#include <cstdint>

namespace tessily {

enum : int32_t {
    kStatusReading = 1,
    kStatusSorting = 2,
    kStatusRemoving = 3,
    kStatusWriting = 4,
    kStatusDone = 5,
    kStatusFailed = 6,
};

// "Reading source...", ..., "Done", "Failed"; empty for other codes.
const char* StatusText(int32_t status);

} // namespace tessily
