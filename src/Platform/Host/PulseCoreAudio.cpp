/*
 * Turns the default sink's monitor into a tap and runs a record stream for each started I/O
 * procedure. makeTap copies the monitor's name and rate into the tap, and startIOProc opens a
 * stream from them whose pieces go to the procedure's block. The stream is kept in the Proc under
 * the registry's mutex, but opened and closed with that mutex released.
 */
#include "Platform/Host/PulseCoreAudio.hpp"

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseRecordStream.hpp"

#include <utility>

namespace velnor {

namespace {
constexpr std::uint32_t kTapChannels = 2;
// Pieces of about 10 ms, close to what the platform's I/O cycle hands over.
constexpr std::uint32_t kFragmentFrames = 512;
// Far above the device identifiers the connection gives out.
constexpr AudioObjectID kFirstObjectID = 0x40000000;
} // namespace

struct PulseCoreAudio::Proc : IOProc {
    // Under the registry's mutex; set while running.
    std::unique_ptr<PulseRecordStream> stream;
};

struct PulseCoreAudio::State : Registry {
    explicit State(PulseConnection& connection)
        : Registry(hardware, kFirstObjectID)
        , hardware(connection) {}

    PulseAudioHardware hardware;
};

PulseCoreAudio::PulseCoreAudio(PulseConnection& connection)
    : PulseCoreAudio(connection, std::make_shared<State>(connection)) {}

PulseCoreAudio::PulseCoreAudio(PulseConnection& connection, std::shared_ptr<State> state)
    : TapHardwareModel(state)
    , connection_(connection)
    , state_(std::move(state)) {
    subscription_ = connection.observe(changeObserver());
}

PulseCoreAudio::~PulseCoreAudio() {
    // Ends the subscription before the streams are torn down, while the state its observer works
    // on still exists.
    subscription_ = {};
    for (auto& proc : takeIOProcs())
        static_cast<Proc&>(*proc).stream.reset();
}

OSStatus PulseCoreAudio::makeTap(const TapDescription&, Tap& tap) {
    const auto sink = connection_.device(connection_.defaultSink());
    // Without a default sink, a positive rate or a monitor name there is nothing to record, so the
    // tap is left untouched.
    if (!sink || sink->rate <= 0 || sink->monitor.empty())
        return AudioHardwareStatus::illegalOperation;
    tap.source = sink->monitor;
    tap.format = AudioStreamDescription::float32(sink->rate, kTapChannels, true);
    tap.deliveredRate = sink->rate;
    return AudioStatus::noErr;
}

std::shared_ptr<TapHardwareModel::IOProc> PulseCoreAudio::makeIOProc() const {
    return std::make_shared<Proc>();
}

OSStatus PulseCoreAudio::startIOProc(std::unique_lock<std::mutex>& lock, const std::shared_ptr<IOProc>& proc,
                                     const Tap& tap) {
    // Taken while the lock is held, so the stream's callback has its own hold on the block and
    // never reads the Proc.
    auto block = proc->block;
    lock.unlock();
    // The sample time lives with the stream's reader, which only the stream's thread runs.
    auto sampleTime = std::make_shared<double>(0);
    OSStatus status = AudioStatus::noErr;
    auto stream = PulseRecordStream::open(
        connection_, {tap.source, tap.format.sampleRate, kTapChannels, kFragmentFrames},
        [block, sampleTime](const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
            AudioBufferList list;
            // The size is in bytes: 512 stereo frames make 512 * 2 * 4 = 4096.
            list.push({kTapChannels, static_cast<std::uint32_t>(frames * kTapChannels * sizeof(float)),
                       const_cast<float*>(samples)});
            // Stamped before the count advances, so the time is that of the piece's first frame:
            // 0, then 512 after a piece of 512 frames.
            const AudioTimeStamp stamp{*sampleTime, hostTime,
                                       AudioTimeStamp::kSampleTimeValid | AudioTimeStamp::kHostTimeValid};
            *sampleTime += frames;
            (*block)(&stamp, &list, &stamp, nullptr, nullptr);
        },
        nullptr, status);
    if (!stream)
        return AudioHardwareStatus::badDevice;
    lock.lock();
    // The registry may have changed while the lock was released, so the procedure must still be
    // registered under its id, be the same object and not be running. The lock stays held on
    // return only when the stream is stored.
    auto it = state_->procs.find(proc->id);
    if (it == state_->procs.end() || it->second != proc || proc->running) {
        lock.unlock();
        return AudioStatus::noErr; // destroyed or started meanwhile: this stream goes with the scope
    }
    proc->running = true;
    static_cast<Proc&>(*proc).stream = std::move(stream);
    return AudioStatus::noErr;
}

void PulseCoreAudio::stopIOProc(std::unique_lock<std::mutex>& lock, IOProc& proc, bool) {
    // Moved out under the lock, so the Proc no longer owns the stream when others can reach it.
    // Closing it with the lock held could deadlock with a callback that needs the registry.
    auto stream = std::move(static_cast<Proc&>(proc).stream);
    lock.unlock();
    // Waits for the callback in flight, unless this is it.
    stream.reset();
}

} // namespace velnor
