#include "platform/memory.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/mman.h>

namespace corvane {

void memory_allocator_setup() {
    // glibc gives each thread that allocates under contention an arena of its
    // own, up to eight per core, and keeps what each one once held. The web
    // server's connection threads, the encoders and the detector would then
    // each keep the high-water mark of their own arena.
    ::mallopt(M_ARENA_MAX, 4);
    // A fixed threshold: glibc would otherwise raise it to the size of each
    // large block freed (up to 32 MiB), after which pages of megabytes are
    // carved from the arenas and stay there once freed.
    ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    // Setting the threshold also fixes when the top of an arena is handed
    // back: at 128 KiB, every page request would hand back and fault in again
    // the same few hundred KiB. Idle moments give it all back instead
    // (memory_release_unused).
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    // The video encoder asks for huge pages on each of its picture buffers,
    // and it keeps several that it touches only at the start: each such touch
    // makes a whole 2 MiB page resident where a few KiB were used.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void memory_release_unused() {
    // The pages polled every few seconds leave little behind: trimming for
    // that would only fault the same pages in again at the next poll.
    if (::mallinfo2().fordblks < 4 * 1024 * 1024) return;
    ::malloc_trim(0);
}

void* memory_block_map(std::size_t size) {
    if (size == 0) return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void memory_block_unmap(void* block, std::size_t size) {
    if (block) ::munmap(block, size);
}

}  // namespace corvane
