/*
 * Plays a named sound from start to end as one job on a serial queue. play() only posts; playNow()
 * looks up the file, decodes it whole into memory, then opens a playback stream under the loop's
 * lock, writes the samples and waits for them to drain. The stream callbacks do nothing but signal
 * the connection, so that its waits test their conditions again.
 */
#include "Platform/Host/PulseSoundOutput.hpp"

#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseLibrary.hpp"
#include "Support/SerialQueue.hpp"

#include <chrono>
#include <map>
#include <sndfile.h>
#include <vector>

namespace velnor {

namespace {
constexpr auto kStreamTimeout = std::chrono::seconds(3);
// A sound still playing after this time is cut off by the disconnect.
constexpr auto kDrainTimeout = std::chrono::seconds(10);

struct Decoded {
    std::vector<float> samples; // interleaved
    int channels = 0;
    int rate = 0;
};

// Yields nothing when the file cannot be opened, holds no samples, or has a rate or channel count
// that a stream could not take.
std::optional<Decoded> decode(const std::filesystem::path& file) {
    // Zeroed because libsndfile reads `format` from it on opening, and expects 0 for a file that
    // describes itself.
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound)
        return std::nullopt;
    Decoded decoded;
    decoded.channels = info.channels;
    decoded.rate = info.samplerate;
    decoded.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t read = sf_readf_float(sound, decoded.samples.data(), info.frames);
    sf_close(sound);
    // Cuts the buffer to the frames really read: if a stereo header promises 44100 and 40000 come,
    // 80000 of the 88200 floats stay.
    decoded.samples.resize(std::size_t(std::max<sf_count_t>(read, 0)) * std::size_t(info.channels));
    if (decoded.samples.empty() || decoded.channels <= 0 || decoded.channels > int(PA_CHANNELS_MAX) ||
        decoded.rate <= 0)
        return std::nullopt;
    return decoded;
}

void wake(pa_stream*, void* connection) {
    static_cast<PulseConnection*>(connection)->signal();
}

// The success argument is ignored, since playNow() looks at the state of the operation instead.
void drained(pa_stream*, int, void* connection) {
    static_cast<PulseConnection*>(connection)->signal();
}
} // namespace

PulseSoundOutput::PulseSoundOutput(PulseConnection& connection, std::filesystem::path themeFolder)
    : connection_(connection)
    , folder_(std::move(themeFolder))
    , queue_(std::make_unique<SerialQueue>("com.velnor.app.sound", Priority::userInitiated)) {}

// `queue_` is declared last and so destroyed first, while the members its jobs use still exist.
// Defaulted here, where SerialQueue is a complete type.
PulseSoundOutput::~PulseSoundOutput() = default;

std::optional<std::string> PulseSoundOutput::themeFile(std::string_view name) {
    static const std::map<std::string_view, std::string> files{
        {"Pop", "message-new-instant.oga"}, {"Morse", "service-login.oga"},      {"Glass", "complete.oga"},
        {"Basso", "dialog-error.oga"},      {"Tink", "audio-volume-change.oga"},
    };
    auto it = files.find(name);
    if (it == files.end())
        return std::nullopt;
    return it->second;
}

void PulseSoundOutput::play(std::string_view name) {
    // The name is copied, as the caller's view may be gone by the time the job runs.
    queue_->post([this, name = std::string(name)] { playNow(name); });
}

void PulseSoundOutput::tellOnce(std::atomic<bool>& told, std::string_view what, const std::string& name) {
    // The exchange lets one caller through even if several come at once. There is one flag per
    // reason, not per name, so a second sound without a file is not logged.
    if (!told.exchange(true))
        log_.notice("%{public}s: the sound %{public}s does not play", std::string(what), name);
}

void PulseSoundOutput::playNow(const std::string& name) {
    const auto file = themeFile(name);
    // Decoding comes before the loop lock is taken, so reading the disk does not hold up the
    // connection's events.
    const auto decoded = file ? decode(folder_ / *file) : std::nullopt;
    if (!decoded) {
        tellOnce(toldNoFile_, "no sound file", name);
        return;
    }
    PulseConnection::LoopLock lock(connection_);
    pa_context* context = connection_.context();
    if (!context) {
        tellOnce(toldNoServer_, "no sound server", name);
        return;
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(decoded->rate),
                                      static_cast<std::uint8_t>(decoded->channels)};
    pa_stream* stream = libpulse::api().pa_stream_new(context, "Velnor sound", &sampleFormat, nullptr);
    if (!stream)
        return;
    libpulse::api().pa_stream_set_state_callback(stream, wake, &connection_);
    auto state = [stream] { return libpulse::api().pa_stream_get_state(stream); };
    // The null device name selects the default sink. The wait also ends when the stream fails,
    // hence the separate test for the ready state.
    const bool ready = libpulse::api().pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS,
                                                                  nullptr, nullptr) >= 0 &&
                       connection_.waitUntil(
                           [&] { return state() != PA_STREAM_CREATING && state() != PA_STREAM_UNCONNECTED; },
                           kStreamTimeout) &&
                       state() == PA_STREAM_READY;
    // The whole sound goes in one write, its size in bytes: one second of stereo at 48 kHz is
    // 384000. With no free callback given, libpulse copies the data.
    if (ready && libpulse::api().pa_stream_write(stream, decoded->samples.data(),
                                                 decoded->samples.size() * sizeof(float), nullptr, 0,
                                                 PA_SEEK_RELATIVE) >= 0) {
        // Without the drain, the disconnect below would discard what has not been heard yet.
        if (pa_operation* drain = libpulse::api().pa_stream_drain(stream, drained, &connection_)) {
            connection_.waitUntil(
                [&] { return libpulse::api().pa_operation_get_state(drain) != PA_OPERATION_RUNNING; },
                kDrainTimeout);
            libpulse::api().pa_operation_unref(drain);
        }
    }
    // Reached after failures and timeouts too, so the stream is released on each path that created
    // it.
    libpulse::api().pa_stream_set_state_callback(stream, nullptr, nullptr);
    libpulse::api().pa_stream_disconnect(stream);
    libpulse::api().pa_stream_unref(stream);
}

} // namespace velnor
