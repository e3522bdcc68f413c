/*
 * Checks how a sweep over the recordings folders finds recordings left without a result, queues
 * the recoverable ones again and reports those it gives up on. The fixture builds track files with
 * chosen ages and markers, runs one sweep on a simulated scheduler, and the tests then inspect the
 * processing queue, the job state files, the log lines and the logged events. A derived fixture
 * does the same for transcripts left between merge and send, which go to the transcript send queue
 * instead. Queues, files and clock are shared within a test, so a second sweep sees what the first
 * one left, and several tests depend on that. Files have to be written before they are dated,
 * because their age is measured against one fixed time.
 */
#include "Models/ProcessingJob.hpp"
#include "Platform/Audio/AudioTestSupport.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Sweeper = OrphanRecordingSweeper;
using ASD = AudioStreamDescription;

// A mono CAF track of `frames` frames at 16 kHz, as the track writer makes them; 0 frames leaves only
// the header.
void writeTrack(const fs::path& path, std::uint32_t frames) {
    fs::create_directories(path.parent_path());
    SndfileExtAudioFileService service;
    auto file = service.create(path, AudioFileType::caf, ASD::int16(16000, 1)).file;
    // A fatal assertion leaves only this helper, not the test that called it, so a failed create
    // shows up as a failure here and the test body still goes on.
    ASSERT_TRUE(file);
    // The file stores 16-bit samples while the sine buffer holds floats, so the client format has
    // to be set before the first write for the samples to be converted.
    file->setClientFormat(ASD::float32(16000, 1));
    if (frames > 0) {
        ASSERT_EQ(file->write(frames, audiotest::sineBuffer(16000, 1, 0, frames, 440).bufferList()),
                  AudioStatus::noErr);
    }
    // The file is closed here, before any caller sets its modification time; a later write would
    // replace the chosen age with the current time.
    ASSERT_EQ(file->dispose(), AudioStatus::noErr);
}

// A file that cannot be opened reads as an empty string, so comparing two results does not by
// itself prove that the file exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Holds one set of queues, folders and log sinks per test. Recordings are laid out with
// recording(), put() and touch(), then sweep() runs the whole pass to its end, and queuedBases(),
// events(), logged(), gaveUp and unwritable show what came out of it.
class OrphanSweepTest : public StorageQueuesFixture {
protected:
    OrphanSweepTest() {
        // Structured events go to a log file on disk, and the writer's system log output goes to
        // its own sink. That keeps it apart from the sweeper's text lines, which logged() searches
        // in the other sink.
        VelLogWriter::Options options;
        options.file = logFile;
        options.systemLogSink = &mirror;
        velLog = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        installed.emplace(*velLog);
    }

    ~OrphanSweepTest() override {
        // The writer is uninstalled first so that nothing new reaches it, and the scheduler is
        // then drained while the writer still exists, since its queued work may refer to it.
        installed.reset();
        scheduler.runUntilIdle();
    }

    // A recording's two tracks (with their markers when `marked`), last written `age` ago.
    std::string recording(const std::string& base, Duration age, bool marked, std::uint32_t micFrames = 16000,
                          std::optional<std::uint32_t> systemFrames = 16000, const fs::path& in = {}) {
        const fs::path dir = in.empty() ? day : in;
        writeTrack(dir / (base + "_mic.caf"), micFrames);
        // Dating comes after writing, as writing the track would reset its modification time.
        touch(dir / (base + "_mic.caf"), age);
        if (systemFrames) {
            writeTrack(dir / (base + "_system.caf"), *systemFrames);
            touch(dir / (base + "_system.caf"), age);
        }
        // Both markers are written even when no system track was asked for, so a marked recording
        // always counts both tracks as finished.
        if (marked) {
            put(dir / (base + "_mic.caf.done"));
            put(dir / (base + "_system.caf.done"));
        }
        return base;
    }

    // Ages count back from the fixture's fixed time, the same value the request hands to the
    // sweep, so an age of 59 s is exactly 59 s and boundary cases do not depend on how long the
    // test runs.
    void touch(const fs::path& path, Duration age) { files.setModificationDate(path, now - age); }

    // Excluded bases stand for recordings that something else holds, and extra folders are
    // searched besides the root. The callbacks capture the fixture, so a request must not outlive
    // it.
    Sweeper::Request request(std::set<std::string> excluded = {}, std::vector<fs::path> extra = {}) {
        return {
            .directory = root,
            .extraDirectories = std::move(extra),
            .into = queue,
            .now = now,
            .ttl = Sweeper::standardTtl,
            .pendingTranscripts = transcripts,
            .pendingAudioUploads = audio,
            .deadLetters = deadLetters,
            .excludingBases = std::move(excluded),
            .onGaveUp =
                [this](const Sweeper::GaveUpRecording& recording, std::function<void(bool)> told) {
                    // The answer is given at once, inside the callback, and its value comes from
                    // the tell flag, so a test can play a banner that was held back and later one
                    // that was shown.
                    gaveUp.push_back(recording);
                    told(tell);
                },
            .onQueueUnwritable = [this](const std::string& reason) { unwritable.push_back(reason); },
        };
    }

    // Runs a sweep to its end and returns how many recordings it queued. Draining the scheduler
    // runs the background walk as well, as both executors belong to it. A sweep that does not
    // finish records a failure and returns -1, which no expected count can match.
    int sweep(std::set<std::string> excluded = {}, std::vector<fs::path> extra = {}) {
        auto handle = spawn(scheduler, sweeper.sweep(request(std::move(excluded), std::move(extra))));
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.isDone() ? handle.get() : -1;
    }

    // Keeps the order of the queue, so tests can check the order of recovery as well as the set of
    // recordings.
    std::vector<std::string> queuedBases() {
        std::vector<std::string> bases;
        for (const ProcessingJob& job : queue.jobs().get())
            bases.push_back(TranscriptPersistence::baseName(job.micURL));
        return bases;
    }

    // The scheduler is drained first because the writer puts its lines in the file from its own
    // queue. Events without a context are left out, so a count covers only events that carry one.
    // The JSON library sorts object keys, which is why expected strings list them alphabetically.
    std::vector<std::string> events(std::string_view name) {
        scheduler.runUntilIdle();
        std::vector<std::string> found;
        for (const auto& event : readLogEvents(logFile))
            if (event.event == name && event.context)
                found.push_back(nlohmann::json(*event.context).dump());
        return found;
    }

    bool logged(std::string_view fragment) const { return logs.contains(fragment); }

    // Makes the scheduler the current executor for the duration of the call, for queue methods
    // that are to be called as if from the main queue.
    template <class F> void onMain(F f) {
        Executor::RunningScope scope(&scheduler);
        f();
    }

    // Members are initialised in the order of declaration, so the root must stay above the day
    // folder built from it, and the executors and sinks above the objects that use them.
    const Date now = scheduler.now();
    const fs::path root = locations.recordingsDirectory();
    const fs::path day = root / "2025" / "03" / "04";
    const TimeZone zone = *TimeZone::named("Europe/Moscow");
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    Executor& background = scheduler.makeExecutor("com.velnor.app.orphan-sweep");
    const fs::path logFile = home.root() / "logs" / "velnor.log";
    CaptureLogSink mirror;
    CaptureLogSink logs;
    // Declared before its scoped installation, so that the installation is destroyed first even
    // without the explicit reset in the destructor.
    std::unique_ptr<VelLogWriter> velLog;
    std::optional<VelLog::ScopedWriter> installed;

    // Jobs stay listed: the pipeline of the first never ends while the test runs.
    ProcessingQueue queue{scheduler, files,
                          [](ProcessingJob, auto, auto) -> Task<void> { co_await sleepFor(24h); }};
    // The sweeper's surroundings with its walks on `walker`.
    Sweeper::Environment environment(Executor& walker) {
        // The walker is a parameter so that one test can replace the simulated background executor
        // with a real thread. The time zone is fixed, because start times are parsed from file
        // names as local time.
        return {
            .mainQueue = scheduler,
            .background = walker,
            .fileSystem = files,
            .relocationGate = gate,
            .isReachable = [this](fs::path folder,
                                  Duration timeout) { return locations.isReachable(folder, timeout); },
            .timeZone = [this] { return zone; },
            .logger = SystemLog("com.velnor.app", "OrphanRecordingSweeper", &logs),
        };
    }
    // Must come after the queues, sinks and executors that environment() refers to.
    Sweeper sweeper{environment(background)};
    std::vector<Sweeper::GaveUpRecording> gaveUp;
    bool tell = true;
    std::vector<std::string> unwritable;
};

// One folder holds a group for each verdict, and a single sweep has to sort them all. The names
// give start times a minute apart, while the ages are chosen separately, so the test can tell
// which of the two a rule uses.
TEST_F(OrphanSweepTest, DiscoveryJudgesEveryKindOfGroupAndQueuesTheRecoverableOldestFirst) {
    // With markers, 10 days is still inside the lifetime and 31 days is beyond it, so the first is
    // queued and the second only logged.
    const auto marked10Days = recording("recording_20250304_091500", 10 * 24h, true);
    recording("recording_20250304_091600", 31 * 24h, true);
    recording("recording_20250304_091700", 30s, false);
    // Zero frames leaves a system track with a header and no audio, which counts as unreadable.
    // The microphone track has 16000 frames, so the recording is still worth recovering.
    const auto unmarkedBadSystem = recording("recording_20250304_091800-2", 2h, false, 16000, 0);
    // Both tracks are empty here, yet the recording is queued, since at 8 days the tracks are no
    // longer opened. The next one is 2 h old, is opened, and is refused for its empty microphone
    // track.
    const auto unmarkedOld = recording("recording_20250304_091900", 8 * 24h, false, 0, 0);
    recording("recording_20250304_092000", 2h, false, 0, 16000);
    // The two microphone-only recordings sit on either side of one minute: at 59 s the system
    // track may still appear, at 61 s the recording is taken without it.
    recording("recording_20250304_092100", 59s, false, 16000, std::nullopt);
    const auto micOnly = recording("recording_20250304_092200", 61s, false, 16000, std::nullopt);
    recording("recording_20250304_092300", 2h, true);
    // A finished transcript settles the recording whatever else lies beside it, even a job state
    // that says a run is in flight, and it is passed over without a log line.
    put(day / "recording_20250304_092300_transcript.json", "{}");
    put(day / "recording_20250304_092300.job.json",
        R"({"attempts":1,"inFlight":true,"gaveUpNotified":false})");
    put(day / "recording_20250304_092400_system.caf", "x");
    // Things that only look like tracks: a folder, a link, hidden files and the insides of a package.
    fs::create_directories(day / "recording_20250304_092500_mic.caf");
    put(day / "recording_20250304_092500_system.caf", "x");
    // The link points at a real track with a name of its own; following it would queue the same
    // audio twice.
    fs::create_symlink(day / "recording_20250304_091500_mic.caf", day / "recording_20250304_092600_mic.caf");
    recording("recording_20250304_092700", 10 * 24h, true, 16000, 16000, day / "Notes.app" / "Contents");
    recording(".recording_20250304_092800", 10 * 24h, true);
    recording("recording_20250304_092900", 10 * 24h, true, 16000, 16000, day / ".hidden");
    const std::string filesBefore = contents(day / "recording_20250304_092400_system.caf");

    EXPECT_EQ(sweep(), 4);

    // The order follows the last write, not the name: 10 days, 8 days, 2 h, 61 s. That puts 091900
    // ahead of 091800-2, although its name is later.
    EXPECT_EQ(queuedBases(),
              (std::vector<std::string>{marked10Days, unmarkedOld, unmarkedBadSystem, micOnly}));
    const std::vector<ProcessingJob> jobs = queue.jobs().get();
    const ProcessingJob& first = jobs[0];
    // The identifier is derived from the base name, so the same recording gets the same job
    // identifier in any later sweep.
    EXPECT_EQ(first.id, RecordingIdentity::clientJobIDForBaseName(marked10Days));
    EXPECT_EQ(first.createdAt, *parseRecordingTimestamp("20250304_091500", zone));
    // 16000 frames at 16 kHz make one second.
    EXPECT_DOUBLE_EQ(first.duration, 1.0);
    // The counter after the start time does not change the start.
    EXPECT_EQ(jobs[2].createdAt, *parseRecordingTimestamp("20250304_091800", zone));

    // The unreadable system track of the unmarked recording is parked; the job still names its place.
    EXPECT_EQ(jobs[2].systemURL, day / (unmarkedBadSystem + "_system.caf"));
    EXPECT_FALSE(fs::exists(day / (unmarkedBadSystem + "_system.caf")));
    EXPECT_TRUE(fs::exists(day / (unmarkedBadSystem + "_system.caf.unreadable")));
    // Past the 7-day window nothing is read or parked.
    EXPECT_TRUE(fs::exists(day / (unmarkedOld + "_system.caf")));
    // A microphone-only job names a system track that does not exist.
    EXPECT_EQ(jobs[3].systemURL, day / (micOnly + "_system.caf"));
    EXPECT_FALSE(fs::exists(jobs[3].systemURL));

    for (const auto& base : {marked10Days, unmarkedOld, unmarkedBadSystem, micOnly}) {
        // Queueing counts as an attempt before the pipeline has finished anything: one attempt, no
        // error, started now, in flight, no banner shown.
        const auto state = RecordingJobState::load(day / (base + "_mic.caf"), files);
        EXPECT_EQ(state, (RecordingJobState{1, std::nullopt, now, true, false})) << base;
    }
    EXPECT_TRUE(logged("orphan recording recording_20250304_091600 older than TTL — skipping"));
    EXPECT_TRUE(
        logged("orphan recording recording_20250304_091700 has no markers and was touched 30 s ago — may "
               "still be recording, skipping"));
    EXPECT_TRUE(
        logged("orphan recording recording_20250304_092000 has no markers and no readable microphone track"));
    EXPECT_TRUE(
        logged("orphan recording recording_20250304_092100 has a microphone only, not recoverable now"));
    EXPECT_TRUE(logged(
        "orphan recording recording_20250304_092400 is incomplete (mic=false, system=true) — skipping"));
    EXPECT_TRUE(logged(
        "orphan recording recording_20250304_092500 is incomplete (mic=false, system=true) — skipping"));
    // These are passed over in silence. A finished recording and things that are not tracks at all
    // would only fill the log.
    EXPECT_FALSE(logged("recording_20250304_092300"));
    EXPECT_FALSE(logged("092600"));
    EXPECT_FALSE(logged("092700"));
    EXPECT_FALSE(logged("092800"));
    EXPECT_FALSE(logged("092900"));
    EXPECT_TRUE(logged("orphan sweep enqueued 4 recording(s)"));
    EXPECT_EQ(events("recoveredMicOnly").size(), 1u);
    // Only the recording whose tracks were opened is reported here. The 8-day-old one has no frame
    // count to give, and the microphone-only one has its own event.
    EXPECT_EQ(
        events("recoveredWithoutMarkers"),
        (std::vector<std::string>{
            R"({"micFrames":"16000","recording":"recording_20250304_091800-2","systemReadable":"no"})"}));

    // Nothing that was passed over was changed.
    EXPECT_TRUE(fs::is_directory(day / "recording_20250304_092500_mic.caf"));
    EXPECT_TRUE(fs::is_symlink(day / "recording_20250304_092600_mic.caf"));
    EXPECT_EQ(contents(day / "recording_20250304_092400_system.caf"), filesBefore);
    EXPECT_TRUE(fs::exists(day / "recording_20250304_092000_system.caf"));
    EXPECT_FALSE(fs::exists(day / "recording_20250304_092000.job.json"));

    // The same recordings are owned by the queue at the next sweep.
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(
        logged("orphan recording_20250304_091500 skipped — it is in the processing queue or still being "
               "recorded"));
}

// Ownership has to be settled before any track is parked, as parking renames a file that a paused
// recording or a queued job still refers to. Both recordings have an empty system track, which
// would be parked if nobody owned them.
TEST_F(OrphanSweepTest, ARecordingSomethingOwnsKeepsItsUnreadableSystemTrack) {
    const auto paused = recording("recording_20250304_091500", 2h, false, 16000, 0);
    const auto queued = recording("recording_20250304_091600", 2h, false, 16000, 0);
    onMain([&] {
        // The job has a random identifier, so the sweep can recognise the recording only by its
        // microphone path, not by the identifier derived from the name.
        queue.enqueue({.id = Uuid::random(),
                       .micURL = day / (queued + "_mic.caf"),
                       .systemURL = day / (queued + "_system.caf")});
    });
    const std::string pausedSystem = contents(day / (paused + "_system.caf"));

    EXPECT_EQ(sweep({paused}), 0);

    EXPECT_EQ(contents(day / (paused + "_system.caf")), pausedSystem);
    EXPECT_TRUE(fs::exists(day / (queued + "_system.caf")));
    EXPECT_FALSE(fs::exists(day / (paused + "_system.caf.unreadable")));
    EXPECT_FALSE(fs::exists(day / (queued + "_system.caf.unreadable")));
    EXPECT_FALSE(fs::exists(day / (paused + ".job.json")));
    EXPECT_TRUE(
        logged("orphan recording_20250304_091500 skipped — it is in the processing queue or still being "
               "recorded"));
}

TEST_F(OrphanSweepTest, OwnersAreCheckedInOrderBeforeTheJobState) {
    const auto base = recording("recording_20250304_091500", 3h, true);
    const fs::path mic = day / (base + "_mic.caf");
    const Uuid id = RecordingIdentity::clientJobIDForBaseName(base);
    // Three attempts are already spent, so without an owner the sweep at the end of this test
    // would report the recording as given up.
    RecordingJobState{3, "сбой", std::nullopt, false, false}.save(mic, files);

    TranscriptRequest byClientId;
    byClientId.clientJobId = id.toString();
    // An entry can belong to a recording in three ways, and each of these matches in just one: by
    // job identifier, by the client identifier in the request, or by the base name of its audio
    // file.
    const PendingTranscriptEntry byJobId(id, TranscriptRequest{}, std::nullopt, 0, now);
    const PendingTranscriptEntry byText(Uuid::random(), byClientId, std::nullopt, 0, now);
    const PendingTranscriptEntry byAudio(Uuid::random(), TranscriptRequest{},
                                         FileURL::fromPath(day / (base + "_merged.m4a")), 0, now);
    // The counter makes this a different recording, so a base name that merely starts the same
    // must not match.
    const PendingTranscriptEntry other(Uuid::random(), TranscriptRequest{},
                                       FileURL::fromPath(day / "recording_20250304_091500-2_merged.m4a"), 0,
                                       now);
    for (const auto* entry : {&byJobId, &byText, &byAudio})
        EXPECT_TRUE(Sweeper::Ownership::entry(*entry, base, id));
    EXPECT_FALSE(Sweeper::Ownership::entry(other, base, id));
    // The text form is compared exactly: lower case is another identifier.
    TranscriptRequest lower;
    lower.clientJobId = text::lowercased(id.toString());
    EXPECT_FALSE(Sweeper::Ownership::entry(
        PendingTranscriptEntry(Uuid::random(), lower, std::nullopt, 0, now), base, id));

    const PendingAudioUploadEntry upload(Uuid::random(), FileURL::fromPath(mic), std::nullopt, 10, "x",
                                         std::nullopt, 0, now, now);
    // All four owners are present at first and are removed one at a time, so each check uncovers
    // the next reason. Dead letters are asked before audio uploads, though the fields are filled
    // in the other order here.
    Sweeper::Ownership all{{base}, {byJobId}, {upload}, {byText}};
    EXPECT_EQ(all.owner(base), "it is in the processing queue or still being recorded");
    all.bases.clear();
    EXPECT_EQ(all.owner(base), "its transcript is waiting in the send queue");
    all.transcriptEntries.clear();
    EXPECT_EQ(all.owner(base), "it is in the dead-letter list — only «Повторить отправку» sends it again");
    all.deadLetterEntries.clear();
    EXPECT_EQ(all.owner(base), "its audio is waiting in the upload queue");
    all.audioEntries.clear();
    EXPECT_EQ(all.owner(base), std::nullopt);

    // A dead letter owns the recording, so its three attempts raise nothing.
    ASSERT_TRUE(deadLetters.append(byText, "refused"));
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(gaveUp.empty());
    EXPECT_TRUE(logged("skipped — it is in the dead-letter list"));
    EXPECT_FALSE(logged("attempts failed"));
}

// The notified flag is saved only once the banner is confirmed as shown. Until then every sweep
// asks again, and afterwards none does.
TEST_F(OrphanSweepTest, ThreeAttemptsGiveUpWithOneBannerAndAHeldBackBannerIsTriedAgain) {
    const auto base = recording("recording_20250304_091500", 3h, true);
    const fs::path mic = day / (base + "_mic.caf");
    RecordingJobState{3, "нет движения больше 20 мин — обработка остановлена", std::nullopt, false, false}
        .save(mic, files);
    tell = false;
    EXPECT_EQ(sweep(), 0);
    ASSERT_EQ(gaveUp.size(), 1u);
    // The last field says that the user may retry: the tracks are still there to be processed
    // again.
    EXPECT_EQ(gaveUp[0],
              (Sweeper::GaveUpRecording{base, now - 3h, mic, day / (base + "_system.caf"), 3,
                                        "нет движения больше 20 мин — обработка остановлена", true}));
    EXPECT_FALSE(RecordingJobState::load(mic, files).gaveUpNotified);

    tell = true;
    EXPECT_EQ(sweep(), 0);
    EXPECT_EQ(gaveUp.size(), 2u);
    EXPECT_TRUE(RecordingJobState::load(mic, files).gaveUpNotified);

    // The third sweep shows no banner and writes no event, but it still logs the line, hence three
    // lines against two events below.
    EXPECT_EQ(sweep(), 0);
    EXPECT_EQ(gaveUp.size(), 2u);
    EXPECT_EQ(events("gaveUp").size(), 2u);
    const std::vector<std::string> lines = logs.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line ==
                                       "recording recording_20250304_091500: 3 attempts failed — not trying "
                                       "again";
                            }),
              3);
    EXPECT_TRUE(queue.jobs().get().empty());
}

// The recordings root is searched before the extra folders, and a base name found there hides a
// copy with the same name elsewhere.
TEST_F(OrphanSweepTest, TheFirstFolderWinsAndMovesOrMissingFoldersStopNothingElse) {
    const fs::path leftover = home.path() / "old recordings";
    const auto base = recording("recording_20250304_091500", 3h, true);
    recording(base, 3h, true, 16000, 16000, leftover / "2025" / "03" / "04");
    const auto onlyThere = recording("recording_20250304_091600", 3h, true, 16000, 16000, leftover);

    {
        // The gate is held only until the end of this block. A sweep meanwhile must touch nothing,
        // since paths read during a move could be stale by the time a job uses them.
        RelocationGate::Scope moving(gate);
        EXPECT_EQ(sweep(), 0);
        EXPECT_FALSE(fs::exists(day / (base + ".job.json")));
        EXPECT_TRUE(logged("orphan sweep skipped — recordings are being moved between folders"));
    }

    // A missing folder is no error, and the third path is the leftover folder spelled another way,
    // while the root is given a second time. The count stays at 2 because neither folder is taken
    // twice.
    EXPECT_EQ(sweep({}, {home.path() / "missing", leftover, leftover / "." / "2025" / "..", root}), 2);
    EXPECT_EQ(queuedBases(), (std::vector<std::string>{base, onlyThere}));
    EXPECT_EQ(queue.jobs().get().front().micURL, day / (base + "_mic.caf"));
    EXPECT_FALSE(fs::exists(leftover / "2025" / "03" / "04" / (base + ".job.json")));
}

// An attempt cut short by quitting is not the recording's fault, so attempts go from 1 to 2 on
// queueing and back to 1 on shutdown. The earlier error text stays.
TEST_F(OrphanSweepTest, QuittingRefundsTheAttemptsOfRecoveredJobs) {
    const auto base = recording("recording_20250304_091500", 3h, true);
    const fs::path mic = day / (base + "_mic.caf");
    RecordingJobState{1, "сбой", std::nullopt, false, false}.save(mic, files);
    EXPECT_EQ(sweep(), 1);
    EXPECT_EQ(RecordingJobState::load(mic, files).attempts, 2);
    onMain([&] { queue.requestShutdown(); });
    // Read straight after the call, without running the scheduler: the refund must be on disk when
    // the shutdown request returns, as the process may end right after it.
    EXPECT_EQ(RecordingJobState::load(mic, files), (RecordingJobState{1, "сбой", now, false, false}));
}

// --- Stuck sends ---

class StuckSendTest : public OrphanSweepTest {
protected:
    // The files the pipeline leaves between the merge and the send: the pending transcript and the
    // mixed file, `age` old.
    std::string stuck(const std::string& base, Duration age,
                      std::optional<std::string> clientJobID = std::nullopt, bool merged = true) {
        // The saved transcript has one segment and a language, enough to check that the request
        // sent later is rebuilt from the file.
        Transcript transcript;
        transcript.language = "ru";
        transcript.segments.push_back(TranscriptSegment(Uuid::random(), 0.5, 2, "Собеседник", "добрый день"));
        const fs::path audioFile = day / (base + "_merged.m4a");
        fs::create_directories(day);
        TranscriptPersistence(files).save(transcript, audioFile, clientJobID);
        if (merged)
            put(audioFile, "not really audio");
        // Only the pending transcript is dated, so it alone sets the age of a stuck send in these
        // tests.
        touch(day / (base + "_transcript.pending.json"), age);
        return base;
    }
    fs::path pending(const std::string& base) const { return day / (base + "_transcript.pending.json"); }
    fs::path merged(const std::string& base) const { return day / (base + "_merged.m4a"); }
};

// Each recording meets one rule, and some would also meet a later one, which pins the order of the
// rules.
TEST_F(StuckSendTest, EachPendingFileIsJudgedInOrder) {
    // The final transcript exists, so the pending copy is a leftover and gets deleted.
    const auto delivered = stuck("recording_20250304_090000", 1h);
    put(day / (delivered + "_transcript.json"), "{}");
    const auto noMerged = stuck("recording_20250304_090100", 1h, std::nullopt, false);
    // This one also has a final transcript, yet its pending file stays: age is judged before
    // delivery, and nothing beyond the lifetime is touched.
    const auto tooOld = stuck("recording_20250304_090200", 31 * 24h);
    put(day / (tooOld + "_transcript.json"), "{}");
    // A saved identifier that is no valid UUID is replaced by the one derived from the base name.
    const auto otherId = stuck("recording_20250304_090300", 1h, "not-a-uuid");
    // The file carries a random identifier, while the dead letter is filed under the one derived
    // from the name. The recording must be found under either, or a refused transcript would be
    // sent again.
    const auto deadUnderName = stuck("recording_20250304_090400", 1h, Uuid::random().toString());
    const auto givenUp = stuck("recording_20250304_090500", 1h);
    RecordingJobState{3, std::nullopt, std::nullopt, false, false}.save(merged(givenUp), files);
    put(day / "recording_20250304_090600_transcript.pending.json", "{not json");
    put(day / "recording_20250304_090600_merged.m4a", "x");
    const auto active = stuck("recording_20250304_090700", 1h);
    ASSERT_TRUE(
        deadLetters.append(PendingTranscriptEntry(RecordingIdentity::clientJobIDForBaseName(deadUnderName),
                                                  TranscriptRequest{}, std::nullopt, 0, now),
                           "refused"));

    EXPECT_EQ(sweep({active}), 1);

    EXPECT_FALSE(fs::exists(pending(delivered)));
    EXPECT_TRUE(fs::exists(pending(noMerged)));
    EXPECT_TRUE(fs::exists(pending(tooOld)));
    EXPECT_TRUE(fs::exists(day / "recording_20250304_090600_transcript.pending.json"));
    const auto queued = transcripts.peek();
    ASSERT_EQ(queued.size(), 1u);
    const Uuid nameId = RecordingIdentity::clientJobIDForBaseName(otherId);
    EXPECT_EQ(queued[0].jobId, nameId);
    const TranscriptRequest& sent = queued[0].request.value();
    // The job and the request must carry the same identifier, because ownership is later checked
    // through both.
    EXPECT_EQ(sent.clientJobId, nameId.toString());
    EXPECT_EQ(sent.language, "ru");
    EXPECT_EQ(sent.durationSeconds, 0); // the mixed file cannot be read
    ASSERT_EQ(sent.segments.size(), 1u);
    EXPECT_EQ(sent.segments[0].text, "добрый день");
    EXPECT_EQ(queued[0].audioURL()->path, merged(otherId));
    EXPECT_EQ(RecordingJobState::load(merged(otherId), files),
              (RecordingJobState{1, std::nullopt, now, true, false}));

    ASSERT_EQ(gaveUp.size(), 1u);
    // No separate tracks exist here, so both paths name the mixed file, and without tracks to
    // process again the recording is not retryable.
    EXPECT_EQ(gaveUp[0].micURL, merged(givenUp));
    EXPECT_EQ(gaveUp[0].systemURL, merged(givenUp));
    EXPECT_FALSE(gaveUp[0].retryable);
    EXPECT_EQ(gaveUp[0].startedAt, *parseRecordingTimestamp("20250304_090500", zone));

    EXPECT_TRUE(
        logged("recoverStuckSends: recording_20250304_090200_transcript.pending.json older than TTL"));
    EXPECT_TRUE(logged("recoverStuckSends: unreadable pending transcript "
                       "recording_20250304_090600_transcript.pending.json — leaving for manual recovery"));
    EXPECT_TRUE(logged("recoverStuckSends: recording_20250304_090400 is in the dead-letter list — skipping"));
    EXPECT_TRUE(logged("recoverStuckSends: recording_20250304_090700 is in the processing queue — skipping"));
    EXPECT_FALSE(logged("090100"));
    EXPECT_TRUE(logged("recovered stuck send: recording_20250304_090300 duration=0s"));
    EXPECT_TRUE(logged("recovered 1 meeting(s) stuck between merge and send"));
    EXPECT_EQ(events("recoveredStuckSend"),
              (std::vector<std::string>{R"({"base":"recording_20250304_090300","durationSec":"0"})"}));

    // Queued now: the next sweep leaves it to the send queue.
    EXPECT_EQ(sweep({active}), 0);
    EXPECT_TRUE(
        logged("recoverStuckSends: recording_20250304_090300 is already in the send queue — skipping"));
}

// A queue file that cannot be written would fail for the next transcript too, so the sweep stops
// after the first and reports once for all three. The missing job state files show that no attempt
// was charged.
TEST_F(StuckSendTest, AnUnwritableSendQueueStopsTheFolderAndSpendsNoAttempt) {
    const auto first = stuck("recording_20250304_090000", 1h);
    const auto second = stuck("recording_20250304_090100", 1h);
    const auto third = stuck("recording_20250304_090200", 1h);
    files.fail(sim::FileOperation::write, locations.queueFileURL(PendingTranscriptQueue::fileName), EACCES);

    EXPECT_EQ(sweep(), 0);

    EXPECT_EQ(unwritable.size(), 1u);
    for (const auto& base : {first, second, third}) {
        EXPECT_TRUE(fs::exists(pending(base)));
        EXPECT_FALSE(fs::exists(day / (base + ".job.json")));
    }
    EXPECT_TRUE(logged("recoverStuckSends: recording_20250304_090000 not queued — "));
    EXPECT_EQ(events("recoverStuckSendNotQueued").size(), 1u);
}

// --- Off the main queue ---

TEST_F(OrphanSweepTest, AStalledListingLeavesTheMainQueueServingTimers) {
    // A real thread is needed here: a hung listing on the simulated executor would block the test
    // itself. It is declared before the sweeper that uses it and so outlives it.
    SerialQueue walker("com.velnor.app.orphan-sweep");
    Sweeper stalled{environment(walker)};
    const auto base = recording("recording_20250304_091500", 3h, true);
    files.hang(sim::FileOperation::list, day);

    auto handle = spawn(scheduler, stalled.sweep(request()));
    scheduler.runUntilIdle();
    // Waits until the listing is really stuck; otherwise the timer check could pass before the
    // walk had begun.
    ASSERT_TRUE(files.waitForHungCalls(1));
    bool fired = false;
    scheduler.postAfter(1s, [&] { fired = true; });
    scheduler.advance(1s);
    EXPECT_TRUE(fired);
    // The timer has fired while the sweep is still open, which shows that the main queue was not
    // waiting for the disk.
    EXPECT_FALSE(handle.isDone());

    files.releaseHung();
    // The walk now finishes on its own thread and posts back at an unknown moment, so draining the
    // scheduler once would not do; it is run until the sweep is done, for at most 30 s.
    ASSERT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
    EXPECT_EQ(handle.get(), 1);
    EXPECT_EQ(queuedBases(), std::vector<std::string>{base});
}

} // namespace
} // namespace velnor
