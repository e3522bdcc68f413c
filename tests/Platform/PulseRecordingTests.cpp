// Recordings of the real capture stack against a private PulseAudio server: the microphone is the monitor
// of the "mic" sink, the computer's sound the default sink's monitor, tones are played into both with
// paplay, and the tracks are read back.

#include "Capture/AudioFileWriter.hpp"
#include "Capture/CaptureConfiguration.hpp"
#include "Capture/CaptureEngine.hpp"
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/MicrophoneDevices.hpp"
#include "Capture/MicrophoneRecorder.hpp"
#include "Capture/RebuildQueue.hpp"
#include "Capture/RecordingTimeline.hpp"
#include "Capture/SystemAudioTap.hpp"
#include "Capture/SystemOutputRoutes.hpp"
#include "Permissions/SystemAudioPermissionChecking.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/CoreAudioTapAPI.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Fixtures/PulseServer.hpp"
#include "Platform/Host/PulseAudioEngine.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Platform/Host/PulseRecordStream.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/SerialQueue.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class NoPermissionProbe final : public SystemAudioPermissionChecking {
public:
    void setRecording(bool) override {}
    void noteObservedSound() override {}
};

// The first channel of a track between two times (seconds from its start).
Tone measureTrack(const fs::path& file, double from, double to) {
    auto reader = openAudioFile(file);
    const double rate = reader->processingFormat().sampleRate;
    const auto first = std::int64_t(from * rate);
    const auto frames = std::uint32_t(std::max(0.0, (to - from) * rate));
    reader->setFramePosition(first);
    auto buffer = PcmBuffer::make(reader->processingFormat(), std::max<std::uint32_t>(frames, 1));
    reader->read(*buffer, frames);
    return measureTone(buffer->floatChannel(0), buffer->frameLength(), rate);
}

// The whole capture stack on the host's audio: the connection, the microphone recorder over the
// PulseAudio engine, the system-audio tap over the PulseAudio hardware layer, real queues and clocks.
class PulseRecordingTest : public PulseServerTest {
protected:
    static constexpr float kAmplitude = 0.5f;
    static constexpr double kMicHz = 1000;
    static constexpr double kSystemHz = 440;

    void SetUp() override {
        ASSERT_TRUE(server);
        connection = PulseConnection::connect({.server = server->address()});
        ASSERT_TRUE(connection);
        hardware = std::make_unique<PulseAudioHardware>(*connection);
        audioEngine = std::make_unique<PulseAudioEngine>(*connection);
        microphone = std::make_unique<SystemMicrophoneEngine>(
            *audioEngine, *hardware, SystemMicrophoneEngine::kReportingTapSinceMajorVersion);
        recorder = std::make_shared<MicrophoneRecorder>(
            *microphone, MicrophoneDevices::system(*hardware, *hardware),
            MicrophoneRecorder::defaultRetryDelays(), controlQueue, SystemClock::instance());
        coreAudio = std::make_unique<PulseCoreAudio>(*connection);
        api = std::make_unique<SystemCoreAudioTapAPI>(*coreAudio);
        routes = std::make_unique<SystemOutputRoutes>(*coreAudio, routeQueue);
        engine = std::make_shared<CaptureEngine>(CaptureEngine::Dependencies{
            .executor = engineQueue,
            .microphone = recorder,
            .timeline = timeline,
            .audioFiles = files,
            .makeSystemTap = [this]() -> std::shared_ptr<SystemAudioSource> {
                return std::make_shared<SystemAudioTap>(SystemAudioTap::Dependencies{
                    .api = *api,
                    .routes = *routes,
                    .rebuildQueue = rebuildQueue,
                    .rebuildTiming = {},
                    .ownPID = static_cast<std::int32_t>(getpid()),
                    .clock = SystemClock::instance(),
                    .releaseQueue = releaseQueue,
                });
            },
            .microphoneAuthorized = [this] { return InputDevices::ensureAuthorized(*hardware); },
            .permission = permission,
            .micFirstBufferTimeout = 2.0,
            .resolveRecordingFolder = [this](Duration) { return folder(home.path() / "Fallback"); },
            .resolveMicrophoneID =
                [this](const std::optional<std::string>& preferred) {
                    return CaptureConfiguration::resolveMicrophoneID(*hardware, preferred);
                },
            .clock = SystemClock::instance(),
            .timeZone = TimeZone::utc(),
        });
        server->play("mic", kMicHz, kAmplitude);
        server->play("out", kSystemHz, kAmplitude);
        ASSERT_TRUE(waitForSound("mic.monitor"));
        ASSERT_TRUE(waitForSound("out.monitor"));
    }

    // Waits until what is played into a sink can be heard on `source` (a player takes a moment to start).
    bool waitForSound(const std::string& source) {
        std::atomic<bool> heard = false;
        OSStatus status = 0;
        auto probe = PulseRecordStream::open(
            *connection, {source, 48000, 1, 1024},
            [&heard](const float* samples, std::uint32_t frames, std::uint64_t) {
                for (std::uint32_t i = 0; i < frames; ++i)
                    if (std::abs(samples[i]) > 0.2f)
                        heard = true;
            },
            nullptr, status);
        return probe && eventually([&] { return heard.load(); }, 10s);
    }

    void TearDown() override {
        if (engine)
            (void)wait(engine->stop(), true);
        engine.reset();
        server->stopPlaying();
        rebuildQueue_.syncWait(5s);
        releaseQueue.syncWait(5s);
    }

    static Task<fs::path> folder(fs::path path) { co_return path; }

    template <class T> T wait(Task<T> task, bool quiet = false) {
        try {
            return syncWait(engineQueue, std::move(task), 20s);
        } catch (...) {
            if (!quiet)
                throw;
            if constexpr (!std::is_void_v<T>)
                return T{};
        }
    }

    void start() {
        wait(engine->start("mic.monitor", home.path() / "Recordings", true));
        wait(engine->setStreamFailedHandler([this](const std::string& reason) {
            std::lock_guard lock(mutex);
            failures.push_back(reason);
        }));
        wait(engine->setDeviceSwitchedHandler([this](const std::string& name) {
            std::lock_guard lock(mutex);
            switches.push_back(name);
        }));
    }

    // Records for `seconds` of real time.
    static void record(double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    // Stops, checks both track lengths against the timeline and returns the tracks. However busy the
    // machine, the writer pads every gap beyond its tolerance, so a track lags the timeline by at most
    // that tolerance, plus what was still on its way when the sources stopped: a stream's piece, and for
    // the microphone its last tap buffer, which is partial then. A track is never longer than the
    // timeline by more than the tolerance.
    std::pair<fs::path, fs::path> stopAndCompare() {
        const double expected = timeline->expectedSeconds(timeline->now());
        auto tracks = wait(engine->stop());
        constexpr double kPieceSeconds = 1024 / PulseServer::kRate;
        constexpr double kTapBufferSeconds = MicrophoneRecorder::kTapBufferSize / PulseServer::kRate;
        expectLength(tracks.first, expected, kTapBufferSeconds + kPieceSeconds);
        expectLength(tracks.second, expected, kPieceSeconds);
        return tracks;
    }

    static void expectLength(const fs::path& track, double expected, double onItsWay) {
        const double length = trackSeconds(track);
        EXPECT_GE(length, expected - AudioFileWriter::kPaddingTolerance - onItsWay) << track.filename();
        EXPECT_LE(length, expected + AudioFileWriter::kPaddingTolerance) << track.filename();
    }

    // The tone where the window holds sound: a tone's player starved on a busy machine leaves gaps, which
    // must not count; a tenth of a second of sound (some 40 periods) is enough to measure.
    static void expectTone(const fs::path& track, double from, double to, double hz) {
        const Tone tone = measureTrack(track, from, to);
        const auto where = [&] {
            return track.filename().string() + " " + std::to_string(from) + "-" + std::to_string(to) + " s";
        };
        EXPECT_GE(tone.seconds, 0.1) << where();
        EXPECT_NEAR(tone.hz, hz, hz * 0.02) << where();
        EXPECT_NEAR(tone.rms, kAmplitude / std::sqrt(2.0), 0.04) << where();
    }

    CaptureLogs logs;
    TempHome home;
    std::unique_ptr<PulseConnection> connection;
    std::unique_ptr<PulseAudioHardware> hardware;
    std::unique_ptr<PulseAudioEngine> audioEngine;
    std::unique_ptr<SystemMicrophoneEngine> microphone;
    SerialQueue controlQueue{std::string(MicrophoneRecorder::kControlQueueLabel), Priority::userInitiated};
    SerialQueue engineQueue{"com.velnor.app.capture", Priority::userInitiated};
    SerialQueue routeQueue{SystemOutputRoutes::kQueueLabel, Priority::utility};
    SerialQueue rebuildQueue_{DispatchRebuildQueue::kLabel, Priority::userInitiated};
    SerialQueue releaseQueue{"com.velnor.app.systemaudiotap.deinit-teardown"};
    ExecutorRebuildQueue rebuildQueue{rebuildQueue_};
    std::shared_ptr<MicrophoneRecorder> recorder;
    std::unique_ptr<PulseCoreAudio> coreAudio;
    std::unique_ptr<SystemCoreAudioTapAPI> api;
    std::unique_ptr<SystemOutputRoutes> routes;
    SndfileExtAudioFileService files;
    NoPermissionProbe permission;
    std::shared_ptr<RecordingTimeline> timeline = std::make_shared<RecordingTimeline>();
    std::shared_ptr<CaptureEngine> engine;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::string> switches;
};

TEST_F(PulseRecordingTest, TonesInTheMicrophoneAndTheOutputBecomeTwoMatchingTracks) {
    start();
    record(3.5);
    const auto [mic, system] = stopAndCompare();
    expectTone(mic, 0.3, 3.0, kMicHz);
    expectTone(system, 0.3, 3.0, kSystemHz);
    EXPECT_TRUE(fs::exists(mic.string() + ".done"));
    EXPECT_TRUE(fs::exists(system.string() + ".done"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(coreAudio->runningIOProcs() + coreAudio->liveTaps() + coreAudio->aggregateDevices(), 0);
}

TEST_F(PulseRecordingTest, SwitchingTheDefaultSinkRebuildsTheTapAndTheSystemTrackGoesOn) {
    const int module = server->loadModule("module-null-sink sink_name=headset rate=48000");
    ASSERT_GE(module, 0);
    start();
    record(2);
    // Players on the old default would follow it to the new one: only the headset plays from now on.
    server->stopPlaying();
    server->play("mic", kMicHz, kAmplitude);
    server->play("headset", 700, kAmplitude);
    ASSERT_EQ(server->pactl("set-default-sink headset").first, 0);
    EXPECT_TRUE(eventually([&] { return logs.count("systemTapRebuildTook") >= 1; }));
    EXPECT_TRUE(waitForSound("headset.monitor"));
    record(2);
    const auto [mic, system] = stopAndCompare();
    server->pactl("set-default-sink out");
    server->pactl("unload-module " + std::to_string(module));
    expectTone(system, 0.3, 1.4, kSystemHz);
    const double length = trackSeconds(system);
    expectTone(system, length - 1.2, length - 0.3, 700);
    expectTone(mic, length - 1.2, length - 0.3, kMicHz);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty());
}

TEST_F(PulseRecordingTest, RemovingTheMicrophoneMovesTheRecordingToAnotherSource) {
    start();
    record(2);
    // The player would follow its sink's removal to the speakers.
    server->stopPlaying();
    server->play("out", kSystemHz, kAmplitude);
    ASSERT_TRUE(waitForSound("out.monitor"));
    auto [status, modules] = server->pactl("list short modules");
    ASSERT_EQ(status, 0);
    // The "mic" sink's module: the line naming sink_name=mic.
    const auto line = modules.find("sink_name=mic ");
    ASSERT_NE(line, std::string::npos);
    const auto lineStart = modules.rfind('\n', line);
    const int module = std::atoi(modules.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1));
    ASSERT_EQ(server->pactl("unload-module " + std::to_string(module)).first, 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !switches.empty();
    }));
    record(2);
    const auto [mic, system] = stopAndCompare();
    // Put the microphone back for the next test.
    server->loadModule("module-null-sink sink_name=mic rate=48000 sink_properties=device.description=Desk");
    server->pactl("set-default-source mic.monitor");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(switches.size(), 1u);
        EXPECT_EQ(switches[0], "Monitor of Speakers") << "the default source after the loss";
        EXPECT_TRUE(failures.empty());
    }
    expectTone(mic, 0.3, 1.4, kMicHz);
    const double length = trackSeconds(mic);
    expectTone(mic, length - 1.2, length - 0.3, kSystemHz);
    EXPECT_EQ(logs.count("micSwitched"), 1u);
}

TEST_F(PulseRecordingTest, AServerRestartIsAnAudioServiceRestartAndTheRecordingResumes) {
    start();
    record(1.5);
    server->stopPlaying();
    server->kill();
    ASSERT_TRUE(server->start());
    server->play("mic", kMicHz, kAmplitude);
    server->play("out", kSystemHz, kAmplitude);
    EXPECT_TRUE(eventually([&] { return connection->isConnected(); }));
    EXPECT_TRUE(waitForSound("mic.monitor"));
    EXPECT_TRUE(waitForSound("out.monitor"));
    EXPECT_TRUE(eventually([&] { return logs.count("systemTapRebuildTook") >= 1; }));
    EXPECT_TRUE(eventually([&] { return logs.count("micResumed") + logs.count("micSwitched") >= 1; }));
    record(3);
    const auto [mic, system] = stopAndCompare();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(failures.empty());
    }
    EXPECT_EQ(logs.named("systemTapRouteChanged").back().context->at("forced"), "true");
    const double micLength = trackSeconds(mic);
    expectTone(mic, micLength - 1.0, micLength - 0.3, kMicHz);
    const double systemLength = trackSeconds(system);
    expectTone(system, systemLength - 1.0, systemLength - 0.3, kSystemHz);
}

} // namespace
} // namespace velnor
