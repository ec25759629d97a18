// How the process's allocator holds memory: set once at start-up, and asked
// to give back what a burst of work has left free. Blocks of memory of their
// own for data that lives long and in bulk, and a handle on shared bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace corvane {

// Few allocator arenas, and large blocks always in memory of their own, so
// that what is freed goes back to the system instead of staying in the arena
// of whichever thread freed it; no huge pages for this process, so a large
// block costs what is used of it. Call before other threads start.
void memory_allocator_setup();

// Gives the system back the free memory the allocator still holds (at the
// top and in the middle of its arenas) when it holds more than a few MiB.
// Takes a few milliseconds; for idle moments after a burst of work.
void memory_release_unused();

// A block of `size` bytes in pages of its own, outside the allocator's
// arenas, zero-filled: its pages take memory only once written, and all of
// them go back to the system when it is unmapped. Null when the system has
// no room for it.
void* memory_block_map(std::size_t size);

// Gives back a block from memory_block_map with the size it was asked with.
void memory_block_unmap(void* block, std::size_t size);

// Read-only bytes kept alive by an owner that every copy of the handle
// shares: copies never copy the bytes. An empty handle has no owner.
class SharedBytes {
  public:
    // The bytes, read like a vector's.
    class View {
      public:
        using value_type = std::uint8_t;
        using iterator = const std::uint8_t*;
        using const_iterator = const std::uint8_t*;

        View() = default;
        View(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
        const std::uint8_t* data() const { return data_; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        const std::uint8_t* begin() const { return data_; }
        const std::uint8_t* end() const { return data_ + size_; }
        std::uint8_t operator[](std::size_t i) const { return data_[i]; }
        // A copy, for the few readers that need a vector of their own.
        operator std::vector<std::uint8_t>() const { return {begin(), end()}; }
        friend bool operator==(const View& a, const std::vector<std::uint8_t>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end());
        }
        friend bool operator==(const View& a, const View& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end());
        }

      private:
        const std::uint8_t* data_ = nullptr;
        std::size_t size_ = 0;
    };

    SharedBytes() = default;
    // The vector's own bytes. Implicit, so that a shared vector is a handle
    // wherever one is asked for.
    SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
        : view_(bytes ? View(bytes->data(), bytes->size()) : View()), owner_(std::move(bytes)) {}
    // `size` bytes at `data`, valid while `owner` lives.
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : view_(data, size), owner_(std::move(owner)) {}

    // A copy of `bytes` on the heap, owned by the handle alone.
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
        return SharedBytes(
            std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
    }

    explicit operator bool() const { return owner_ != nullptr; }
    const View* operator->() const { return &view_; }
    const View& operator*() const { return view_; }
    // Where the bytes are: two handles on the same bytes give the same address.
    const void* get() const { return view_.data(); }
    // What keeps the bytes alive, for a reader that must hold them itself.
    const std::shared_ptr<const void>& owner() const { return owner_; }

  private:
    View view_;
    std::shared_ptr<const void> owner_;
};

}  // namespace corvane
