// Old audio goes through the whole application on the simulated Mac, on mock time and real files: the
// retention passes the shell schedules, the real pipeline's busy answers and ownership, and its queues.

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/StorageWiring.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Dates.hpp"
#include "Support/Fixtures/ExecutorFileWatch.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Transcription/SpeechDeviceSignal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AudioRetentionEndToEnd : public DelegateApp {
protected:
    AudioRetentionEndToEnd() {
        simulated.files = &files;
        // The meetings recorded here are silent: their recognition is quick and finds nothing.
        fs::create_directories(simulated.home.root() / "voices");
        simulated.microphoneSignal = speechtest::deviceSignal(
            simulated.home.root() / "voices" / "silence.wav", speechtest::silence(1.0));
        build();
        delegate = &makePairedDelegate();
        SettingsManager& settings = delegate->settings();
        settings.audioRetention().set(AudioRetention::days30);
        // The grace period the fresh store set has passed.
        const auto grace = settings.audioRetentionGraceUntil();
        EXPECT_TRUE(grace);
        clock().setNow(grace.value_or(clock().now()) + 24h);
        now = clock().now();
    }
    // The graph goes before the file system it was given.
    ~AudioRetentionEndToEnd() override {
        if (environment) {
            environment->pollWorker().stop();
            clock().runUntil([] { return false; }, 300ms);
        }
        environment.reset();
    }

    // Lets work on real threads (recognition, the server) answer while mock time moves at about its pace.
    bool settleReal(const std::function<bool()>& done, Duration mockLimit) {
        for (Duration gone{}; !done() && gone < mockLimit; gone += 100ms) {
            clock().advance(100ms);
            clock().runUntil(done, 100ms);
        }
        return done();
    }

    fs::path dayFolder(Date at) const {
        const std::string stamp = formatRecordingTimestamp(at, TimeZone::current());
        return root() / stamp.substr(0, 4) / stamp.substr(4, 2) / stamp.substr(6, 2);
    }
    fs::path root() const { return environment->storage().recordingsDirectory(); }
    std::string baseAt(Date at) const {
        return "recording_" + formatRecordingTimestamp(at, TimeZone::current());
    }
    fs::path mic(Date at) const { return dayFolder(at) / (baseAt(at) + "_mic.caf"); }

    // Two tracks and the delivered transcript of a recording made at `at`, last written then.
    Date delivered(Date at) {
        put(mic(at), "mic");
        put(dayFolder(at) / (baseAt(at) + "_system.caf"), "sys");
        put(dayFolder(at) / (baseAt(at) + "_transcript.json"), R"({"segments":[]})");
        for (const char* suffix : {"_mic.caf", "_system.caf", "_transcript.json"})
            simulated.fileSystem.setModificationDate(dayFolder(at) / (baseAt(at) + suffix), at);
        return at;
    }
    bool audioKept(Date at) const { return fs::exists(mic(at)); }

    std::vector<nlohmann::json> cleanups() {
        std::vector<nlohmann::json> found;
        for (const auto& event : events("audioRetentionCleanup"))
            found.push_back(nlohmann::json(*event.context));
        return found;
    }

    void startRecording() {
        spawn(clock(), delegate->coordinator().startRecording(SystemAudioStartMode::withSystemAudio));
    }
    bool recording() { return delegate->coordinator().state().get().isRecording(); }
    void stopRecording() { spawn(clock(), delegate->coordinator().stopRecording("manual")); }
    bool processingDone() { return delegate->coordinator().processingQueue().jobs().get().empty(); }

    ExecutorFileWatch files{simulated.fileSystem, simulated.clock};
    AppDelegate* delegate = nullptr;
    Date now{};
};

TEST_F(AudioRetentionEndToEnd, OldDeliveredAudioGoesAndNothingStillNeeded) {
    const Date old = delivered(now - 40 * 24h);
    const Date recent = delivered(now - 20 * 24h);
    const Date pending = delivered(now - 41 * 24h);
    put(dayFolder(pending) / (baseAt(pending) + "_transcript.pending.json"), "{}");
    simulated.fileSystem.setModificationDate(
        dayFolder(pending) / (baseAt(pending) + "_transcript.pending.json"), pending);
    const Date inFlight = delivered(now - 42 * 24h);
    RecordingJobState::beginAttempt(mic(inFlight), now - 42 * 24h, simulated.fileSystem);
    // A dead letter names a recording by its audio.
    const Date deadLetter = delivered(now - 43 * 24h);
    TranscriptRequest request;
    request.clientJobId = Uuid::random().toString();
    environment->deadLetters().append(PendingTranscriptEntry(Uuid::random(), StoredTranscriptRequest(request),
                                                             FileURL::fromPath(mic(deadLetter)), 3, now),
                                      "gave up");
    const fs::path emptyPast = root() / "2020" / "01" / "01";
    fs::create_directories(emptyPast);

    // A meeting is being recorded when the first pass is due: it waits 600 s, still the launch pass.
    delegate->applicationDidFinishLaunching();
    pass(5s);
    startRecording();
    ASSERT_TRUE(settle([&] { return recording(); }, 10s));
    skip(20s);
    EXPECT_TRUE(audioKept(old));
    stopRecording();
    ASSERT_TRUE(settleReal([&] { return !recording() && processingDone(); }, 560s));
    EXPECT_TRUE(audioKept(old));
    skip(600s);

    EXPECT_FALSE(audioKept(old));
    EXPECT_FALSE(fs::exists(dayFolder(old) / (baseAt(old) + "_system.caf")));
    EXPECT_TRUE(fs::exists(dayFolder(old) / (baseAt(old) + "_transcript.json"))) << "transcripts stay";
    for (const Date kept : {recent, pending, inFlight, deadLetter})
        EXPECT_TRUE(audioKept(kept)) << baseAt(kept);
    EXPECT_FALSE(fs::exists(root() / "2020")) << "an emptied past day folder goes, up to its year";
    EXPECT_TRUE(fs::exists(dayFolder(now))) << "today's folder, with the meeting, stays";
    const auto records = cleanups();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["reason"], "launch");
    EXPECT_EQ(records[0]["recordings"], "1");
    EXPECT_EQ(records[0]["interrupted"], "false");
    EXPECT_EQ(records[0]["foldersRemoved"], "3");
}

TEST_F(AudioRetentionEndToEnd, AFolderMoveIsRefusedWhileAPassRunsAndForeverStopsDeletion) {
    delegate->applicationDidFinishLaunching();
    pass(30s);
    // The daily pass finds thirty old recordings: two slices.
    std::vector<Date> old;
    for (int n = 0; n < 30; ++n)
        old.push_back(delivered(now - 50 * 24h - n * 1h));
    std::optional<std::string> moveRefusal;
    bool asked = false;
    files.beforeRemove = [&](const fs::path& file) {
        if (asked || file.extension() != ".caf")
            return;
        asked = true;
        clock().post([&] { moveRefusal = delegate->storageWiring().storageBusyReason(); });
    };
    skip(86'400s - 60s);
    const auto gone = [&] {
        return std::count_if(old.begin(), old.end(), [&](Date at) { return !audioKept(at); });
    };
    ASSERT_TRUE(settle([&] { return gone() == 30; }, 120s));
    files.beforeRemove = nullptr;
    EXPECT_EQ(moveRefusal, "идёт очистка старого аудио");
    EXPECT_FALSE(delegate->storageWiring().storageBusyReason().has_value()) << "no pass runs now";
    auto records = cleanups();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["reason"], "daily");
    EXPECT_EQ(records[0]["recordings"], "30");

    // "Forever" stops further deletion.
    delegate->settings().audioRetention().set(AudioRetention::forever);
    const Date later = delivered(now - 60 * 24h);
    skip(2 * 86'400s);
    EXPECT_TRUE(audioKept(later));
    EXPECT_EQ(cleanups().size(), 1u);
}

TEST_F(AudioRetentionEndToEnd, ARecordingStartingBetweenTwoSlicesEndsThePassAndARetryFollows) {
    delegate->applicationDidFinishLaunching();
    pass(30s);
    std::vector<Date> old;
    for (int n = 0; n < 30; ++n)
        old.push_back(delivered(now - 50 * 24h - n * 1h));
    TranscriptRequest request;
    request.clientJobId = Uuid::random().toString();
    environment->deadLetters().append(PendingTranscriptEntry(Uuid::random(), StoredTranscriptRequest(request),
                                                             FileURL::fromPath(mic(old[0])), 3, now),
                                      "gave up");
    // While the first slice is being deleted, the user asks for a recording: the start reaches the main
    // queue before the pass comes back there from its slice, as a click on the menu does. The hook runs
    // on the pass's file queue, where the delegate may not be asked for its coordinator.
    std::optional<Date> startedAt;
    MeetingCoordinator& coordinator = delegate->coordinator();
    files.beforeRemove = [&](const fs::path& file) {
        if (startedAt || file.extension() != ".caf")
            return;
        startedAt = clock().now();
        spawn(clock(), coordinator.startRecording(SystemAudioStartMode::withSystemAudio));
    };
    skip(86'400s - 60s);
    const auto gone = [&] {
        return std::count_if(old.begin(), old.end(), [&](Date at) { return !audioKept(at); });
    };
    ASSERT_TRUE(settle(
        [&] { return startedAt && !delegate->storageWiring().audioRetentionScheduler().isRunning(); }, 120s));
    files.beforeRemove = nullptr;
    EXPECT_EQ(gone(), 20) << "the slice under way completes, the next one does not start";
    auto records = cleanups();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["reason"], "daily");
    EXPECT_EQ(records[0]["recordings"], "20");
    EXPECT_EQ(records[0]["interrupted"], "true");

    ASSERT_TRUE(settle([&] { return recording(); }, 10s));
    pass(5s);
    stopRecording();
    ASSERT_TRUE(settleReal([&] { return !recording() && processingDone(); }, 500s));
    skip(*startedAt + 590s - clock().now());
    EXPECT_EQ(gone(), 20) << "the retry waits 600 s";
    skip(20s);
    ASSERT_TRUE(settle([&] { return gone() == 29; }, 30s));
    EXPECT_TRUE(audioKept(old[0])) << "a dead letter's recording stays";
    records = cleanups();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["reason"], "daily");
    EXPECT_EQ(records[1]["recordings"], "9");
    EXPECT_EQ(records[1]["interrupted"], "false");
}

} // namespace
} // namespace velnor
