/*
 * Implements the producer's half of the ring. The frame and piece counters only grow, and a
 * remainder turns them into positions; push() copies the samples, fills in the piece's entry and
 * only then publishes it to pop().
 */
#include "Platform/Host/PulsePieceRing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velnor {

// Sizes are raised to at least 1, so the remainders never divide by zero.
PulsePieceRing::PulsePieceRing(std::size_t frameCapacity, std::uint32_t channels, double rate,
                               std::size_t pieceCapacity)
    : frameCapacity_(std::max<std::size_t>(frameCapacity, 1))
    , channels_(std::max<std::uint32_t>(channels, 1))
    , rate_(rate)
    , pieceCapacity_(std::max<std::size_t>(pieceCapacity, 1))
    , samples_(new float[frameCapacity_ * channels_]())
    , pieces_(new Piece[pieceCapacity_]()) {}

std::uint64_t PulsePieceRing::nanos(std::uint32_t frames) const {
    return rate_ > 0 ? std::uint64_t(std::llround(double(frames) * 1e9 / rate_)) : 0;
}

bool PulsePieceRing::push(const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
    if (frames == 0)
        return true;
    // Acquire pairs with the release in pop(), so room counts as free only after the consumer has
    // finished reading it.
    const std::uint64_t usedFrames = writtenFrames_ - consumedFrames_.load(std::memory_order_acquire);
    const std::uint64_t usedPieces = writtenPieces_ - consumedPieces_.load(std::memory_order_acquire);
    if (usedPieces >= pieceCapacity_ || frames > frameCapacity_ - usedFrames) {
        droppedPieces_.fetch_add(1, std::memory_order_relaxed);
        droppedFrames_.fetch_add(frames, std::memory_order_relaxed);
        return false;
    }
    // With capacity 10, 18 frames written and 12 consumed, 4 fit: they start at 8, two go to the
    // end and two to the front.
    const std::size_t start = std::size_t(writtenFrames_ % frameCapacity_);
    const std::size_t first = std::min<std::size_t>(frames, frameCapacity_ - start);
    std::memcpy(samples_.get() + start * channels_, samples, first * channels_ * sizeof(float));
    if (first < frames)
        std::memcpy(samples_.get(), samples + first * channels_,
                    (frames - first) * channels_ * sizeof(float));
    pieces_[writtenPieces_ % pieceCapacity_] = {frames, hostTime};
    writtenFrames_ += frames;
    ++writtenPieces_;
    // Must come last: the release makes the samples and the entry visible to the consumer.
    publishedPieces_.store(writtenPieces_, std::memory_order_release);
    return true;
}

} // namespace velnor
