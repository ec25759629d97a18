// Where the replay buffer's encoded bytes live: packed back to back, in push
// order, into large blocks of memory of their own instead of one heap
// allocation per sample. The buffer drops its oldest samples first, so a
// block empties as a whole and goes back to the system at once, and the
// heap keeps no holes the size of a picture's bytes between other data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/memory.h"

namespace corvane {

class PayloadStore {
  public:
    // At 1080p a block holds about half a second of picture and sound; the
    // buffer then costs its own bytes and at most one partly dropped block.
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    explicit PayloadStore(std::size_t block_bytes = kBlockBytes);
    PayloadStore(const PayloadStore&) = delete;
    PayloadStore& operator=(const PayloadStore&) = delete;

    // A copy of `bytes` after the previous ones in the current block, in a
    // new block when they do not fit, or in a block of their own when they
    // are larger than a block. The block stays mapped while any handle on
    // bytes in it lives, even after the store is gone. Thread-safe. Without
    // memory for a block the copy is made on the heap.
    SharedBytes keep(std::span<const std::uint8_t> bytes);

    // Blocks of this store still mapped, and their size in bytes.
    std::size_t blocks_mapped() const;
    std::size_t bytes_mapped() const;

  private:
    struct Counters {
        std::atomic<std::size_t> blocks{0};
        std::atomic<std::size_t> bytes{0};
    };
    struct Block;

    std::shared_ptr<Block> map_block(std::size_t size);

    const std::size_t block_bytes_;
    const std::shared_ptr<Counters> counters_;
    std::mutex mutex_;
    std::shared_ptr<Block> current_;  // guarded by mutex_
    std::size_t used_ = 0;            // bytes handed out from current_; guarded by mutex_
};

}  // namespace corvane
