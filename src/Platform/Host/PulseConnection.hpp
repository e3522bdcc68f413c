#pragma once

#include "Platform/Audio/AudioDeviceChange.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Support/Clock.hpp"
#include "Support/Published.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;

namespace velnor {

// One device of the sound server: a source (something to record from) or a sink (something that plays).
struct PulseDevice {
    AudioDeviceID id = kAudioObjectUnknown;
    std::string name;        // the server's name for it, stable across runs: the device's UID
    std::string description; // what the desktop shows: the device's name
    bool isSource = false;
    bool isMonitor = false; // a source that records what a sink plays
    std::string monitor;    // a sink's monitor source
    double rate = 0;
    std::uint32_t channels = 0;
    // Its properties "device.bus" and "device.form_factor", and a source's active port; empty when absent.
    std::string bus;
    std::string formFactor;
    std::string activePort;

    bool operator==(const PulseDevice&) const = default;
};

// A client connection to a PulseAudio server (also PipeWire's), on libpulse's threaded main loop. It keeps
// a copy of the server's sources, sinks and defaults, refreshed on the server's subscription events, so
// reads never wait for the server. Device identifiers are given out per name and kept for the whole life
// of the connection, so a device that comes back after a server restart has its old identifier.
//
// A lost connection empties the copy and is retried; once the server answers again the observers get
// serviceRestarted, after the copy has been refilled. Observers run on the connection's own event queue,
// in the order the changes were seen, with no lock held. Every member may be called from any thread.
class PulseConnection {
public:
    // Never `alive`: a device the server no longer lists is unplugged.
    using Change = AudioDeviceChange;
    using Observer = std::function<void(Change change, AudioDeviceID device)>;

    struct Options {
        // "unix:/path/to/native"; none: the client library's own lookup (PULSE_SERVER, the runtime folder).
        std::optional<std::string> server;
        std::string applicationName = "Velnor";
        Duration connectTimeout = std::chrono::seconds(2);
        Duration reconnectDelay = std::chrono::milliseconds(250);
    };

    // Connects and reads the devices; none when no server answers within the time-out, or when libpulse
    // (loaded by the first call) cannot be loaded, which is logged. A server is never started for us.
    static std::unique_ptr<PulseConnection> connect(Options options);
    // A connection without a server: no devices, and every stream fails to open.
    static std::unique_ptr<PulseConnection> offline();

    // Whether the client library's own lookup could find a server at all: a server named by PULSE_SERVER
    // or a client.conf "default-server", a socket in the user's or the system's runtime folder, or an X
    // display that may announce one. Answered from the environment and the file system, without loading
    // libpulse, so that a machine without a sound server never loads it. `variable` reads the environment.
    static bool serverMayAnswer(const std::function<const char*(const char*)>& variable);
    static bool serverMayAnswer();

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    bool isConnected() const;
    // Sources first, then sinks, each in the server's order.
    std::vector<PulseDevice> devices() const;
    std::optional<PulseDevice> device(AudioDeviceID id) const;
    std::optional<PulseDevice> device(std::string_view name, bool source) const;
    // 0 when there is none.
    AudioDeviceID defaultSource() const;
    AudioDeviceID defaultSink() const;

    [[nodiscard]] Subscription observe(Observer observer);

    // Runs `work` on the event queue once the copy has been read anew after this call (after the
    // observers have heard of what that read found), so that work reacting to a stream's end sees the
    // server as it is now. Work waiting while the server is lost runs after the reconnection's read.
    void whenCurrent(std::function<void()> work);

    // The main loop's lock, for the streams. The loop thread holds it while it calls back, so it is not
    // taken again there; once another thread holds it, no callback of the loop runs.
    class LoopLock {
    public:
        explicit LoopLock(const PulseConnection& connection);
        ~LoopLock();
        LoopLock(const LoopLock&) = delete;
        LoopLock& operator=(const LoopLock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool taken_ = false;
    };

    // Under LoopLock: the current context, null while disconnected.
    pa_context* context() const;
    bool inLoopThread() const;
    // Under LoopLock, off the loop thread: waits until `done` holds, woken by signal(); false when it
    // still does not after `timeout`.
    bool waitUntil(const std::function<bool()>& done, Duration timeout) const;
    // Under LoopLock: wakes waitUntil.
    void signal() const;

private:
    struct Impl;
    explicit PulseConnection(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

} // namespace velnor
