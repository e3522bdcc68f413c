/*
 * Finds out which of at most two sample rates a tap runs at by counting frames against host time.
 * receive() holds lists until the window has passed, a list has no host time or a list cannot be
 * held; settle() then measures, picks a candidate and replays what was held. The list that
 * triggered the decision follows after the replay, which keeps the order. With a single candidate
 * make() decides at once and nothing is held. Once made, the choice stays for the life of the
 * meter.
 */
#include "Capture/TapRateMeter.hpp"

#include "Capture/RecordingTimeline.hpp"
#include "Capture/SystemAudioFormat.hpp"
#include "Services/Log/VelLog.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace velnor {

namespace {
std::string whole(double value) {
    return std::to_string(static_cast<long long>(value));
}
} // namespace

TapRateMeter::TapRateMeter(double reportedRate, std::optional<double> deviceRate, double window, Sink sink)
    : reportedRate_(reportedRate)
    , deviceRate_(deviceRate)
    , window_(window)
    , sink_(std::move(sink)) {}

std::unique_ptr<TapRateMeter> TapRateMeter::make(const AudioStreamDescription& reported,
                                                 std::optional<double> deviceRate,
                                                 const AudioStreamDescription& output, double window,
                                                 Sink sink) {
    std::unique_ptr<TapRateMeter> meter(
        new TapRateMeter(reported.sampleRate, deviceRate, window, std::move(sink)));
    std::vector<double> rates{reported.sampleRate};
    // Rates less than 0.5 Hz apart count as one: 48000 and 48000.2 give a single candidate and no
    // measuring.
    if (deviceRate && *deviceRate > 0 && std::abs(*deviceRate - reported.sampleRate) >= 0.5)
        rates.push_back(*deviceRate);
    for (double rate : rates) {
        AudioStreamDescription input = reported;
        input.sampleRate = rate;
        auto delivery = TapDelivery::make(input, output);
        if (!delivery)
            return nullptr;
        meter->candidates_.push_back({rate, std::move(delivery)});
    }
    // Planar audio has one buffer per channel, interleaved audio one in all. hold() refuses lists
    // with a different count.
    const bool planar = (reported.formatFlags & AudioStreamDescription::kFlagIsNonInterleaved) != 0;
    meter->bufferCount_ =
        planar ? std::clamp<std::uint32_t>(reported.channelsPerFrame, 1, kMaxAudioChannels) : 1;
    if (meter->candidates_.size() == 1) {
        meter->chosen_ = meter->candidates_.front().delivery.get();
        return meter;
    }
    const double higher = std::max(rates[0], rates[1]);
    const std::uint32_t bytesPerFrame = reported.bytesPerFrame == 0 ? 1 : reported.bytesPerFrame;
    // Room for one and a half windows at the faster rate. With a 0.5 s window, 44100 and 48000 Hz
    // and 4 bytes per frame, that is 36000 frames or 144000 bytes per buffer.
    meter->bytesPerBuffer_ = static_cast<std::size_t>(std::ceil(window * higher * 1.5)) * bytesPerFrame;
    for (std::uint32_t i = 0; i < meter->bufferCount_; ++i)
        // Zeroed here so its pages are faulted in now, not on the I/O thread while holding.
        meter->storage_.push_back(std::make_unique<std::byte[]>(meter->bytesPerBuffer_));
    meter->blockOffsets_.resize(kMaxHeldLists);
    meter->blockTimes_.resize(kMaxHeldLists);
    meter->blockFrames_.resize(kMaxHeldLists);
    meter->blockSizes_.resize(kMaxHeldLists * meter->bufferCount_);
    meter->channelsPerBuffer_.resize(meter->bufferCount_);
    meter->replayList_.setCount(meter->bufferCount_);
    return meter;
}

void TapRateMeter::receive(const AudioBufferList& list, const AudioTimeStamp& time) {
    if (!chosen_) {
        const std::optional<double> host = RecordingTimeline::hostSeconds(time);
        if (!host) {
            // A list without host time cannot mark the end of the span, so the measurement uses
            // the held lists alone.
            settle(std::nullopt);
        } else if (firstHost_ && *host - *firstHost_ >= window_) {
            // This list's start closes the span; its own frames lie after it and are not counted.
            settle(host);
        } else if (hold(list, time, *host)) {
            return;
        } else {
            settle(host);
        }
    }
    sink_(list, time, *chosen_);
}

void TapRateMeter::finish() {
    if (!chosen_)
        settle(std::nullopt);
}

bool TapRateMeter::hold(const AudioBufferList& list, const AudioTimeStamp& time, double host) {
    // Every check comes before the first copy, so a refused list leaves the held state unchanged
    // and can be passed on by receive() after the replay.
    if (list.count() != bufferCount_ || blockCount_ >= kMaxHeldLists)
        return false;
    std::size_t largest = 0;
    for (const AudioBuffer& b : list.buffers()) {
        if (b.data == nullptr)
            return false;
        // All buffers of a block start at the same offset, so each block takes up as much as its
        // largest buffer.
        largest = std::max<std::size_t>(largest, b.dataByteSize);
    }
    if (used_ + largest > bytesPerBuffer_)
        return false;
    for (std::uint32_t i = 0; i < bufferCount_; ++i) {
        std::memcpy(storage_[i].get() + used_, list[i].data, list[i].dataByteSize);
        blockSizes_[blockCount_ * bufferCount_ + i] = list[i].dataByteSize;
        channelsPerBuffer_[i] = list[i].numberChannels;
    }
    const std::uint32_t frames = SystemAudioFormat::frameCount(list);
    blockOffsets_[blockCount_] = used_;
    blockTimes_[blockCount_] = time;
    blockFrames_[blockCount_] = frames;
    ++blockCount_;
    used_ += largest;
    framesHeld_ += frames;
    // Set only once a list is really held, so the span and the frame count begin at the same list.
    if (!firstHost_)
        firstHost_ = host;
    lastHost_ = host;
    return true;
}

// Divides frames by the seconds between first start and end. Take 50 lists of 480 frames, 0.01 s
// apart: a following list at 0.50 s gives 24000 / 0.50 = 48000. Without one the end is the last
// start, 0.49 s, and its 480 frames are left out: 23520 / 0.49 = 48000.
std::optional<double> TapRateMeter::measure(std::optional<double> endingAt) const {
    if (!firstHost_)
        return std::nullopt;
    double end;
    double frames;
    if (endingAt) {
        end = *endingAt;
        frames = double(framesHeld_);
    } else {
        if (blockCount_ < 2 || !lastHost_)
            return std::nullopt;
        end = *lastHost_;
        // The last list started at lastHost, so its frames lie after the end.
        frames = double(framesHeld_ - blockFrames_[blockCount_ - 1]);
    }
    const double span = end - *firstHost_;
    if (span > 0 && frames > 0)
        return frames / span;
    return std::nullopt;
}

void TapRateMeter::settle(std::optional<double> endingAt) {
    measuredRate_ = measure(endingAt);
    // The front candidate is the reported rate; it stands when there is no measurement or on a
    // tie. Measured 47900 against 44100 and 48000 gives distances of 3800 and 100, so 48000 wins.
    Candidate* choice = &candidates_.front();
    if (measuredRate_)
        for (auto& candidate : candidates_)
            if (std::abs(candidate.rate - *measuredRate_) < std::abs(choice->rate - *measuredRate_))
                choice = &candidate;
    // Must be set before the log and the replay, which both read it.
    chosen_ = choice->delivery.get();
    logDecision();
    replayHeld();
}

void TapRateMeter::logDecision() const {
    // Front or back is enough, as make() adds two candidates at most.
    const double chosenRate =
        chosen_ == candidates_.front().delivery.get() ? candidates_.front().rate : candidates_.back().rate;
    VelLog::Context context{
        {"tapReports", whole(reportedRate_)},
        {"device", deviceRate_ ? whole(*deviceRate_) : "none"},
        {"measured", measuredRate_ ? std::to_string(std::lround(*measuredRate_)) : "none"},
        {"chosen", whole(chosenRate)}};
    // Warns when even the nearest candidate is more than 5% off: 40000 measured against 44100
    // differs by about 9.3%.
    const bool unexpected = measuredRate_ && std::abs(*measuredRate_ - chosenRate) / chosenRate > 0.05;
    if (unexpected) {
        context.emplace("unexpected", "true");
        VelLog::warn(VelLog::Category::capture, "systemTapRateMeasured", std::move(context));
    } else {
        VelLog::info(VelLog::Category::capture, "systemTapRateMeasured", std::move(context));
    }
}

void TapRateMeter::replayHeld() {
    if (storage_.empty())
        return;
    for (std::size_t block = 0; block < blockCount_; ++block) {
        // The list points into the hold storage without copying, so the sink gets the bytes just
        // as hold() stored them.
        for (std::uint32_t i = 0; i < bufferCount_; ++i)
            replayList_[i] = AudioBuffer{channelsPerBuffer_[i], blockSizes_[block * bufferCount_ + i],
                                         storage_[i].get() + blockOffsets_[block]};
        sink_(replayList_, blockTimes_[block], *chosen_);
    }
    blockCount_ = 0;
    used_ = 0;
    framesHeld_ = 0;
}

} // namespace velnor
