/*
 * Exercises the PulseAudio side of the capture code, from loading libpulse and looking for a
 * server up to the microphone engine, the output routes and the tap. The first tests need no
 * server: they feed made-up environments, arrival times and samples to the server look, the stream
 * clock and the tone measurement. The others run against a fixture server, change its devices or
 * defaults with pactl or modules, and watch what arrives through one shared connection. Server
 * news and audio arrive asynchronously, so these tests poll with eventually and keep what
 * callbacks write in atomics or behind a mutex.
 */
#include "Capture/SystemOutputRoutes.hpp"
#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Platform/Audio/HostClock.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Host/HostAudioDeviceDirectory.hpp"
#include "Platform/Host/PulseAudioEngine.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Platform/Host/PulseLibrary.hpp"
#include "Platform/Host/PulseRecordStream.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// libpulse is loaded by the first look for a server; a library that is not there is named.
TEST(PulseLibrary, TheInstalledLibraryGivesEveryFunctionAndAMissingOneIsNamed) {
    std::string error;
    // loadApi reports failure in two ways, a result that tests false and a text in error, and both
    // are checked here.
    const auto api = libpulse::loadApi(libpulse::installedName(), error);
    ASSERT_TRUE(api) << error;
// The function list applies this macro to each libpulse name, so a function added to the list is
// checked here without further edits, and a null slot is reported by its name.
#define VELNOR_EXPECT_SLOT(name) EXPECT_NE(api->name, nullptr) << #name;
    VELNOR_LIBPULSE_FUNCTIONS(VELNOR_EXPECT_SLOT)
#undef VELNOR_EXPECT_SLOT

    EXPECT_FALSE(libpulse::loadApi("libvelnor-absent-pulse.so.0", error));
    EXPECT_NE(error.find("libvelnor-absent-pulse.so.0"), std::string::npos) << error;
}

// A listening Unix socket at `path`, as a server's; closed with the object.
struct ListeningSocket {
    explicit ListeningSocket(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most size minus one bytes are copied, so the path stays
        // null-terminated; a longer path would be cut short and bind a different name.
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file, which is what the server look has to tell apart from a
        // plain file of the same name.
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::listen(descriptor, 1), 0);
    }
    ~ListeningSocket() { ::close(descriptor); }
    int descriptor = -1;
};

// The look for a server that decides whether libpulse is loaded at all: each place the client library
// would find one counts, and nothing else does.
TEST(PulseServerLook, FindsAServerWhereTheClientLibraryWouldAndNowhereElse) {
    TempFolder folder;
    const ListeningSocket user(folder / "runtime/pulse/native");
    const ListeningSocket named(folder / "named/native");
    put(folder / "plain/pulse/native"); // a file left behind, no socket
    // Both lines matter: the only default-server is commented out, and a setting of another kind
    // must not count as one.
    put(folder / "config/pulse/client.conf", "; default-server = unix:/nowhere\nautospawn = no\n");
    // Indented and with spaces around the equals sign, while named.conf below has neither; both
    // spellings must be recognised.
    put(folder / "other/pulse/client.conf", "  default-server = tcp:sound.local\n");
    put(folder / "named.conf", "default-server=unix:/run/elsewhere\n");
    const std::string root = folder.path().string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool mayAnswer;
    };
    // The look only judges whether a server could be there and does not connect: PULSE_SERVER
    // names a path that nothing listens on and still gives true. An empty value counts as unset.
    // In the last case the config folder alone would give false, so the true answer has to come
    // from the file PULSE_CLIENTCONFIG names.
    const std::vector<Case> cases{
        {"nothing", {}, false},
        {"PULSE_SERVER", {{"PULSE_SERVER", "unix:/run/somewhere/native"}}, true},
        {"an empty PULSE_SERVER", {{"PULSE_SERVER", ""}}, false},
        {"an X display, which may announce one", {{"DISPLAY", ":3"}}, true},
        {"the user's runtime socket", {{"XDG_RUNTIME_DIR", root + "/runtime"}}, true},
        {"a plain file where the socket would be", {{"XDG_RUNTIME_DIR", root + "/plain"}}, false},
        {"PULSE_RUNTIME_PATH's socket", {{"PULSE_RUNTIME_PATH", root + "/named"}}, true},
        {"a commented default-server", {{"XDG_CONFIG_HOME", root + "/config"}}, false},
        {"the user's default-server", {{"XDG_CONFIG_HOME", root + "/other"}}, true},
        {"HOME's client.conf", {{"HOME", root + "/home"}}, false},
        {"PULSE_CLIENTCONFIG's default-server",
         {{"XDG_CONFIG_HOME", root + "/config"}, {"PULSE_CLIENTCONFIG", root + "/named.conf"}},
         true},
    };
    for (const Case& c : cases) {
        // HOME points into the folder unless the case sets it, so the tester's own files play no part.
        std::map<std::string, std::string> environment = c.environment;
        // emplace leaves an existing key alone, so a case that sets HOME keeps its own value.
        environment.emplace("HOME", root + "/nobody");
        // The lookup answers as getenv does, with nullptr for an unset name. The returned pointers
        // point into environment, which outlives the call.
        const bool found = PulseConnection::serverMayAnswer([&](const char* name) -> const char* {
            const auto it = environment.find(name);
            return it == environment.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(found, c.mayAnswer) << c.name;
    }
}

// Feeds 40 pieces of 100 ms each to a clock and looks at the distance between neighbouring stamps.
// Late arrival alone must leave each step at exactly one piece; only a lasting shift, as after
// lost pieces, may move the stamps, and then once and by the full amount.
TEST(PulseStreamClockTest, StampsRunOnTheFrameCountAndMoveOnlyForLastingOffsets) {
    constexpr std::uint64_t kPiece = 100'000'000; // 4800 frames at 48 kHz
    struct Case {
        const char* name;
        std::function<std::int64_t(int piece)> arrivalDelay; // on top of the piece's real end
        int lostAfter;                                       // pieces lost after this one (-1: none)
        std::uint64_t jump;                                  // the one step that is not kPiece (0: none)
    };
    // In the late burst, pieces 10 to 13 come 120, 90, 60 and 30 ms late and piece 14 is on time
    // again, so nothing lasting has changed. With two pieces lost after piece 12, real time runs
    // 200 ms ahead for good, and the one odd step is its own 100 ms plus those 200, which is 3 *
    // kPiece.
    const std::vector<Case> cases{
        {"on time", [](int) { return 0; }, -1, 0},
        {"scheduling jitter up to 35 ms", [](int i) { return (i * 7919) % 35'000'000; }, -1, 0},
        {"a late burst", [](int i) { return i >= 10 && i < 14 ? (14 - i) * 30'000'000 : 0; }, -1, 0},
        {"two pieces lost", [](int) { return 0; }, 12, 3 * kPiece},
    };
    for (const Case& c : cases) {
        PulseStreamClock clock(48000);
        std::vector<std::uint64_t> stamps;
        std::uint64_t realEnd = 1'000'000'000;
        for (int i = 0; i < 40; ++i) {
            // The clock is given the arrival time of a piece's end and its frame count, and
            // answers with the time of the piece's start.
            stamps.push_back(clock.stamp(realEnd + c.arrivalDelay(i), 4800));
            // After the piece named by lostAfter, the real end moves on by three pieces: the two
            // that never arrive and the next one that does.
            realEnd += kPiece * (i == c.lostAfter ? 3 : 1);
        }
        // With no history to go by, the first stamp is the arrival time less the piece's length:
        // 1,000,000,000 - 100,000,000 = 900,000,000 when there is no delay.
        EXPECT_EQ(stamps.front(), 1'000'000'000 + c.arrivalDelay(0) - kPiece) << c.name;
        int jumps = 0;
        for (std::size_t i = 1; i < stamps.size(); ++i)
            if (stamps[i] - stamps[i - 1] != kPiece) {
                ++jumps;
                EXPECT_EQ(stamps[i] - stamps[i - 1], c.jump) << c.name << " piece " << i;
                // For the loss after piece 12 the step may come no later than piece 33. The clock
                // needs time to tell a lasting offset from a late burst, so the step need not fall
                // on piece 13.
                EXPECT_LE(i, std::size_t(c.lostAfter + 21)) << c.name << ": found within two windows";
            }
        EXPECT_EQ(jumps, c.jump ? 1 : 0) << c.name;
    }
}

// Builds one second of a sine with known silences and checks that the measured frequency, level
// and duration describe only the sounding part.
TEST(PulseToneTest, GapsInATrackCountNeitherCrossingsNorTime) {
    constexpr double kRate = 48000;
    struct Case {
        const char* name;
        double hz;
        // Whether sample i of the tone's timeline is silent, and whether the tone stops during the silence
        // (a starved player) or runs on beneath it (a padded gap).
        std::function<bool(std::size_t)> silent;
        bool toneStops;
    };
    // The padded gaps silence 2160 of every 7200 samples, 45 ms in each 150 ms, shifted by 177
    // samples so that they do not start on round positions. The starved player is silent for 240
    // of every 960 samples, 5 ms in each 20 ms.
    const std::vector<Case> cases{
        {"steady", 440, [](std::size_t) { return false; }, false},
        {"padded gaps across block edges", 440, [](std::size_t i) { return (i + 177) % 7200 < 2160; }, false},
        {"a starved player's 5 ms gaps", 1000, [](std::size_t i) { return i % 960 < 240; }, true},
    };
    for (const Case& c : cases) {
        std::vector<float> track;
        std::size_t played = 0;
        std::size_t silentSamples = 0;
        for (std::size_t i = 0; i < std::size_t(kRate); ++i) {
            const bool gap = c.silent(i);
            // A starved player resumes the sine where it left off, so its phase follows the
            // samples played; a padded gap hides a sine that keeps running, so there the phase
            // follows the timeline.
            const std::size_t at = c.toneStops ? played : i;
            track.push_back(gap ? 0.0f : 0.5f * float(std::sin(2 * M_PI * c.hz * double(at) / kRate)));
            if (!gap)
                ++played;
            else
                ++silentSamples;
        }
        const Tone tone = measureTone(track.data(), track.size(), kRate);
        // The tolerance is 0.2 percent, 0.88 Hz at 440 Hz. Counting the silence as time would miss
        // it by far: the starved 1000 Hz tone would read about 750 Hz.
        EXPECT_NEAR(tone.hz, c.hz, c.hz * 0.002) << c.name;
        // A sine of amplitude 0.5 has an RMS of about 0.354. Averaging in the silence would lower
        // it, to about 0.306 for the starved player.
        EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.005) << c.name;
        // Only sounding time counts. The starved player has 50 gaps of 240 samples, so 12000 of
        // 48000 samples are silent and 0.75 s remain.
        EXPECT_NEAR(tone.seconds, double(track.size() - silentSamples) / kRate, 0.002) << c.name;
    }
}

class PulseAudioTest : public PulseServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server);
        connection = PulseConnection::connect({.server = server->address()});
        ASSERT_TRUE(connection);
    }
    void TearDown() override { server->stopPlaying(); }

    // Turns a missing device into kAudioObjectUnknown, so tests can wait for a device to appear or
    // to go with a plain comparison. The flag chooses between sources and sinks.
    AudioDeviceID id(std::string_view name, bool source) const {
        auto device = connection->device(name, source);
        return device ? device->id : kAudioObjectUnknown;
    }

    std::unique_ptr<PulseConnection> connection;
};

// Holds a reader until opened.
class Gate {
public:
    // The gate never closes again, so a reader that arrives after the opening passes straight
    // through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both an opening that came before the wait and a spurious wake-up.
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Holds one stream's reader inside its callback while a second stream and a default-sink change go
// on, first with the default ring and then with one too small for the stall. The held stream must
// deliver each frame or count it as dropped.
TEST_F(PulseAudioTest,
       AReaderThatStallsHoldsUpNeitherTheOtherStreamNorTheServersEventsAndLosesNothingUnsaid) {
    struct Case {
        const char* name;
        double bufferSeconds;
        bool drops;
    };
    const std::vector<Case> cases{
        {"two seconds within the ring", PulseRecordStream::kBufferSeconds, false},
        {"two seconds against half a second of ring", 0.5, true},
    };
    constexpr std::uint64_t kRate = 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogSink logs;
        ScopedDefaultLogSink installed(logs);
        std::atomic<int> outputChanges = 0;
        // Declared after the counter it writes to, so it is destroyed first and no late event can
        // reach a counter that is gone. The streams below follow the same order with what their
        // callbacks capture.
        Subscription observer = connection->observe([&](PulseConnection::Change change, AudioDeviceID) {
            if (change == PulseConnection::Change::defaultOutput)
                ++outputChanges;
        });
        std::atomic<std::uint64_t> stalledFrames = 0;
        std::atomic<std::uint64_t> otherFrames = 0;
        std::atomic<bool> stalling = false;
        Gate gate;
        OSStatus status = 0;
        auto stalled = PulseRecordStream::open(
            *connection, {"mic.monitor", double(kRate), 2, 1024, c.bufferSeconds},
            [&](const float*, std::uint32_t frames, std::uint64_t) {
                // exchange lets only the first call wait. Its frames are added after the gate
                // opens, so while the reader is held stalledFrames stays at zero.
                if (!stalling.exchange(true))
                    gate.wait();
                stalledFrames += frames;
            },
            nullptr, status);
        ASSERT_TRUE(stalled);
        // Opens the gate on every way out, before the stream waits for its reader.
        std::unique_ptr<Gate, void (*)(Gate*)> release(&gate, [](Gate* g) { g->open(); });
        auto other = PulseRecordStream::open(
            *connection, {"out.monitor", double(kRate), 2, 1024},
            [&](const float*, std::uint32_t frames, std::uint64_t) { otherFrames += frames; }, nullptr,
            status);
        ASSERT_TRUE(other);
        // The measurement may begin only once the reader is really held; frames counted earlier
        // would shorten the stall.
        ASSERT_TRUE(eventually([&] { return stalling.load(); }));

        // Two seconds of the other stream, and a route event, while the reader is held.
        const std::uint64_t before = otherFrames.load();
        ASSERT_EQ(server->pactl("set-default-sink mic").first, 0);
        // Two seconds at 48 kHz are 96000 frames. They can arrive only if the held reader blocks
        // neither the other stream nor the event delivery; the limit is 10 s so that a slow
        // machine still passes.
        EXPECT_TRUE(eventually(
            [&] { return otherFrames.load() >= before + 2 * kRate && outputChanges.load() >= 1; }, 10s));
        EXPECT_GE(outputChanges.load(), 1);
        EXPECT_GE(otherFrames.load(), before + 2 * kRate);
        server->pactl("set-default-sink out");
        // Opens the gate now. It has to happen before stalled->stop(), which waits for the reader
        // to finish.
        release.reset();

        // Stopping hands the reader what its ring holds. The stalled stream began first, so it has had
        // at least the other's frames, delivered or counted as dropped; a stall lost unsaid would be
        // two seconds short.
        other->stop();
        // Stopped after the other stream, so the stalled one covers at least the same span of time
        // and the comparison below holds.
        stalled->stop();
        const std::uint64_t dropped = stalled->framesDropped();
        // The allowance is a quarter second, 12000 frames, for differences at the start and end; a
        // lost stall of 96000 frames could not hide in it.
        EXPECT_GE(stalledFrames.load() + dropped + kRate / 4, otherFrames.load());
        if (c.drops) {
            // Half a second of ring holds 24000 of the 96000 frames, so roughly 72000 must go.
            // Asking for 48000 leaves room for timing.
            EXPECT_GE(dropped, kRate) << "what the half-second ring could not hold";
            EXPECT_TRUE(logs.contains("frames dropped")) << "a drop is never silent";
        } else {
            EXPECT_EQ(dropped, 0u);
            EXPECT_FALSE(logs.contains("frames dropped"));
        }
    }
}

TEST_F(PulseAudioTest, TheServersDevicesAreTheHardwaresDevices) {
    PulseAudioHardware hardware(*connection);
    const AudioDeviceID mic = id("mic.monitor", true);
    const AudioDeviceID out = id("out", false);
    ASSERT_NE(mic, kAudioObjectUnknown);
    ASSERT_NE(out, kAudioObjectUnknown);

    EXPECT_EQ(hardware.deviceUID(mic), std::string("mic.monitor"));
    EXPECT_EQ(hardware.deviceName(out), std::string("Speakers"));
    // A device has streams only on its own side: the size is zero for a source's output and for a
    // sink's input.
    EXPECT_EQ(hardware.streamListSize(mic, AudioScope::input), 4u);
    EXPECT_EQ(hardware.streamListSize(mic, AudioScope::output), 0u);
    EXPECT_EQ(hardware.streamListSize(out, AudioScope::input), 0u);
    EXPECT_EQ(hardware.streamListSize(out, AudioScope::output), 4u);
    EXPECT_EQ(hardware.defaultDevice(AudioScope::input), mic);
    EXPECT_EQ(hardware.defaultDevice(AudioScope::output), out);
    // An identifier that no device has gives a status and not an empty name.
    EXPECT_EQ(hardware.deviceUID(999999).status(), AudioHardwareStatus::badObject);
    EXPECT_EQ(hardware.defaultAudioDeviceUID(), "mic.monitor");
    EXPECT_TRUE(hardware.hasAudioDevice("out.monitor"));
    EXPECT_FALSE(hardware.hasAudioDevice("out")) << "a sink is no capture device";
    // The monitor is accepted when asked for by its UID above, yet it is left out of the list,
    // which is still empty because the server has only monitors as sources.
    EXPECT_TRUE(hardware.audioDevices().empty()) << "monitors are no microphones";
    const int first = server->loadModule("module-null-source source_name=headset description=Headset");
    const int second = server->loadModule("module-null-source source_name=webcam description=Webcam");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::vector<CaptureDeviceInfo> expected{{"headset", "Headset"}, {"webcam", "Webcam"}};
    // The new sources reach the connection as events after loadModule returns, so the list is
    // polled; the check after it prints the actual list if the wait ran out.
    EXPECT_TRUE(eventually([&] { return hardware.audioDevices() == expected; }));
    EXPECT_EQ(hardware.audioDevices(), expected);
    server->pactl("unload-module " + std::to_string(second));
    server->pactl("unload-module " + std::to_string(first));
    EXPECT_EQ(hardware.authorizationStatus(), CaptureAuthorizationStatus::authorized);
    EXPECT_EQ(InputDevices::audioObjectID(hardware, "out"), out);
    // The default source is a monitor and still counts as the real input device, although
    // audioDevices does not list it.
    EXPECT_EQ(InputDevices::realInputDevice(hardware, hardware), mic);
}

TEST_F(PulseAudioTest, NoServerMeansNoConnectionAndAnOfflineOneHasNoDevices) {
    // Nothing listens at this path in the server's folder, so connect gives a null result within
    // the two-second limit.
    EXPECT_FALSE(PulseConnection::connect(
        {.server = "unix:" + (server->folder() / "nobody").string(), .connectTimeout = 2s}));
    auto offline = PulseConnection::offline();
    PulseAudioHardware hardware(*offline);
    // The device query itself succeeds and holds an empty list; being offline is not reported as a
    // hardware error here.
    EXPECT_TRUE(hardware.devices()->empty());
    EXPECT_EQ(hardware.defaultDevice(AudioScope::input), kAudioObjectUnknown);
    PulseAudioEngine engine(*offline);
    EXPECT_EQ(engine.inputNode().inputFormat().sampleRate, 0);
    // With no source to record from, the format has a sample rate of 0 and starting throws, so the
    // caller is not left with a silent engine.
    EXPECT_THROW(engine.start(), Error);
}

TEST_F(PulseAudioTest, DeviceNamesComeFromTheServerAndALaterSourceIsAConnection) {
    HostAudioDeviceDirectory directory(server->folder() / "no-cards", connection.get());
    const auto names = directory.deviceNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "Speakers"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Desk"), names.end());
    EXPECT_EQ(names.size(), 2u) << "monitors repeat their sinks";

    std::mutex mutex;
    std::vector<std::string> connected;
    // The callback runs outside the test's control, so connected is shared behind the mutex and
    // the waits below take the lock for each look.
    Subscription subscription = directory.observeConnections([&](const std::string& name) {
        std::lock_guard lock(mutex);
        connected.push_back(name);
    });
    const int module = server->loadModule("module-null-source source_name=headset description=Headset");
    ASSERT_GE(module, 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !connected.empty();
    }));
    server->pactl("unload-module " + std::to_string(module));
    std::lock_guard lock(mutex);
    // Exactly one name: devices that were already there when the subscription began are not
    // announced.
    EXPECT_EQ(connected, std::vector<std::string>{"Headset"});

    HostAudioDeviceDirectory offline(server->folder() / "no-cards", nullptr);
    EXPECT_TRUE(offline.deviceNames().empty()) << "without a server the card list is read";
}

TEST_F(PulseAudioTest, TheMicrophoneEngineDeliversFullBuffersOfTheSourceWithHostTimes) {
    server->play("mic", 1000, 0.5f);
    PulseAudioHardware hardware(*connection);
    PulseAudioEngine engine(*connection);
    // The engine supplies the audio and the hardware object answers the device questions; both use
    // the same connection.
    SystemMicrophoneEngine microphone(engine, hardware,
                                      SystemMicrophoneEngine::kReportingTapSinceMajorVersion);
    const AudioStreamDescription format = microphone.inputFormat();
    ASSERT_EQ(format.sampleRate, 48000);
    ASSERT_EQ(format.channelsPerFrame, 2u);
    EXPECT_EQ(microphone.activeInputDeviceName(), "Monitor of Desk");

    std::mutex mutex;
    std::vector<float> left;
    std::vector<std::uint64_t> hostTimes;
    std::uint32_t wrongSizes = 0;
    microphone.installTap(4096, format, [&](const PcmBuffer& buffer, const AudioTimeStamp& time) {
        std::lock_guard lock(mutex);
        // Faults are counted here and judged after the stop, so a bad buffer does not end the
        // recording early.
        if (buffer.frameLength() != 4096 || !time.hasHostTime())
            ++wrongSizes;
        hostTimes.push_back(time.hostTime);
        left.insert(left.end(), buffer.floatChannel(0), buffer.floatChannel(0) + buffer.frameLength());
    });
    const std::uint64_t started = HostClock::now();
    microphone.start();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return hostTimes.size() >= 12; // about a second
    }));
    microphone.removeTap();
    microphone.stop();
    // Takes the count and lets the lock go again. A tap call that came late could then get in
    // before the second lock and would show up as a difference.
    const std::size_t count = [&] {
        std::lock_guard lock(mutex);
        return hostTimes.size();
    }();
    std::lock_guard lock(mutex);
    EXPECT_EQ(hostTimes.size(), count) << "no tap call after the tap was removed";
    EXPECT_EQ(wrongSizes, 0u);
    // The first buffer's time may lie at most 20 ms before the start, which allows for audio
    // already under way.
    EXPECT_GE(hostTimes.front() + 20'000'000, started);
    for (std::size_t i = 1; i < hostTimes.size(); ++i)
        EXPECT_NEAR(double(hostTimes[i] - hostTimes[i - 1]), 4096 / 48000.0 * 1e9, 2e6) << i;
    // The first buffers may hold the silence before the player started.
    const std::vector<float> tail(left.end() - 4 * 4096, left.end());
    const Tone tone = measureTone(tail.data(), tail.size(), 48000);
    EXPECT_NEAR(tone.hz, 1000, 20);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.03);
}

TEST_F(PulseAudioTest, ASelectedSourceThatGoesAwayStopsTheEngineWithOneNotice) {
    const int module =
        server->loadModule("module-null-sink sink_name=usb sink_properties=device.description=Usb");
    ASSERT_GE(module, 0);
    // The device must be known to the connection before its identifier can be selected; until then
    // id gives kAudioObjectUnknown.
    ASSERT_TRUE(eventually([&] { return id("usb.monitor", true) != kAudioObjectUnknown; }));
    PulseAudioEngine engine(*connection);
    std::atomic<int> notices = 0;
    Subscription observer = engine.notifications().addObserver(
        std::string(kAudioEngineConfigurationChange), nullptr, [&](const Notification&) { ++notices; });
    EXPECT_EQ(engine.inputNode().setCurrentDevice(id("out", false)), AudioHardwareStatus::badObject)
        << "a sink cannot be recorded from";
    // Choosing the device explicitly ties the engine to it, although mic.monitor is the default
    // source.
    ASSERT_EQ(engine.inputNode().setCurrentDevice(id("usb.monitor", true)), AudioStatus::noErr);
    engine.start();
    ASSERT_TRUE(engine.isRunning());
    server->pactl("unload-module " + std::to_string(module));
    EXPECT_TRUE(eventually([&] { return notices.load() == 1 && !engine.isRunning(); }));
    EXPECT_TRUE(eventually([&] { return engine.inputNode().currentDevice() == id("mic.monitor", true); }))
        << "back on the default source";
    EXPECT_TRUE(eventually([&] { return id("usb.monitor", true) == kAudioObjectUnknown; }));
    // Counted again after the waits above, so a second notice caused by the fall-back or by the
    // device's removal would be caught.
    EXPECT_EQ(notices.load(), 1);
}

// Kills the server and starts it again under a live connection, which has to find its way back on
// its own.
TEST_F(PulseAudioTest, ALostServerEmptiesTheDevicesAndItsReturnIsAServiceRestart) {
    const AudioDeviceID out = id("out", false);
    std::mutex mutex;
    std::vector<PulseConnection::Change> changes;
    Subscription observer = connection->observe([&](PulseConnection::Change change, AudioDeviceID) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    });
    server->kill();
    EXPECT_TRUE(eventually([&] { return !connection->isConnected(); }));
    EXPECT_TRUE(connection->devices().empty());
    EXPECT_EQ(connection->defaultSink(), kAudioObjectUnknown);
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // The restart must be the latest change recorded, so the devices are looked up only after
        // the connection has them again.
        return !changes.empty() && changes.back() == PulseConnection::Change::serviceRestarted;
    }));
    // Identifiers handed out before the loss stay valid, so callers that stored one need not look
    // it up again.
    EXPECT_EQ(id("out", false), out) << "a device keeps its identifier across the restart";
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes.front(), PulseConnection::Change::serviceLost);
    EXPECT_EQ(std::count(changes.begin(), changes.end(), PulseConnection::Change::devicePlugged), 0)
        << "the same devices came back";
}

TEST_F(PulseAudioTest, AnEngineOnTheDefaultSourceStopsWhenTheDefaultChanges) {
    PulseAudioEngine engine(*connection);
    std::atomic<int> notices = 0;
    Subscription observer = engine.notifications().addObserver(
        std::string(kAudioEngineConfigurationChange), nullptr, [&](const Notification&) { ++notices; });
    // No device was chosen, so the engine follows the server's default source and a change of
    // default affects it.
    engine.start();
    ASSERT_TRUE(engine.isRunning());
    ASSERT_EQ(server->pactl("set-default-source out.monitor").first, 0);
    EXPECT_TRUE(eventually([&] { return notices.load() == 1; }));
    EXPECT_FALSE(engine.isRunning());
    EXPECT_EQ(engine.inputNode().currentDevice(), id("out.monitor", true));
    ASSERT_EQ(server->pactl("set-default-source mic.monitor").first, 0);
    // Waiting for the new device proves that the second change has arrived; only then does the
    // unchanged notice count mean something.
    EXPECT_TRUE(eventually([&] { return engine.inputNode().currentDevice() == id("mic.monitor", true); }));
    EXPECT_EQ(notices.load(), 1) << "a stopped engine has nothing to report";
}

TEST_F(PulseAudioTest, RoutesFollowTheDefaultSinkAndItsChanges) {
    PulseCoreAudio coreAudio(*connection);
    SerialQueue queue(SystemOutputRoutes::kQueueLabel);
    SystemOutputRoutes routes(coreAudio, queue);
    // A route is the default sink's name together with its sample rate.
    EXPECT_EQ(routes.currentRoute(), (OutputRoute{"out", 48000}));

    std::atomic<int> signals = 0;
    auto stop = routes.observe([&](bool force) {
        EXPECT_FALSE(force);
        ++signals;
    });
    ASSERT_TRUE(stop);
    ASSERT_EQ(server->pactl("set-default-sink mic").first, 0);
    // The test asks for at least one signal and not an exact number, since one change of sink may
    // signal more than once.
    EXPECT_TRUE(eventually([&] { return signals.load() >= 1; }));
    EXPECT_EQ(routes.currentRoute(), (OutputRoute{"mic", 48000}));
    ASSERT_EQ(server->pactl("set-default-sink out").first, 0);
    EXPECT_TRUE(eventually([&] { return signals.load() >= 2; }));

    // The default sink going away signals (its liveness too, unless the new default is watched first).
    const int module = server->loadModule("module-null-sink sink_name=dock rate=44100");
    ASSERT_GE(module, 0);
    const int beforeDock = signals.load();
    ASSERT_EQ(server->pactl("set-default-sink dock").first, 0);
    EXPECT_TRUE(eventually([&] { return signals.load() > beforeDock; }));
    EXPECT_EQ(routes.currentRoute(), (OutputRoute{"dock", 44100}));
    // The signal queues the watch of the new default; the second wait is behind it.
    queue.syncWait(5s);
    queue.syncWait(5s);
    const int before = signals.load();
    server->pactl("unload-module " + std::to_string(module));
    EXPECT_TRUE(eventually([&] { return signals.load() > before; }));
    EXPECT_TRUE(eventually([&] { return routes.currentRoute() != OutputRoute{"dock", 44100}; }));
    (*stop)();
    // Lets the work queued by the stop finish; only then must all property listeners be gone.
    queue.syncWait(5s);
    EXPECT_EQ(coreAudio.propertyListeners(), 0);
}

TEST_F(PulseAudioTest, ATapRecordsTheDefaultSinkAndItsStopWaitsForTheCallbackInFlight) {
    server->play("out", 440, 0.5f);
    PulseCoreAudio coreAudio(*connection);
    SystemCoreAudioTapAPI api(coreAudio);
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({});
    description.uuid = "6F1C0E55-0D49-4C5B-9B9E-2E1A4F8A7C10";
    EXPECT_EQ(api.processObject(getpid()), std::nullopt) << "no process can be left out";
    const AudioObjectID tap = api.createProcessTap(description);
    const AudioPlistDictionary aggregate{
        {"uid", {std::string("com.velnor.app.tap-test")}},
        {"taps", {AudioPlistArray{AudioPlistValue{AudioPlistDictionary{{"uid", {description.uuid}}}}}}},
    };
    const AudioObjectID device = api.createAggregateDevice(aggregate);
    EXPECT_THROW(api.createAggregateDevice(aggregate), CaptureEngineError) << "the UID is taken";
    EXPECT_EQ(api.inputFormat(device), AudioStreamDescription::float32(48000, 2, true));
    EXPECT_EQ(api.rewriteTapDescription(tap), AudioStatus::noErr);

    // The callback dawdles, so a stop from the test's thread finds one in flight now and then; after
    // the twentieth the callback stops the procedure itself.
    std::atomic<int> calls = 0;
    std::atomic<bool> inCallback = false;
    std::atomic<bool> badStamp = false;
    // Declared before the callback, which captures it by reference to stop itself. It is assigned
    // before start, so the first call already sees the real value.
    AudioDeviceIOProcID proc{};
    proc = api.createIOProc(device, [&](const AudioBufferList* list, const AudioTimeStamp* time) {
        inCallback = true;
        // The null checks come first, so the later parts never read through a null pointer. One
        // buffer with two channels matches the interleaved format checked above.
        if (!list || list->count() != 1 || (*list)[0].numberChannels != 2 || !time || !time->hasHostTime())
            badStamp = true;
        std::this_thread::sleep_for(1ms);
        if (++calls == 20)
            api.stop(device, proc);
        inCallback = false;
    });
    api.start(device, proc);
    EXPECT_TRUE(eventually([&] { return calls.load() >= 20; }));
    // Read after the twentieth call and compared with 20 further down, so a call made after the
    // callback's own stop would fail the test.
    const int afterOwnStop = calls.load();
    EXPECT_EQ(coreAudio.runningIOProcs(), 0);

    api.start(device, proc);
    // The count goes on from 20, so the condition for the callback's own stop cannot be met again
    // and this run ends only through the stop below.
    EXPECT_TRUE(eventually([&] { return calls.load() > afterOwnStop + 3; }));
    api.stop(device, proc);
    // Stopping from another thread has to wait for the callback in flight; the flag is still true
    // if it returned too early.
    EXPECT_FALSE(inCallback.load()) << "stop returned during a callback";
    const int afterStop = calls.load();
    EXPECT_FALSE(badStamp.load());
    EXPECT_EQ(afterOwnStop, 20);

    CoreAudioTapTeardown::run(api, tap, device, proc);
    EXPECT_EQ(calls.load(), afterStop);
    // The counts are added up, so zero means that no tap, aggregate device or running procedure is
    // left.
    EXPECT_EQ(coreAudio.liveTaps() + coreAudio.aggregateDevices() + coreAudio.runningIOProcs(), 0);
}

TEST_F(PulseAudioTest, ATapWhoseSinkWentAwayFailsToStartWithTheStepNamed) {
    const int module = server->loadModule("module-null-sink sink_name=dock rate=44100");
    ASSERT_GE(module, 0);
    ASSERT_EQ(server->pactl("set-default-sink dock").first, 0);
    // The tap takes the default sink at creation, so the connection must have seen the change
    // first, or the tap would record the old one.
    ASSERT_TRUE(eventually([&] { return connection->defaultSink() == id("dock", false); }));
    PulseCoreAudio coreAudio(*connection);
    SystemCoreAudioTapAPI api(coreAudio);
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({});
    description.uuid = "0B0E6C3A-7E0B-4E3C-8C1D-5A3F2B1C9D00";
    const AudioObjectID tap = api.createProcessTap(description);
    const AudioObjectID device = api.createAggregateDevice(
        {{"uid", {std::string("com.velnor.app.tap-dock")}},
         {"taps", {AudioPlistArray{AudioPlistValue{AudioPlistDictionary{{"uid", {description.uuid}}}}}}}});
    // The rate of 44100 shows that the tap is bound to dock and not to the 48000 sink.
    EXPECT_EQ(api.inputFormat(device).sampleRate, 44100);
    const AudioDeviceIOProcID proc =
        api.createIOProc(device, [](const AudioBufferList*, const AudioTimeStamp*) {});
    server->pactl("unload-module " + std::to_string(module));
    // A working default is available again, so the failing start shows that the tap stays with its
    // own sink and does not move to the new one.
    ASSERT_EQ(server->pactl("set-default-sink out").first, 0);
    ASSERT_TRUE(eventually([&] { return id("dock", false) == kAudioObjectUnknown; }));
    try {
        api.start(device, proc);
        // Records the failure without leaving the test, so the teardown below still runs.
        ADD_FAILURE() << "started on a sink that is gone";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.kind(), CaptureEngineError::Kind::systemAudioUnavailable);
        // rfind with position 0 can match only at the beginning, so this checks that the text
        // starts with the name of the failed step, the device start.
        EXPECT_EQ(error.text().rfind("запуск устройства: ", 0), 0u) << error.text();
    }
    // The teardown has to cope with a procedure that never started and a sink that is gone, and
    // still leave no tap or aggregate device behind.
    CoreAudioTapTeardown::run(api, tap, device, proc);
    EXPECT_EQ(coreAudio.liveTaps() + coreAudio.aggregateDevices(), 0);
}

} // namespace
} // namespace velnor
