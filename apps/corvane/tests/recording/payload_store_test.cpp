#include "recording/payload_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "recording/replay_buffer.h"

namespace corvane {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// Small payloads share a block back to back; one that does not fit opens the
// next block; one larger than a block gets its own and leaves the current
// block taking the small ones. A block goes only with its last payload.
TEST(PayloadStore, PacksIntoBlocksAndUnmapsWithTheLastPayload) {
    PayloadStore store(kBlock);
    const auto a = pattern(40'000, 1), b = pattern(20'000, 2), c = pattern(10'000, 3);
    const auto big = pattern(3 * kBlock + 5, 4), d = pattern(100, 5);

    SharedBytes pa = store.keep(a);
    SharedBytes pb = store.keep(b);
    EXPECT_EQ(store.blocks_mapped(), 1u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(pb.get()), pa->data() + a.size());  // back to back
    SharedBytes pc = store.keep(c);  // 70,000 > 65,536: a second block
    EXPECT_EQ(store.blocks_mapped(), 2u);
    SharedBytes pbig = store.keep(big);
    EXPECT_EQ(store.blocks_mapped(), 3u);
    EXPECT_GE(store.bytes_mapped(), 2 * kBlock + big.size());
    SharedBytes pd = store.keep(d);  // still in the second block, after c
    EXPECT_EQ(store.blocks_mapped(), 3u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(pd.get()), pc->data() + c.size());

    EXPECT_EQ(*pa, a);
    EXPECT_EQ(*pb, b);
    EXPECT_EQ(*pc, c);
    EXPECT_EQ(*pbig, big);
    EXPECT_EQ(*pd, d);

    pa = {};
    EXPECT_EQ(store.blocks_mapped(), 3u);  // b still lives in the first block
    SharedBytes pb2 = pb;
    pb = {};
    EXPECT_EQ(store.blocks_mapped(), 3u);
    pb2 = {};
    EXPECT_EQ(store.blocks_mapped(), 2u);
    pbig = {};
    EXPECT_EQ(store.blocks_mapped(), 1u);
    // The current block stays for the next payloads while the store lives.
    pc = {};
    pd = {};
    EXPECT_EQ(store.blocks_mapped(), 1u);
    EXPECT_EQ(store.bytes_mapped(), kBlock);

    // Nothing to copy still gives a handle, on no bytes.
    SharedBytes empty = store.keep({});
    EXPECT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Payloads outlive their store: the blocks they sit in stay until the last
// handle goes.
TEST(PayloadStore, PayloadsOutliveTheStore) {
    const auto a = pattern(5000, 9);
    SharedBytes kept;
    {
        PayloadStore store(kBlock);
        kept = store.keep(a);
        store.keep(pattern(100, 1));
    }
    EXPECT_EQ(*kept, a);
}

// The buffer drops its oldest GOPs while a saver still holds a snapshot of
// them: their bytes stay readable and their blocks mapped until the snapshot
// goes, and then the buffer costs its own bytes plus at most a block or two.
TEST(PayloadStore, SnapshotKeepsDroppedPayloads) {
    constexpr std::int64_t kSec = 10'000'000;
    constexpr std::size_t kFrame = 50'000;
    auto buffer = std::make_shared<ReplayBuffer>();
    SampleSink sink{buffer, 2 * kSec, 1ULL << 40};
    auto push_second = [&](int s) {
        for (int f = 0; f < 10; ++f) {
            const std::int64_t ts = s * kSec + f * kSec / 10;
            const auto bytes = pattern(kFrame, static_cast<std::uint8_t>(s * 10 + f));
            replay_buffer_push(sink,
                               ReplaySample{ts, kSec / 10, sink.keep(bytes), kTrackVideo, f == 0});
        }
    };
    for (int s = 0; s < 3; ++s) push_second(s);
    std::vector<ReplaySample> snap = replay_buffer_snapshot(*buffer);
    ASSERT_EQ(snap.size(), 30u);
    for (int s = 3; s < 30; ++s) push_second(s);

    // The window now starts at second 27 or so: every sample of the snapshot
    // has left the buffer.
    {
        std::lock_guard lock(buffer->mutex);
        ASSERT_GT(buffer->samples.front().timestamp, 20 * kSec);
    }
    for (std::size_t i = 0; i < snap.size(); ++i) {
        const int s = static_cast<int>(i / 10), f = static_cast<int>(i % 10);
        ASSERT_EQ(*snap[i].payload, pattern(kFrame, static_cast<std::uint8_t>(s * 10 + f))) << i;
    }
    const std::size_t with_snapshot = buffer->payloads.bytes_mapped();
    std::uint64_t held = 0;
    {
        std::lock_guard lock(buffer->mutex);
        held = buffer->total_bytes;
    }
    const std::size_t snap_bytes = 30 * kFrame;
    EXPECT_GE(with_snapshot, held + snap_bytes);

    snap.clear();
    const std::size_t after = buffer->payloads.bytes_mapped();
    EXPECT_LE(after, held + 2 * PayloadStore::kBlockBytes);
    EXPECT_LE(after + PayloadStore::kBlockBytes, with_snapshot);
}

// The encoders of picture, sound and voice keep their bytes from their own
// threads at once: each payload holds exactly what its thread gave.
TEST(TsanPayloadStore, ConcurrentKeepsStayApart) {
    PayloadStore store(kBlock);
    constexpr int kThreads = 3, kEach = 400;
    std::vector<std::vector<SharedBytes>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::size_t n = 1 + static_cast<std::size_t>((i * 3301 + t * 977) % 9000);
                got[t].push_back(store.keep(pattern(n, static_cast<std::uint8_t>(t * 50 + i))));
                // Drop old ones as the buffer does, so blocks come and go.
                if (got[t].size() > 50) got[t][got[t].size() - 51] = {};
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = kEach - 50; i < kEach; ++i) {
            const std::size_t n = 1 + static_cast<std::size_t>((i * 3301 + t * 977) % 9000);
            ASSERT_EQ(*got[t][i], pattern(n, static_cast<std::uint8_t>(t * 50 + i)))
                << t << " " << i;
        }
    }
    // With every payload gone only the current block is left.
    got.clear();
    EXPECT_EQ(store.blocks_mapped(), 1u);
}

}  // namespace
}  // namespace corvane
