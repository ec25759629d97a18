#include "recording/payload_store.h"

#include <cstring>
#include <utility>
#include <vector>

namespace corvane {

namespace {

std::size_t round_to_pages(std::size_t n) {
    constexpr std::size_t page = 4096;
    return (n + page - 1) / page * page;
}

}  // namespace

struct PayloadStore::Block {
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    std::shared_ptr<Counters> counters;

    Block(std::uint8_t* b, std::size_t s, std::shared_ptr<Counters> c)
        : base(b), size(s), counters(std::move(c)) {
        counters->blocks.fetch_add(1, std::memory_order_relaxed);
        counters->bytes.fetch_add(size, std::memory_order_relaxed);
    }
    ~Block() {
        memory_block_unmap(base, size);
        counters->blocks.fetch_sub(1, std::memory_order_relaxed);
        counters->bytes.fetch_sub(size, std::memory_order_relaxed);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

PayloadStore::PayloadStore(std::size_t block_bytes)
    : block_bytes_(round_to_pages(block_bytes == 0 ? kBlockBytes : block_bytes)),
      counters_(std::make_shared<Counters>()) {}

std::shared_ptr<PayloadStore::Block> PayloadStore::map_block(std::size_t size) {
    void* p = memory_block_map(size);
    if (!p) return nullptr;
    return std::make_shared<Block>(static_cast<std::uint8_t*>(p), size, counters_);
}

SharedBytes PayloadStore::keep(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::shared_ptr<Block> block;
    std::uint8_t* at = nullptr;
    if (n > block_bytes_) {
        // Larger than a block: one of its own, and the current block keeps
        // taking the smaller ones after it.
        block = map_block(round_to_pages(n));
        if (block) at = block->base;
    } else {
        std::lock_guard lock(mutex_);
        if (!current_ || block_bytes_ - used_ < n) {
            // The old block's unused end was never written, so it holds no
            // memory; the block goes when its last sample does.
            current_ = map_block(block_bytes_);
            used_ = 0;
        }
        if (current_) {
            block = current_;
            at = current_->base + used_;
            used_ += n;
        }
    }
    if (!block) return SharedBytes::copy_of(bytes);
    // The range is this call's alone, so it is filled outside the lock; the
    // readers see it through the lock of whatever hands the sample on.
    if (n) std::memcpy(at, bytes.data(), n);
    return SharedBytes(std::move(block), at, n);
}

std::size_t PayloadStore::blocks_mapped() const {
    return counters_->blocks.load(std::memory_order_relaxed);
}

std::size_t PayloadStore::bytes_mapped() const {
    return counters_->bytes.load(std::memory_order_relaxed);
}

}  // namespace corvane
