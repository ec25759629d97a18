#include "platform/memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

// Only the whole pages inside the block read back as zeros; the partial
// pages at its ends, which the allocator shares with its own records and the
// neighbouring blocks, keep every byte.
TEST(MemoryReleaseBlock, DropsOnlyTheWholePagesInside) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = 8 * page;
    void* map = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* base = static_cast<std::uint8_t*>(map);
    struct Case {
        std::size_t offset, size;
        std::size_t zero_from, zero_to;  // pages expected to read back as zeros
    } cases[] = {
        {100, 4 * page, page, 4 * page},          // partial pages at both ends
        {page, 3 * page, page, 4 * page},         // starts and ends on a page boundary
        {page - 1, page + 2, page, 2 * page},     // one whole page between two bytes
        {page + 1, page, 0, 0},                   // a page's length, no whole page inside
        {2 * page + 16, page - 32, 0, 0},         // less than a page
        {0, span, 0, span},
    };
    for (const Case& c : cases) {
        std::memset(base, 0xAB, span);
        memory_release_block(base + c.offset, c.size);
        for (std::size_t i = 0; i < span; ++i) {
            const std::uint8_t want = (i >= c.zero_from && i < c.zero_to) ? 0 : 0xAB;
            if (base[i] != want) {
                ADD_FAILURE() << "block at " << c.offset << " of " << c.size << ": byte " << i << " is "
                              << int{base[i]};
                break;
            }
        }
    }
    ::munmap(map, span);
}

}  // namespace
}  // namespace corvane
