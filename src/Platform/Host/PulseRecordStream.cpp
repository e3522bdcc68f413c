#include "Platform/Host/PulseRecordStream.hpp"

#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Platform/Audio/HostClock.hpp"
#include "Platform/Host/PulseConnection.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pulse/pulseaudio.h>
#include <utility>

namespace velnor {

namespace {
constexpr auto kOpenTimeout = std::chrono::seconds(3);
}

std::int64_t PulseStreamClock::nanos(std::uint64_t frames) const {
    return rate_ > 0 ? static_cast<std::int64_t>(std::llround(double(frames) * 1e9 / rate_)) : 0;
}

std::uint64_t PulseStreamClock::stamp(std::uint64_t now, std::uint32_t frames) {
    const auto arrival = static_cast<std::int64_t>(now);
    if (!anchored_) {
        anchored_ = true;
        anchor_ = arrival - nanos(frames);
        framesSinceAnchor_ = 0;
        windowStart_ = arrival;
        windowEmpty_ = true;
    } else {
        const std::int64_t lateness = arrival - (anchor_ + nanos(framesSinceAnchor_ + frames));
        windowMinimum_ = windowEmpty_ ? lateness : std::min(windowMinimum_, lateness);
        windowEmpty_ = false;
        if (arrival - windowStart_ >= kWindowNanos) {
            if (std::llabs(windowMinimum_) > kToleranceNanos)
                anchor_ += windowMinimum_;
            windowStart_ = arrival;
            windowEmpty_ = true;
        }
    }
    const std::int64_t first = anchor_ + nanos(framesSinceAnchor_);
    framesSinceAnchor_ += frames;
    return first > 0 ? std::uint64_t(first) : 0;
}

struct PulseRecordStream::Impl : std::enable_shared_from_this<Impl> {
    Impl(PulseConnection& c, Reader r, Ended e)
        : connection(c)
        , reader(std::move(r))
        , ended(std::move(e)) {}

    PulseConnection& connection;
    Reader reader;
    Ended ended;
    // Under the loop's lock.
    pa_stream* stream = nullptr;
    bool recording = false;
    std::uint32_t bytesPerFrame = 0;
    PulseStreamClock clock;

    // Under the loop's lock.
    void close() {
        if (!stream)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(std::exchange(stream, nullptr));
    }

    static void onState(pa_stream* s, void* userdata) {
        auto self = static_cast<Impl*>(userdata)->shared_from_this();
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            self->recording = true;
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            if (self->recording) {
                self->recording = false;
                self->close();
                if (self->ended)
                    self->ended();
            }
            break;
        default:
            break;
        }
        self->connection.signal();
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        // Keeps the stream's state alive should the reader drop the last owner.
        auto self = static_cast<Impl*>(userdata)->shared_from_this();
        while (self->stream == s) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                return;
            // A hole (data lost) is skipped: the clock finds the gap from the arrivals.
            if (data) {
                const auto frames = static_cast<std::uint32_t>(bytes / self->bytesPerFrame);
                const std::uint64_t host = self->clock.stamp(HostClock::now(), frames);
                self->reader(static_cast<const float*>(data), frames, host);
                if (self->stream != s)
                    return; // stopped by the reader; the peeked piece went with the stream
            }
            pa_stream_drop(s);
        }
    }
};

PulseRecordStream::PulseRecordStream(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(PulseConnection& connection,
                                                           const Request& request, Reader reader, Ended ended,
                                                           OSStatus& status) {
    status = AudioStatus::noErr;
    auto impl = std::make_shared<Impl>(connection, std::move(reader), std::move(ended));
    PulseConnection::LoopLock lock(connection);
    pa_context* context = connection.context();
    if (!context) {
        status = AudioHardwareStatus::badDevice;
        return nullptr;
    }
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(request.rate),
                                static_cast<std::uint8_t>(request.channels)};
    if (request.rate <= 0 || request.channels == 0 || request.channels > PA_CHANNELS_MAX ||
        !pa_sample_spec_valid(&sampleFormat)) {
        status = AudioStatus::paramError;
        return nullptr;
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
    impl->stream = pa_stream_new(context, "Velnor", &sampleFormat, &map);
    if (!impl->stream) {
        status = AudioHardwareStatus::unspecified;
        return nullptr;
    }
    impl->bytesPerFrame = static_cast<std::uint32_t>(pa_frame_size(&sampleFormat));
    impl->clock = PulseStreamClock(request.rate);
    pa_stream_set_state_callback(impl->stream, Impl::onState, impl.get());
    pa_stream_set_read_callback(impl->stream, Impl::onRead, impl.get());
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = request.fragmentFrames * impl->bytesPerFrame;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(impl->stream, request.source.c_str(), &attributes, flags) < 0) {
        impl->close();
        status = AudioHardwareStatus::badDevice;
        return nullptr;
    }
    const bool ready = connection.waitUntil(
        [&impl] {
            if (!impl->stream)
                return true;
            const pa_stream_state_t state = pa_stream_get_state(impl->stream);
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        },
        kOpenTimeout);
    if (!ready || !impl->stream || pa_stream_get_state(impl->stream) != PA_STREAM_READY) {
        impl->close();
        status = AudioHardwareStatus::badDevice;
        return nullptr;
    }
    return std::unique_ptr<PulseRecordStream>(new PulseRecordStream(std::move(impl)));
}

PulseRecordStream::~PulseRecordStream() {
    stop();
}

void PulseRecordStream::stop() {
    PulseConnection::LoopLock lock(impl_->connection);
    impl_->recording = false;
    impl_->close();
}

} // namespace velnor
