// The application on the simulated Mac, in mock time that starts at the real time (so the files it writes
// carry matching modification times): paired with the server named, it records a meeting and processes it
// with the synthetic model, and stops at the point named to be killed there. At that point it prints
// "at <point>" and the time on its clock, and waits.
//
//   velnor-recovery-child <home> <temporary folder> <server URL> <point>
//
// recording    while recording, a few seconds in
// stopped      the moment the recording has stopped, before its job is processed
// recognising  while the recogniser works on the job
// merged       the transcript written and the tracks merged, before anything is sent or queued
// queued       the transcript in the send queue (the server refuses it meanwhile)
// answered     the server has answered the transcript; nothing of the answer has reached the job

#include "App/AppEnvironment.hpp"
#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/SimulatedMac.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Async.hpp"
#include "Transcription/SpeechDeviceSignal.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace velnor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int32_t meetingAudioPID = 4242;

// Says where it stopped and waits to be killed, whatever thread it is on.
[[noreturn]] void haltAt(const std::string& point, Clock& clock) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    std::printf("at %s %lld\n", point.c_str(), static_cast<long long>(seconds));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// Passes requests to the real transport; halts once the server has taken a transcript.
class HaltingTransport final : public HttpTransport {
public:
    HaltingTransport(HttpTransport& inner, bool haltOnAnswer, Clock& clock)
        : inner_(inner)
        , haltOnAnswer_(haltOnAnswer)
        , clock_(clock) {}

    Task<HttpResponse> send(HttpRequest request) override {
        const bool transcript = request.method == "POST" && request.url.path() == "/api/v1/transcript";
        HttpResponse response = co_await inner_.send(std::move(request));
        if (haltOnAnswer_ && transcript && response.status / 100 == 2)
            haltAt("answered", clock_);
        co_return response;
    }

private:
    HttpTransport& inner_;
    bool haltOnAnswer_;
    Clock& clock_;
};

class Child {
public:
    Child(const fs::path& home, const fs::path& temporary, const std::string& serverURL, std::string point)
        : folders_(home, {{"TMPDIR", temporary.string()}}, "tester", "Test User")
        , mac_(folders_, home)
        , point_(std::move(point))
        , transport_(mac_.http, point_ == "answered", mac_.clock) {
        mac_.clock.setNow(std::chrono::system_clock::now());
        mac_.transport = &transport_;
        using namespace speechtest;
        const fs::path voices = temporary / "voices";
        fs::create_directories(voices);
        mac_.microphoneSignal =
            deviceSignal(voices / "microphone.wav", joined({silence(0.5), lowVoice(2.0), silence(1.5)}));
        mac_.coreAudio.addProcess(
            meetingAudioPID,
            deviceSignal(voices / "meeting.wav", joined({silence(1.5), brightVoice(2.0), silence(0.5)})));
        mac_.bundle = BundleInfo(
            home / "Velnor.app",
            BundleInfo::Dictionary{{"CFBundleIdentifier", std::string(SimulatedMac::bundleIdentifier)},
                                   {"CFBundleShortVersionString", std::string("2.4.1")},
                                   {"CFBundleVersion", std::string("318")},
                                   {"VelnorServerURL", serverURL}});
        fs::create_directories(mac_.bundle.resourcesPath());
        speechtest::installInBundle(mac_.bundle);
    }

    // Returns only when the point was never reached.
    int run() {
        environment_ = std::make_unique<AppEnvironment>(
            mac_.platform(), mac_.clock,
            AppEnvironment::Options{
                .testHost = true, .runComponent = "run-test", .desktopNotifications = true});
        AppDelegate& delegate = environment_->makeDelegate(AppDelegateOptions{});
        SettingsManager& settings = delegate.settings();
        auto stored = spawn(mac_.clock, settings.storeDeviceToken("device-token"));
        if (!until([&] { return stored.isDone(); }, 10s))
            return 3;
        settings.userName().set("Анна");
        settings.setupCompleted().set(true);
        settings.autoRecordEnabled().set(true);
        settings.autoStopEnabled().set(true);
        delegate.applicationDidFinishLaunching();
        pass(1s);

        MeetingCoordinator& coordinator = delegate.coordinator();
        ProcessingQueue& queue = coordinator.processingQueue();
        // The points inside the work halt the moment the application announces them.
        auto stopped = coordinator.state().observe([&](const MeetingCoordinator::State& state) {
            if (point_ == "stopped" && recording_ && !state.isRecording())
                haltAt(point_, mac_.clock);
            recording_ = recording_ || state.isRecording();
        });
        auto stages = queue.jobs().observe([&](const std::vector<ProcessingJob>& jobs) {
            for (const ProcessingJob& job : jobs) {
                if (point_ == "recognising" && job.stage == ProcessingJob::Stage::transcribing &&
                    job.transcriptionProgress > 0)
                    haltAt(point_, mac_.clock);
                if (point_ == "merged" && job.stage == ProcessingJob::Stage::sending)
                    haltAt(point_, mac_.clock);
            }
        });

        const std::int32_t zoom = mac_.workspace.launch("us.zoom.xos");
        mac_.workspace.showTitles(zoom, {"Zoom Workplace", "Zoom Meeting"});
        if (!until([&] { return coordinator.state().get().isRecording(); }, 30s))
            return 4;
        pass(5s);
        if (point_ == "recording")
            haltAt(point_, mac_.clock);
        mac_.workspace.showTitles(zoom, {"Zoom Workplace"});
        PendingTranscriptQueue& sendQueue = environment_->pendingTranscripts();
        const bool queued =
            until([&] { return queue.jobs().get().empty() && !sendQueue.peek().empty(); }, 10min);
        if (queued && point_ == "queued")
            haltAt(point_, mac_.clock);
        // The answered point halts inside the transport; the others were passed without halting.
        pass(10min);
        return 5;
    }

private:
    // Mock time in small steps, giving work on real threads (the server, the recogniser) time to answer.
    bool until(const std::function<bool()>& done, Duration limit) {
        for (Duration gone{}; !done() && gone < limit; gone += 20ms) {
            mac_.clock.advance(20ms);
            mac_.clock.runUntil(done, 5ms);
        }
        return done();
    }
    void pass(Duration duration) {
        until([] { return false; }, duration);
    }

    XdgSystemFolders folders_;
    SimulatedMac mac_;
    Executor::RunningScope onMain_{&mac_.clock};
    std::string point_;
    HaltingTransport transport_;
    std::unique_ptr<AppEnvironment> environment_;
    bool recording_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    Child child(argv[1], argv[2], argv[3], argv[4]);
    return child.run();
}
