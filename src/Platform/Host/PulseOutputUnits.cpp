/*
 * Records from a source on behalf of an output unit. startIO() opens a PulseRecordStream whose
 * reader, on the stream's thread, publishes a slice of each piece in the unit and calls the input
 * callback; a fill() made from that callback copies out of the slice. stopIO() takes the stream
 * out of the unit and ends it. Start and stop meet on `streamMutex` and the stop count, while the
 * cycle fields are left to the stream's thread once it runs.
 */
#include "Platform/Host/PulseOutputUnits.hpp"

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseRecordStream.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace velnor {

namespace {
// Pieces of about 20 ms at 48 kHz.
constexpr std::uint32_t kFragmentFrames = 1024;
} // namespace

struct PulseOutputUnits::PulseUnit : Unit {
    std::mutex streamMutex;
    // Under `streamMutex`: the running stream, and a count of stops, so a start that took its time cannot
    // leave a stream running after a stop that came meanwhile.
    std::unique_ptr<PulseRecordStream> stream;
    std::uint64_t stops = 0;

    // The stream's thread's own: the cycle being rendered.
    const float* cycle = nullptr;
    std::uint32_t cycleFrames = 0;
    std::uint32_t channels = 0;
    // Frames handed out since startIO(), which is the sample time of the next cycle.
    double sampleTime = 0;
};

// The function sits behind a shared pointer so that each stream's `ended` callback holds its own
// reference and does not reach back into this object.
PulseOutputUnits::PulseOutputUnits(PulseConnection& connection, std::function<void(AudioDeviceID)> deviceLost)
    : connection_(connection)
    , deviceLost_(std::make_shared<const std::function<void(AudioDeviceID)>>(std::move(deviceLost))) {}

PulseOutputUnits::~PulseOutputUnits() = default;

std::unique_ptr<OutputUnitModel::Unit> PulseOutputUnits::makeUnit() {
    return std::make_unique<PulseUnit>();
}

AudioPropertyResult<AudioStreamDescription> PulseOutputUnits::deviceFormat(AudioDeviceID device) const {
    const auto found = connection_.device(device);
    if (!found)
        return AudioPropertyResult<AudioStreamDescription>::failure(AudioHardwareStatus::badObject);
    // A device that is no source is still described, with zero channels, instead of being refused.
    return AudioStreamDescription::float32(found->rate, found->isSource ? found->channels : 0, false);
}

AudioDeviceID PulseOutputUnits::readBack(Unit& unit) const {
    const AudioDeviceID bound = OutputUnitModel::readBack(unit);
    const auto found = connection_.device(bound);
    return found && found->isSource ? bound : kAudioObjectUnknown;
}

OSStatus PulseOutputUnits::startIO(Unit& base, AudioDeviceID device, const AudioStreamDescription& client) {
    auto& unit = static_cast<PulseUnit&>(base);
    const auto source = connection_.device(device);
    if (!source || !source->isSource)
        return AudioHardwareStatus::badDevice;
    std::uint64_t stops;
    {
        // The lock is not held across the slow open, so a stopIO() meanwhile need not wait for the
        // server; comparing the count afterwards reveals it.
        std::lock_guard lock(unit.streamMutex);
        stops = unit.stops;
    }
    // Set before open(), since the reader may already run on its own thread before open() returns.
    unit.channels = client.channelsPerFrame;
    unit.sampleTime = 0;
    PulseUnit* raw = &unit; // the stream is stopped before the unit goes
    OSStatus status = AudioStatus::noErr;
    auto stream = PulseRecordStream::open(
        connection_, {source->name, client.sampleRate, client.channelsPerFrame, kFragmentFrames},
        [raw, rate = client.sampleRate](const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
            // A piece of 10000 frames becomes cycles of 4096, 4096 and 1808; at 48 kHz the second
            // is stamped 85,333,333 ns after the first.
            for (std::uint32_t done = 0; done < frames;) {
                const std::uint32_t n = std::min(frames - done, kMaxCycleFrames);
                raw->cycle = samples + std::size_t(done) * raw->channels;
                raw->cycleFrames = n;
                const AudioTimeStamp stamp{raw->sampleTime,
                                           hostTime + std::uint64_t(double(done) * 1e9 / rate),
                                           AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid};
                raw->sampleTime += n;
                (void)callInput(*raw, stamp, n);
                done += n;
            }
            // The samples are valid only during this call, so a later fill() has to find no cycle
            // and fail.
            raw->cycle = nullptr;
            raw->cycleFrames = 0;
        },
        [lost = deviceLost_, device] {
            if (*lost)
                (*lost)(device);
        },
        status);
    if (!stream)
        return status;
    // Declared after `stream`, so on the early return the lock is released first and the stream
    // ends without it.
    std::lock_guard lock(unit.streamMutex);
    if (unit.stops != stops)
        return AudioStatus::noErr; // stopped meanwhile: this stream ends here
    unit.stream = std::move(stream);
    return AudioStatus::noErr;
}

void PulseOutputUnits::stopIO(Unit& base) {
    auto& unit = static_cast<PulseUnit&>(base);
    std::unique_ptr<PulseRecordStream> stream;
    {
        std::lock_guard lock(unit.streamMutex);
        ++unit.stops;
        // Only moved out here: ending the stream can wait for a cycle, and that cycle may itself
        // want this lock.
        stream = std::move(unit.stream);
    }
    // Waits for the cycle in flight, unless this is it.
    stream.reset();
}

OSStatus PulseOutputUnits::fill(Unit& base, std::uint32_t frames, AudioBufferList& data) {
    auto& unit = static_cast<PulseUnit&>(base);
    // Fewer frames than the cycle holds are allowed and copy its beginning; more are refused, as
    // is a buffer count other than one per channel.
    if (!unit.cycle || frames > unit.cycleFrames || data.count() != unit.channels)
        return AudioStatus::paramError;
    // Splits interleaved samples into one buffer per channel: with 2 channels, frame 3 of channel
    // 1 comes from index 7.
    for (std::uint32_t c = 0; c < unit.channels; ++c) {
        auto* out = static_cast<float*>(data[c].data);
        for (std::uint32_t k = 0; k < frames; ++k)
            out[k] = unit.cycle[std::size_t(k) * unit.channels + c];
    }
    return AudioStatus::noErr;
}

} // namespace velnor
