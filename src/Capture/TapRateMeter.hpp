#pragma once

#include "Capture/TapDelivery.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioStreamDescription.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velnor {

// Settles the true rate of one tap build. A tap may report one rate and run at its output device's
// nominal rate; when the two differ, the meter holds the first `window` seconds of buffers, times them
// against the host clock, picks the candidate nearest to the measurement, replays the held buffers
// (in order, with their own time stamps) through that candidate's delivery and from then on passes
// every buffer straight through it.
//
// No lock: receive() runs only on the tap's I/O thread, and finish() only after the I/O procedure has
// stopped. All hold storage is allocated when the meter is made.
class TapRateMeter {
public:
    using Sink =
        std::function<void(const AudioBufferList& list, const AudioTimeStamp& time, TapDelivery& delivery)>;

    static constexpr std::size_t kMaxHeldLists = 512;

    // None when a delivery for some candidate cannot be made.
    static std::unique_ptr<TapRateMeter> make(const AudioStreamDescription& reported,
                                              std::optional<double> deviceRate,
                                              const AudioStreamDescription& output, double window, Sink sink);

    void receive(const AudioBufferList& list, const AudioTimeStamp& time);
    // Forces the decision when none was made, so held audio is not lost.
    void finish();

    // Null until the decision.
    const TapDelivery* chosen() const { return chosen_; }
    std::optional<double> measuredRate() const { return measuredRate_; }
    std::size_t candidateCount() const { return candidates_.size(); }

private:
    struct Candidate {
        double rate;
        std::unique_ptr<TapDelivery> delivery;
    };
    TapRateMeter(double reportedRate, std::optional<double> deviceRate, double window, Sink sink);
    bool hold(const AudioBufferList& list, const AudioTimeStamp& time, double host);
    std::optional<double> measure(std::optional<double> endingAt) const;
    void settle(std::optional<double> endingAt);
    void logDecision() const;
    void replayHeld();

    double reportedRate_;
    std::optional<double> deviceRate_;
    std::optional<double> measuredRate_;
    double window_;
    std::vector<Candidate> candidates_;
    Sink sink_;
    TapDelivery* chosen_ = nullptr;

    std::uint32_t bufferCount_ = 1;
    std::size_t bytesPerBuffer_ = 0;
    std::vector<std::unique_ptr<std::byte[]>> storage_;
    std::size_t used_ = 0;
    std::vector<std::size_t> blockOffsets_;
    std::vector<AudioTimeStamp> blockTimes_;
    std::vector<std::uint32_t> blockFrames_;
    std::vector<std::uint32_t> blockSizes_; // kMaxHeldLists x bufferCount
    std::vector<std::uint32_t> channelsPerBuffer_;
    std::size_t blockCount_ = 0;
    AudioBufferList replayList_;
    std::uint64_t framesHeld_ = 0;
    std::optional<double> firstHost_;
    std::optional<double> lastHost_;
};

} // namespace velnor
