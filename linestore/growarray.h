// A growable array of trivially copyable records on an anonymous mapping.
//
// Growing goes through mremap, which moves page tables instead of copying,
// so an index of N entries never needs the 1.5-3x transient a copying vector
// needs while it doubles: resident memory stays at what the entries use.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

namespace tessily {

template <class T> class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowArray() = default;
    ~GrowArray() { Release(); }
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    GrowArray(GrowArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    GrowArray& operator=(GrowArray&& o) noexcept {
        if (this != &o) {
            Release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // Throws std::bad_alloc when the system refuses more memory.
    void push_back(const T& v) {
        if (size_ == cap_)
            Reserve(cap_ < 4096 ? 4096 : cap_ * 2);
        data_[size_++] = v;
    }

    // New entries are zero (fresh anonymous pages), old ones are kept.
    void resize(size_t n) {
        if (n > cap_)
            Reserve(n);
        if (n < size_)
            std::memset(static_cast<void*>(data_ + n), 0, (size_ - n) * sizeof(T));
        size_ = n;
    }

    // Length 0 and the memory handed back, as the end of a run asks.
    void clear() { Release(); }

    void Reserve(size_t n) {
        if (n <= cap_)
            return;
        if (n > static_cast<size_t>(-1) / sizeof(T) / 2)
            throw std::bad_alloc();
        size_t bytes = n * sizeof(T);
        void* p;
        if (data_ == nullptr)
            p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        else
            p = ::mremap(data_, cap_ * sizeof(T), bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        // Entries are read in random order (by hash): huge pages, where the
        // system grants them, spare most of the TLB misses.
        if (bytes >= (2u << 20))
            ::madvise(p, bytes, MADV_HUGEPAGE);
        data_ = static_cast<T*>(p);
        cap_ = n;
    }

private:
    void Release() {
        if (data_ != nullptr)
            ::munmap(data_, cap_ * sizeof(T));
        data_ = nullptr;
        size_ = cap_ = 0;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

} // namespace tessily
