// Reads of mapped file memory that survive the file shrinking underneath.
//
// Touching a page of a mapping beyond the file's current end raises SIGBUS.
// Inside GuardedRun that signal unwinds back to GuardedRun, which returns
// false; anywhere else it keeps its default action. `fn` must not own
// anything that needs a destructor: a fault skips the rest of its frame.
#pragma once

#include <cstddef>

namespace tessily {

bool GuardedRun(void (*fn)(void*), void* arg);

bool GuardedCopy(void* dst, const void* src, size_t n);

} // namespace tessily
