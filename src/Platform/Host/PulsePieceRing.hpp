#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velnor {

// Pieces of interleaved float frames, each with the host time of its first frame, passed from one
// producer thread to one consumer thread. Everything is allocated when the ring is made: `push` never
// allocates, locks or waits, so a thread that must not stall can hand its audio on. A piece that does not
// fit is dropped whole and counted; nothing is overwritten.
class PulsePieceRing {
public:
    // Room for `frameCapacity` frames of `channels` channels at `rate`, in at most `pieceCapacity` pieces.
    PulsePieceRing(std::size_t frameCapacity, std::uint32_t channels, double rate, std::size_t pieceCapacity);

    PulsePieceRing(const PulsePieceRing&) = delete;
    PulsePieceRing& operator=(const PulsePieceRing&) = delete;

    // Producer: false when the piece was dropped for want of room.
    bool push(const float* samples, std::uint32_t frames, std::uint64_t hostTime);

    // Consumer: hands the oldest piece to `deliver(samples, frames, hostTime)`, in two calls where it wraps
    // around the end of the ring (the second stamped where it starts), and frees its room once `deliver`
    // has returned. False when the ring is empty.
    template <class Deliver> bool pop(Deliver&& deliver) {
        const std::uint64_t piece = readPieces_;
        if (piece == publishedPieces_.load(std::memory_order_acquire))
            return false;
        const Piece& p = pieces_[piece % pieceCapacity_];
        const std::size_t start = std::size_t(readFrames_ % frameCapacity_);
        const std::uint32_t first = std::uint32_t(std::min<std::size_t>(p.frames, frameCapacity_ - start));
        deliver(samples_.get() + start * channels_, first, p.hostTime);
        if (first < p.frames)
            deliver(samples_.get(), p.frames - first, p.hostTime + nanos(first));
        readFrames_ += p.frames;
        readPieces_ = piece + 1;
        consumedFrames_.store(readFrames_, std::memory_order_release);
        consumedPieces_.store(readPieces_, std::memory_order_release);
        return true;
    }

    std::size_t frameCapacity() const { return frameCapacity_; }
    // Pieces and frames dropped so far; any thread.
    std::uint64_t droppedPieces() const { return droppedPieces_.load(std::memory_order_relaxed); }
    std::uint64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }

private:
    struct Piece {
        std::uint32_t frames = 0;
        std::uint64_t hostTime = 0;
    };

    std::uint64_t nanos(std::uint32_t frames) const;

    const std::size_t frameCapacity_;
    const std::uint32_t channels_;
    const double rate_;
    const std::size_t pieceCapacity_;
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<Piece[]> pieces_;

    // The producer's own.
    std::uint64_t writtenFrames_ = 0;
    std::uint64_t writtenPieces_ = 0;
    // The consumer's own.
    std::uint64_t readFrames_ = 0;
    std::uint64_t readPieces_ = 0;

    std::atomic<std::uint64_t> publishedPieces_{0};
    std::atomic<std::uint64_t> consumedFrames_{0};
    std::atomic<std::uint64_t> consumedPieces_{0};
    std::atomic<std::uint64_t> droppedPieces_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
};

} // namespace velnor
