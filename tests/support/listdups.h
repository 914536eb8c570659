// A plain (hash, line number) record that SortDups sorts as it sorts the
// dedup's own entries.
#pragma once

#include <cstdint>

namespace tessily {

struct TListDups {
    uint32_t hash;  // HashText of the line's key
    uint32_t index; // line number in the source
};

} // namespace tessily
