/*
 * Turns a phase code into fixed text with a single stateless switch; the strings are literals, so
 * callers never free them.
 */
#include "dedup/status.h"

namespace tessily {

const char* StatusText(int32_t status) {
    switch (status) {
    case kStatusReading:
        return "Reading source...";
    case kStatusSorting:
        return "Sorting urls...";
    case kStatusRemoving:
        return "Removing duplicates...";
    case kStatusWriting:
        return "Writing unique urls...";
    case kStatusDone:
        return "Done";
    case kStatusFailed:
        return "Failed";
    default:
        // A code such as 0 or 7 ends here, with a valid pointer rather than null.
        return "";
    }
}

} // namespace tessily
