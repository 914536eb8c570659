// Reads of mapped file memory that survive the file shrinking underneath.
//
// Touching a page of a mapping beyond the file's current end raises SIGBUS.
// When that happens inside GuardedRun, on a mapping registered with
// GuardMapping, the signal unwinds back to GuardedRun, which returns false.
// Any other SIGBUS (another address, another thread, one sent by kill) goes
// to the handler that was installed before the guard, or kills the process
// as it would have without the guard. `fn` must not own anything that needs
// a destructor: a fault skips the rest of its frame.
#pragma once

#include <cstddef>

namespace tessily {

bool GuardedRun(void (*fn)(void*), void* arg);

bool GuardedCopy(void* dst, const void* src, size_t n);

// The owner of a file mapping registers it right after mmap and removes it
// right before munmap. Up to 256 mappings at a time; beyond that a mapping
// is simply not guarded.
void GuardMapping(const void* addr, size_t len);
void UnguardMapping(const void* addr);

} // namespace tessily
