/*
 * Carries audio from a PulseAudio source to a reader through two threads. On the loop thread
 * onRead() stamps each piece with PulseStreamClock, pushes it into the ring and posts `wake`; on
 * the stream's own thread run() pops pieces and calls the reader. open() builds all this under the
 * loop's lock and waits for the stream to be ready. Shutting down goes in a fixed order: close()
 * cuts off the supply, then finish() lets the thread empty the ring and joins it, outside the
 * lock.
 */
#include "Platform/Host/PulseRecordStream.hpp"

#include "Platform/Audio/CoreAudioHardware.hpp"
#include "Platform/Audio/HostClock.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseLibrary.hpp"
#include "Platform/Host/PulsePieceRing.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <utility>

namespace velnor {

namespace {
constexpr auto kOpenTimeout = std::chrono::seconds(3);
}

std::int64_t PulseStreamClock::nanos(std::uint64_t frames) const {
    return rate_ > 0 ? static_cast<std::int64_t>(std::llround(double(frames) * 1e9 / rate_)) : 0;
}

// Stamps come from the anchor plus the frame count, not from the arrival. With 10 ms pieces, a
// first arrival at 100 ms puts the anchor at 90 ms; a second at 113 ms was expected at 110 ms, so
// it is 3 ms late, yet is stamped 100 ms.
std::uint64_t PulseStreamClock::stamp(std::uint64_t now, std::uint32_t frames) {
    const auto arrival = static_cast<std::int64_t>(now);
    if (!anchored_) {
        anchored_ = true;
        // A piece arrives once its last frame is recorded, so its first frame lies one piece
        // length earlier.
        anchor_ = arrival - nanos(frames);
        framesSinceAnchor_ = 0;
        windowStart_ = arrival;
        windowEmpty_ = true;
    } else {
        const std::int64_t lateness = arrival - (anchor_ + nanos(framesSinceAnchor_ + frames));
        windowMinimum_ = windowEmpty_ ? lateness : std::min(windowMinimum_, lateness);
        windowEmpty_ = false;
        // A smallest lateness of 50 ms over the window moves the anchor by 50 ms, already for this
        // piece; one of 30 ms changes nothing. A negative one moves it back in the same way.
        if (arrival - windowStart_ >= kWindowNanos) {
            if (std::llabs(windowMinimum_) > kToleranceNanos)
                anchor_ += windowMinimum_;
            windowStart_ = arrival;
            windowEmpty_ = true;
        }
    }
    const std::int64_t first = anchor_ + nanos(framesSinceAnchor_);
    framesSinceAnchor_ += frames;
    // The anchor is signed and can lie before zero when the clock reads less than one piece
    // length.
    return first > 0 ? std::uint64_t(first) : 0;
}

// Everything the two threads share. It is held by shared pointer because the reader's thread can
// outlive the PulseRecordStream, when the reader itself releases that object.
struct PulseRecordStream::Impl : std::enable_shared_from_this<Impl> {
    Impl(PulseConnection& c, std::string s, Reader r, Ended e)
        : connection(c)
        , source(std::move(s))
        , reader(std::move(r))
        , ended(std::move(e)) {
        sem_init(&wake, 0, 0);
    }
    ~Impl() { sem_destroy(&wake); }

    PulseConnection& connection;
    const std::string source;
    Reader reader;
    Ended ended;
    // Under the loop's lock.
    pa_stream* stream = nullptr;
    // True from the moment the stream is ready until it ends or is stopped; it decides whether
    // `ended` is called.
    bool recording = false;
    std::uint32_t bytesPerFrame = 0;
    double rate = 0;
    PulseStreamClock clock;

    // Filled on the loop thread, emptied on the reader's thread, which a post of `wake` sends looking.
    std::unique_ptr<PulsePieceRing> ring;
    sem_t wake;
    std::thread thread;
    std::thread::id readerThread;
    // What the ring holds goes to the reader, then the thread ends.
    std::atomic<bool> draining = false;
    // The reader is not called again.
    std::atomic<bool> halted = false;
    // The reader's thread's own.
    std::uint64_t droppedReported = 0;
    SystemLog logger{"com.velnor.app", "PulseRecordStream"};

    // Under the loop's lock.
    void close() {
        // Clearing `stream` makes a second call do nothing, so several paths may close without
        // asking who came first.
        if (!stream)
            return;
        // The callbacks go first, or the disconnect would report its own state change to
        // onState().
        libpulse::api().pa_stream_set_state_callback(stream, nullptr, nullptr);
        libpulse::api().pa_stream_set_read_callback(stream, nullptr, nullptr);
        libpulse::api().pa_stream_disconnect(stream);
        libpulse::api().pa_stream_unref(std::exchange(stream, nullptr));
    }

    void startThread() {
        // The thread owns a reference to this object, which keeps the ring and the reader alive
        // until run() returns.
        thread = std::thread([self = shared_from_this()] { self->run(); });
        pthread_setname_np(thread.native_handle(), "pulse-record");
        readerThread = thread.get_id();
    }

    // Off the reader's thread, once no piece is pushed any more.
    void finish() {
        if (!thread.joinable())
            return;
        // Set before the post: a thread woken earlier would find nothing to do and sleep again,
        // and the join would never end.
        draining.store(true, std::memory_order_release);
        sem_post(&wake);
        thread.join();
    }

    void run() {
        for (;;) {
            // Read before the ring: once it is set, every piece there will be is in the ring.
            const bool last = draining.load(std::memory_order_acquire);
            // Drops are reported as they are found, even while a slow reader never empties the ring.
            while (!halted.load(std::memory_order_acquire) &&
                   ring->pop([this](const float* samples, std::uint32_t frames, std::uint64_t hostTime) {
                       // Asked again here because a piece that wraps arrives in two calls, and the
                       // reader may stop the stream during the first.
                       if (!halted.load(std::memory_order_acquire))
                           reader(samples, frames, hostTime);
                   }))
                reportDrops();
            reportDrops();
            if (last || halted.load(std::memory_order_acquire))
                return;
            // The semaphore counts, so a post made between emptying the ring and this wait is not
            // lost. A signal that interrupts the wait only repeats it.
            while (sem_wait(&wake) != 0 && errno == EINTR) {
            }
        }
    }

    void reportDrops() {
        const std::uint64_t dropped = ring->droppedFrames();
        // The ring's count is a running total: with 1024 reported and 3072 dropped in all, the
        // message names 2048 new frames.
        if (dropped == droppedReported)
            return;
        logger.error("recording from %{public}s fell behind: %llu frames dropped (%llu in all), the reader "
                     "took longer than the %.*f s its buffer holds",
                     source, dropped - droppedReported, dropped, 1, double(ring->frameCapacity()) / rate);
        droppedReported = dropped;
    }

    static void onState(pa_stream* s, void* userdata) {
        // Holds a reference for the whole call, since `signal` below still needs this object if
        // `ended` lets go of the stream.
        auto self = static_cast<Impl*>(userdata)->shared_from_this();
        switch (libpulse::api().pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            self->recording = true;
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // A failure before the stream was ready is left to open(), which reads the state
            // itself. Clearing the flag first keeps `ended` to a single call.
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

    // Allocates nothing and never waits: a piece the ring cannot take is counted there, and the reader's
    // thread reports it.
    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        bool pushed = false;
        while (self->stream == s) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (libpulse::api().pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                break;
            // A hole (data lost) is skipped: the clock finds the gap from the arrivals.
            if (data) {
                const auto frames = static_cast<std::uint32_t>(bytes / self->bytesPerFrame);
                // The clock is advanced even for a piece the ring then refuses, so a drop leaves
                // the stamps of later pieces in place.
                const std::uint64_t host = self->clock.stamp(HostClock::now(), frames);
                self->ring->push(static_cast<const float*>(data), frames, host);
                pushed = true;
            }
            // Needed for a hole too, or the next peek would return the same one.
            libpulse::api().pa_stream_drop(s);
        }
        // One post is enough for several pieces, because run() empties the ring each time it
        // wakes.
        if (pushed)
            sem_post(&self->wake);
    }
};

PulseRecordStream::PulseRecordStream(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(PulseConnection& connection,
                                                           const Request& request, Reader reader, Ended ended,
                                                           OSStatus& status) {
    status = AudioStatus::noErr;
    auto impl = std::make_shared<Impl>(connection, request.source, std::move(reader), std::move(ended));
    // The lambda limits the loop lock to the setup: finish() below joins the reader's thread, and
    // a reader inside stop() would be waiting for that same lock.
    const bool opened = [&] {
        PulseConnection::LoopLock lock(connection);
        pa_context* context = connection.context();
        if (!context) {
            status = AudioHardwareStatus::badDevice;
            return false;
        }
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(request.rate),
                                    static_cast<std::uint8_t>(request.channels)};
        // The channel count is checked in the request because the cast above narrows it: 258 would
        // become 2 and pass as valid. The last test, written as a negation, also refuses a NaN.
        if (request.rate <= 0 || request.channels == 0 || request.channels > PA_CHANNELS_MAX ||
            !libpulse::api().pa_sample_spec_valid(&sampleFormat) || !(request.bufferSeconds > 0)) {
            status = AudioStatus::paramError;
            return false;
        }
        pa_channel_map map;
        // Where the default layout has none for this channel count, the map is filled up with
        // auxiliary positions.
        libpulse::api().pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
        impl->stream = libpulse::api().pa_stream_new(context, "Velnor", &sampleFormat, &map);
        if (!impl->stream) {
            status = AudioHardwareStatus::unspecified;
            return false;
        }
        impl->bytesPerFrame = static_cast<std::uint32_t>(libpulse::api().pa_frame_size(&sampleFormat));
        impl->clock = PulseStreamClock(request.rate);
        impl->rate = request.rate;
        // At 48 kHz and 5 seconds this is 240000 frames, with 7516 piece slots.
        const auto ringFrames = static_cast<std::size_t>(std::ceil(request.rate * request.bufferSeconds));
        // Pieces come in fragments; far smaller ones still find a slot.
        impl->ring = std::make_unique<PulsePieceRing>(ringFrames, request.channels, request.rate,
                                                      ringFrames / 32 + 16);
        // Before the first piece can come, so that the reader's thread is known to stop().
        impl->startThread();
        libpulse::api().pa_stream_set_state_callback(impl->stream, Impl::onState, impl.get());
        libpulse::api().pa_stream_set_read_callback(impl->stream, Impl::onRead, impl.get());
        pa_buffer_attr attributes;
        // The value -1 leaves a field to the server; only `fragsize` is chosen here, in bytes:
        // 1024 frames of 2 float channels are 8192.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = request.fragmentFrames * impl->bytesPerFrame;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (libpulse::api().pa_stream_connect_record(impl->stream, request.source.c_str(), &attributes,
                                                     flags) < 0) {
            impl->close();
            status = AudioHardwareStatus::badDevice;
            return false;
        }
        const bool ready = connection.waitUntil(
            [&impl] {
                // A null stream means that onState() has closed it after it had been ready, so
                // there is nothing left to wait for.
                if (!impl->stream)
                    return true;
                const pa_stream_state_t state = libpulse::api().pa_stream_get_state(impl->stream);
                return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
            },
            kOpenTimeout);
        if (!ready || !impl->stream || libpulse::api().pa_stream_get_state(impl->stream) != PA_STREAM_READY) {
            impl->close();
            status = AudioHardwareStatus::badDevice;
            return false;
        }
        return true;
    }();
    if (!opened) {
        // Halting before finish() keeps pieces that already reached the ring from a caller who
        // gets no stream. When the thread was not started yet, finish() returns at once.
        impl->halted = true;
        impl->finish();
        return nullptr;
    }
    return std::unique_ptr<PulseRecordStream>(new PulseRecordStream(std::move(impl)));
}

// Only a stop() from the reader leaves the thread joinable, and destroying a joinable std::thread
// ends the program. If the reader stopped the stream but another thread releases it, the stop()
// here joins as usual.
PulseRecordStream::~PulseRecordStream() {
    stop();
    // Released by its own reader: the thread ends once the reader returns.
    if (impl_->thread.joinable() && std::this_thread::get_id() == impl_->readerThread)
        impl_->thread.detach();
}

void PulseRecordStream::stop() {
    {
        PulseConnection::LoopLock lock(impl_->connection);
        // Cleared so that a stop asked for is not reported through `ended`.
        impl_->recording = false;
        impl_->close();
    }
    // A thread cannot join itself, so the reader only sets the flag and run() returns after it.
    if (std::this_thread::get_id() == impl_->readerThread) {
        impl_->halted = true;
        return;
    }
    impl_->finish();
}

std::uint64_t PulseRecordStream::framesDropped() const {
    return impl_->ring ? impl_->ring->droppedFrames() : 0;
}

} // namespace velnor
