/*
 * Checks the ring's bookkeeping on one thread and its hand-over between two. The first test pushes
 * and pops pieces in a fixed order, so each expectation depends on the write position and the free
 * space left by the steps before it. The second lets a producer and a consumer run freely, then
 * balances the frames received and dropped against those sent. Both use frames whose second
 * channel negates the first, so swapped or shifted channels show up.
 */
#include "Platform/Host/PulsePieceRing.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velnor {
namespace {

struct Handed {
    std::vector<float> samples;
    std::uint64_t hostTime = 0;
    bool operator==(const Handed&) const = default;
};

// Two channels; frame k of a piece holds {first + k, -(first + k)}.
std::vector<float> frames(float first, std::uint32_t count) {
    std::vector<float> out;
    for (std::uint32_t k = 0; k < count; ++k) {
        out.push_back(first + float(k));
        out.push_back(-(first + float(k)));
    }
    return out;
}

// Pops at most one piece. The callback runs once per contiguous run, so a wrapped piece yields two
// entries; count is in frames, hence the doubling for two channels.
std::vector<Handed> popOne(PulsePieceRing& ring, bool& popped) {
    std::vector<Handed> runs;
    popped = ring.pop([&](const float* samples, std::uint32_t count, std::uint64_t hostTime) {
        runs.push_back({std::vector<float>(samples, samples + count * 2), hostTime});
    });
    return runs;
}

TEST(PulsePieceRingTest, PiecesComeOutInOrderSplitWhereTheyWrapAndWhatDoesNotFitIsCountedNotOverwritten) {
    // 10 frames of 2 channels at 1 kHz (a frame is 1 ms), at most 3 pieces.
    PulsePieceRing ring(10, 2, 1000, 3);
    bool popped = false;

    EXPECT_TRUE(ring.push(frames(0, 4).data(), 4, 1'000'000'000));
    EXPECT_TRUE(ring.push(frames(10, 4).data(), 4, 2'000'000'000));
    EXPECT_FALSE(ring.push(frames(20, 3).data(), 3, 3'000'000'000)) << "8 of 10 frames are taken";
    EXPECT_EQ(ring.droppedPieces(), 1u);
    EXPECT_EQ(ring.droppedFrames(), 3u);

    EXPECT_EQ(popOne(ring, popped), (std::vector<Handed>{{frames(0, 4), 1'000'000'000}}));
    // Frames 8..9 and 0..1 of the ring: handed over in two runs, the second stamped two frames later.
    EXPECT_TRUE(ring.push(frames(30, 4).data(), 4, 4'000'000'000));
    // Fills both limits at once: 4 + 4 + 2 = 10 frames in 3 pieces.
    EXPECT_TRUE(ring.push(frames(40, 2).data(), 2, 5'000'000'000));
    EXPECT_FALSE(ring.push(frames(50, 1).data(), 1, 6'000'000'000)) << "three pieces wait already";
    EXPECT_EQ(popOne(ring, popped), (std::vector<Handed>{{frames(10, 4), 2'000'000'000}}));
    EXPECT_EQ(popOne(ring, popped),
              (std::vector<Handed>{{frames(30, 2), 4'000'000'000}, {frames(32, 2), 4'002'000'000}}));
    EXPECT_EQ(popOne(ring, popped), (std::vector<Handed>{{frames(40, 2), 5'000'000'000}}));
    EXPECT_TRUE(popOne(ring, popped).empty());
    EXPECT_FALSE(popped);

    EXPECT_FALSE(ring.push(frames(60, 11).data(), 11, 7'000'000'000)) << "larger than the whole ring";
    // Writing resumes at frame 4, so 6 frames fit before the end and 4 wrap; the second run is
    // stamped 6 ms later.
    EXPECT_TRUE(ring.push(frames(70, 10).data(), 10, 8'000'000'000)) << "an empty ring takes a full piece";
    EXPECT_EQ(popOne(ring, popped),
              (std::vector<Handed>{{frames(70, 6), 8'000'000'000}, {frames(76, 4), 8'006'000'000}}));
    EXPECT_EQ(ring.droppedPieces(), 3u);
    EXPECT_EQ(ring.droppedFrames(), 3u + 1u + 11u);
}

TEST(PulsePieceRingTest, AProducerAndAConsumerOnTwoThreadsLoseNothingButWhatIsCounted) {
    // Frame values count up across pieces: the consumer sees each frame once, in order, except the ones
    // counted as dropped.
    constexpr std::uint32_t kPieces = 20000;
    PulsePieceRing ring(64, 2, 48000, 8);
    std::atomic<bool> done = false;
    std::uint64_t received = 0;
    std::uint64_t disorder = 0;
    // Below the first frame's value of 0, so that frame counts as in order.
    float last = -1;
    std::thread consumer([&] {
        auto take = [&](const float* samples, std::uint32_t count, std::uint64_t) {
            for (std::uint32_t k = 0; k < count; ++k) {
                // Only a rise is required, not a step of one, because dropped pieces leave gaps in
                // the values.
                if (samples[2 * k] <= last || samples[2 * k + 1] != -samples[2 * k])
                    ++disorder;
                last = samples[2 * k];
            }
            received += count;
        };
        while (!done.load(std::memory_order_acquire))
            ring.pop(take);
        // Once done is seen, every push has happened, so this drains what was still waiting.
        while (ring.pop(take)) {
        }
    });
    float next = 0;
    std::uint64_t sent = 0;
    for (std::uint32_t i = 0; i < kPieces; ++i) {
        const std::uint32_t count = 1 + i % 13;
        ring.push(frames(next, count).data(), count, i);
        // Advances even when the push was refused. The total stays at 139979, which a float holds
        // exactly.
        next += float(count);
        sent += count;
    }
    done.store(true, std::memory_order_release);
    // The consumer's plain counters may be read only after this join.
    consumer.join();
    EXPECT_EQ(disorder, 0u);
    EXPECT_EQ(received + ring.droppedFrames(), sent);
}

} // namespace
} // namespace velnor
