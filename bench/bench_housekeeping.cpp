// The orphan sweep and the retention pass over large recordings folders, beside plain references doing
// the same file work with std::filesystem and libsndfile. Each reports the main queue's busy time: the
// sweep's walk and the pass's deletions run on their background queue, the decisions on the main one.

#include "MedianRatios.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "ScratchFolder.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Housekeeping/AudioRetentionScheduler.hpp"
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"
#include "Services/Housekeeping/QueuedOwnership.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Async.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sndfile.h>
#include <thread>
#include <vector>

namespace velnor::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns every level down in accepts() and drops whatever still reaches write(), so the sweeper's
// log lines cost next to nothing inside the timed part.
class QuietSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
    bool accepts(LogLevel) const override { return false; }
};
// Lives at namespace scope because sweepOnce() hands its address to the sweeper's logger; a local
// would have to outlive every sweeper.
QuietSink quiet;

// Replaces an existing file's content, so RetentionTree::restore() can call it on files that may
// or may not be there. The temporary stream is flushed and closed at the end of the statement,
// before anything walks the tree.
void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A mono 16 kHz CAF track, as the track writer makes them.
void writeTrack(const fs::path& file, int frames) {
    fs::create_directories(file.parent_path());
    SF_INFO info{.frames = 0,
                 .samplerate = 16000,
                 .channels = 1,
                 .format = SF_FORMAT_CAF | SF_FORMAT_PCM_16,
                 .sections = 0,
                 .seekable = 0};
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    // Every sample has the same non-zero value; only the length matters to the reference walk,
    // which reads the frame count from the header. 16,000 frames at 16 kHz make a track of one
    // second.
    std::vector<short> samples(static_cast<std::size_t>(frames), 1000);
    sf_write_short(out, samples.data(), frames);
    sf_close(out);
}

// Cuts year, month and day out of the first eight characters of the stamp: one beginning 20250309
// gives root/2025/03/09. The stamp is in UTC, as are the sweeper's time zone and the retention
// calendar below; with another zone here, folders near midnight would belong to a different day
// than the code under test expects.
fs::path dayFolder(const fs::path& root, Date at) {
    const std::string stamp = formatRecordingTimestamp(at, TimeZone::utc());
    return root / stamp.substr(0, 4) / stamp.substr(4, 2) / stamp.substr(6, 2);
}
// Uses the same instant and zone as dayFolder(), so a recording's name and its folder agree.
// Callers add a suffix such as _mic.caf to get each of its files.
std::string baseAt(Date at) {
    return "recording_" + formatRecordingTimestamp(at, TimeZone::utc());
}

// Runs the scheduler until `done`, noting how long it ran work (the main queue's busy time) and its
// longest stretch of work.
struct MainQueueTime {
    Duration busy{};
    // The longest single runUntilIdle() call, which may cover several pieces of work that became
    // ready together.
    Duration longest{};
};
// Nothing else runs the scheduler, so work posted to it from the background queue waits until this
// loop comes round. `done` is asked only between stretches, and the loop has no timeout: it must
// be something that the scheduled work brings about. Stretches of 2 ms and 5 ms give busy 7 ms and
// longest 5 ms.
template <class Done> MainQueueTime drive(ManualScheduler& scheduler, Done done) {
    MainQueueTime time;
    while (!done()) {
        // With nothing ready the main queue is waiting for the background thread. The short sleep
        // leaves that thread the processor, and the wait is not counted as busy time.
        if (!scheduler.hasReadyWork()) {
            std::this_thread::sleep_for(20us);
            continue;
        }
        const auto start = Clock::now();
        scheduler.runUntilIdle();
        const Duration ran = Clock::now() - start;
        time.busy += ran;
        time.longest = std::max(time.longest, ran);
    }
    return time;
}

// Every call passed to another file system; the benchmark's variants change a few.
class ForwardingFiles : public FileSystem {
public:
    // Keeps only a reference, so the inner file system must outlive this one.
    explicit ForwardingFiles(FileSystem& inner)
        : inner_(inner) {}
    using FileSystem::list;
    bool exists(const fs::path& p) override { return inner_.exists(p); }
    FileStatus stat(const fs::path& p) override { return inner_.stat(p); }
    FileStatus lstat(const fs::path& p) override { return inner_.lstat(p); }
    // Overriding one `list` would hide the base's other overloads of that name; the
    // using-declaration above keeps them callable.
    std::vector<DirectoryEntry> list(const fs::path& p) override { return inner_.list(p); }
    void createDirectory(const fs::path& p, mode_t m) override { inner_.createDirectory(p, m); }
    std::string read(const fs::path& p, std::size_t n) override { return inner_.read(p, n); }
    std::array<std::uint8_t, 32> sha256(const fs::path& p) override { return inner_.sha256(p); }
    void writeAtomically(const fs::path& p, std::string_view b, mode_t m) override {
        inner_.writeAtomically(p, b, m);
    }
    void remove(const fs::path& p) override { inner_.remove(p); }
    void removeEmptyDirectory(const fs::path& p) override { inner_.removeEmptyDirectory(p); }
    void syncFile(const fs::path& p) override { inner_.syncFile(p); }
    void rename(const fs::path& a, const fs::path& b) override { inner_.rename(a, b); }
    void moveNoReplace(const fs::path& a, const fs::path& b) override { inner_.moveNoReplace(a, b); }
    void copy(const fs::path& a, const fs::path& b) override { inner_.copy(a, b); }
    VolumeSpace space(const fs::path& p) override { return inner_.space(p); }
    void setPermissions(const fs::path& p, mode_t m) override { inner_.setPermissions(p, m); }
    void setModificationDate(const fs::path& p, Date d) override { inner_.setModificationDate(p, d); }
    bool isWritable(const fs::path& p) override { return inner_.isWritable(p); }
    fs::path realPath(const fs::path& p) override { return inner_.realPath(p); }

private:
    FileSystem& inner_;
};

// A storage layout in a scratch home, with the three delivery queues of 1,000 entries each.
struct Layout {
    explicit Layout(const fs::path& home)
        : folders(home, {{"TMPDIR", (home / "tmp").string()}}, "bench", "Bench")
        , locations(
              StorageLocations::standardLayout(folders, false, "", "Velnor", defaults, files, volumes)) {
        fs::create_directories(home / "tmp");
    }

    // The three queue files with 1,000 entries each: one entry each through the queues' own writing, then
    // copied with fresh identifiers and paths and written once (filling a queue through it rewrites the
    // whole file per entry, which took minutes on a loaded machine).
    struct FilledQueues {
        // Runs while Layout's members are still being built, so it may use only what is declared
        // before `filled`: the folders, files, locations and clock it is given.
        FilledQueues(const fs::path& home, const StorageLocations& locations, FileSystem& files,
                     ManualScheduler& clock) {
            // The file name matters: renumbered() looks for exactly recording_0_merged in the
            // stored text to give each copy its own recording.
            const fs::path first = home / "elsewhere" / "recording_0_merged.m4a";
            TranscriptRequest request;
            request.clientJobId = Uuid::random().toString();
            {
                // The inner scope ends these three queue objects before their files are replaced
                // below, so none is left holding the one-entry state. The queues that the
                // benchmarks use are opened later, as members of Layout.
                PendingTranscriptQueue transcripts{locations.queueFileURL(PendingTranscriptQueue::fileName),
                                                   files, clock};
                PendingAudioUploadQueue uploads{locations.queueFileURL(PendingAudioUploadQueue::fileName),
                                                files, clock};
                DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), files, clock};
                transcripts.enqueueOrThrow(Uuid::random(), StoredTranscriptRequest(request),
                                           FileURL::fromPath(first), 0);
                uploads.enqueueOrThrow(Uuid::random(), FileURL::fromPath(first), std::nullopt, 60,
                                       Uuid::random().toString(), "ru");
                deadLetters.append(PendingTranscriptEntry(Uuid::random(), StoredTranscriptRequest(request),
                                                          FileURL::fromPath(first), 3, clock.now()),
                                   "gave up");
            }
            for (std::string_view name : {PendingTranscriptQueue::fileName, PendingAudioUploadQueue::fileName,
                                          DeadLetterQueue::fileName}) {
                const fs::path file = locations.queueFileURL(name);
                // Relies on each queue file being a JSON array; at(0) throws if the queue wrote no
                // entry, which stops the set-up instead of measuring empty queues.
                const nlohmann::json entry = nlohmann::json::parse(readFile(file)).at(0);
                nlohmann::json all = nlohmann::json::array();
                for (int n = 0; n < 1000; ++n)
                    all.push_back(renumbered(entry, n));
                // One write of the finished array for each queue, readable and writable by the
                // owner only.
                atomicReplace(file, all.dump(), 0600);
            }
        }

        // `entry` with fresh identifiers and its recording's number `n`.
        static nlohmann::json renumbered(const nlohmann::json& entry, int n) {
            // Walks objects and arrays recursively and changes only their string values; keys,
            // numbers, booleans and nulls stay as the queue wrote them, so the copies keep the
            // format the queue reads.
            if (entry.is_object() || entry.is_array()) {
                nlohmann::json copy = entry;
                for (auto& item : copy)
                    item = renumbered(item, n);
                return copy;
            }
            if (!entry.is_string())
                return entry;
            std::string text = entry.get<std::string>();
            // Each identifier is replaced on its own: if one identifier stands in two places of an
            // entry, the copy has two different ones there.
            if (Uuid::parse(text))
                return Uuid::random().toString();
            // The 11 characters replaced are recording_0; the rest of the path stays. With n = 42,
            // recording_0_merged.m4a becomes recording_42_merged.m4a. Strings without the marker,
            // such as the dead letter's reason, come back unchanged.
            if (const std::size_t at = text.find("recording_0_merged"); at != std::string::npos)
                text.replace(at, 11, "recording_" + std::to_string(n));
            return text;
        }
    };

    // The order of these members matters, since they are built from top to bottom: `locations` is
    // made from the folders, files, volumes and defaults above it, and the queues need the
    // locations, the files and the clock.
    XdgSystemFolders folders;
    HostFileSystem files;
    sim::FakeVolumeRoots volumes;
    UserDefaults defaults{"bench", std::make_shared<InMemoryDefaultsStore>()};
    StorageLocations locations;
    ManualScheduler clock;
    // Must stand before the three queues below, so that their files already hold 1,000 entries
    // when the queues are constructed on them.
    FilledQueues filled{folders.home(), locations, files, clock};
    PendingTranscriptQueue transcripts{locations.queueFileURL(PendingTranscriptQueue::fileName), files,
                                       clock};
    PendingAudioUploadQueue uploads{locations.queueFileURL(PendingAudioUploadQueue::fileName), files, clock};
    // The last of the three queues; both the sweep and the retention pass are given these objects,
    // not fresh ones for each run.
    DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), files, clock};
};

// --- The orphan sweep ---

// Three years of day folders: delivered recordings (tracks and transcript), orphans with real tracks
// (half with done markers) and stuck sends (a pending transcript beside the merged file).
struct SweepTree {
    SweepTree(const fs::path& home, int delivered, FileSystem* slow = nullptr)
        : layout(home) {
        (void)slow;
        root = layout.locations.recordingsDirectory();
        const Date now = std::chrono::system_clock::now();
        for (int n = 0; n < delivered; ++n) {
            // Ages run from 8 to 1,095 days. With 3,000 recordings each day gets two or three: n =
            // 0, 1,088 and 2,176 all fall 8 days back, and the n seconds taken off keep their
            // names apart.
            const Date at = now - std::chrono::hours(24 * (8 + n % 1088)) - std::chrono::seconds(n);
            const fs::path day = dayFolder(root, at);
            // One byte is enough for a delivered track: the reference walk skips a base that has a
            // transcript without opening its audio.
            put(day / (baseAt(at) + "_mic.caf"), "x");
            put(day / (baseAt(at) + "_system.caf"), "x");
            put(day / (baseAt(at) + "_transcript.json"), R"({"segments":[],"language":"ru"})");
        }
        for (int n = 0; n < 50; ++n) {
            // Ten orphans for each of the last five full days, 7 seconds or more apart. They are
            // all younger than the youngest delivered recording, which is 8 days old.
            const Date at = now - std::chrono::hours(24 * (1 + n % 5)) - std::chrono::seconds(7 * n);
            const fs::path day = dayFolder(root, at);
            writeTrack(day / (baseAt(at) + "_mic.caf"), 16000);
            writeTrack(day / (baseAt(at) + "_system.caf"), 16000);
            // Even numbers get markers for both tracks, so 25 of the 50 orphans have them and none
            // has just one.
            if (n % 2 == 0) {
                put(day / (baseAt(at) + "_mic.caf.done"), "");
                put(day / (baseAt(at) + "_system.caf.done"), "");
            }
            // Only the microphone track is remembered: reset() derives the job state's path from
            // it.
            orphans.push_back(day / (baseAt(at) + "_mic.caf"));
        }
        TranscriptPersistence persistence(layout.files);
        for (int n = 0; n < 30; ++n) {
            const Date at = now - std::chrono::hours(24 * (1 + n % 5)) - std::chrono::seconds(11 * n + 3);
            const fs::path day = dayFolder(root, at);
            const fs::path merged = day / (baseAt(at) + "_merged.m4a");
            put(merged, "m4a");
            // Written through the application's own persistence, so the pending file has the name
            // and format that the application gives it.
            persistence.save(Transcript{{}, "ru"}, merged, Uuid::random().toString());
            stuck.push_back(merged);
        }
        // Taken before any sweep has run, so reset() can bring back the same 1,000 entries each
        // time.
        savedQueue = readFile(layout.locations.queueFileURL(PendingTranscriptQueue::fileName));
    }

    // What a sweep changed: the send queue and the job states it wrote.
    void reset() {
        // Needed before every repeated sweep; otherwise the second would start from the first
        // one's results and do different work. The recordings and the other two queue files are
        // not touched.
        atomicReplace(layout.locations.queueFileURL(PendingTranscriptQueue::fileName), savedQueue, 0600);
        // With an error code, remove() does not throw; before the first sweep there is no job
        // state to delete.
        std::error_code ignored;
        for (const auto& file : orphans)
            fs::remove(RecordingJobState::url(file), ignored);
        for (const auto& file : stuck)
            fs::remove(RecordingJobState::url(file), ignored);
    }

    Layout layout;
    fs::path root;
    std::vector<fs::path> orphans;
    std::vector<fs::path> stuck;
    std::string savedQueue;
};

struct SweepRun {
    int recovered = 0;
    MainQueueTime main;
};

// Builds a fresh gate, processing queue and sweeper for each run, while the tree and its delivery
// queues are shared. `files` reaches the sweeper and the processing queue only: the delivery
// queues and the reachability check keep the layout's own file system, so a slow `files` does not
// slow them.
SweepRun sweepOnce(SweepTree& tree, FileSystem& files) {
    ManualScheduler& main = tree.layout.clock;
    SerialQueue background("com.velnor.app.orphan-sweep");
    RelocationGate gate;
    // The job handler only sleeps for 24 hours, so a recovered recording is queued but no
    // recognition work enters the timing.
    ProcessingQueue queue{main, files,
                          [](ProcessingJob, auto, auto) -> Task<void> { co_await sleepFor(24h); }};
    OrphanRecordingSweeper sweeper({
        .mainQueue = main,
        .background = background,
        .fileSystem = files,
        .relocationGate = gate,
        .isReachable = [&](fs::path folder,
                           Duration timeout) { return tree.layout.locations.isReachable(folder, timeout); },
        .timeZone = [] { return TimeZone::utc(); },
        .logger = SystemLog("com.velnor.app", "OrphanRecordingSweeper", &quiet),
    });
    Executor::RunningScope onMain(&main);
    // The sweep is told that it is an hour later than it is, so files written a moment ago look at
    // least an hour old to it. Reports of given-up recordings are answered with true at once, so
    // no user or interface is waited for.
    auto handle = spawn(main, sweeper.sweep({
                                  .directory = tree.root,
                                  .extraDirectories = {},
                                  .into = queue,
                                  .now = std::chrono::system_clock::now() + 1h,
                                  .pendingTranscripts = tree.layout.transcripts,
                                  .pendingAudioUploads = tree.layout.uploads,
                                  .deadLetters = tree.layout.deadLetters,
                                  .excludingBases = {},
                                  .onGaveUp = [](const auto&, std::function<void(bool)> told) { told(true); },
                                  .onQueueUnwritable = [](const std::string&) {},
                              }));
    SweepRun run;
    // The sweep's main-queue steps run inside this call, on this thread; its background steps run
    // on the serial queue meanwhile. The result is fetched only once the handle is done.
    run.main = drive(main, [&] { return handle.isDone(); });
    run.recovered = handle.get();
    return run;
}

// Built on first use and shared by the sweep and its reference, so both walk the same tree and
// repetitions do not pay for it again. The scratch folder is declared first and is therefore
// destroyed after the tree inside it.
SweepTree& sweepTree() {
    static ScratchFolder scratch("housekeeping-sweep");
    static SweepTree tree(scratch.path() / "home", 3'000);
    return tree;
}

void BM_OrphanSweep(benchmark::State& state) {
    SweepTree& tree = sweepTree();
    double busy = 0;
    double longest = 0;
    int recovered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Restoring the queue and deleting job states is file work of its own, so it happens with
        // the timer stopped.
        tree.reset();
        state.ResumeTiming();
        const SweepRun run = sweepOnce(tree, tree.layout.files);
        busy += std::chrono::duration<double, std::milli>(run.main.busy).count();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(run.main.longest).count());
        recovered = run.recovered;
    }
    state.counters["recovered"] = recovered;
    // Busy time is averaged over the iterations, while the longest stretch is the maximum of them
    // all and `recovered` is the last sweep's count.
    state.counters["main_busy_ms"] = busy / static_cast<double>(state.iterations());
    state.counters["main_longest_ms"] = longest;
}

// The same walk, stats and track opens, with the queues read, done plainly.
void BM_Reference_SweepWalk(benchmark::State& state) {
    SweepTree& tree = sweepTree();
    for (auto _ : state) {
        std::map<std::string, int> tracks;
        std::set<std::string> delivered;
        std::vector<fs::path> pending;
        std::int64_t newest = 0;
        for (auto it = fs::recursive_directory_iterator(tree.root); it != fs::recursive_directory_iterator();
             ++it) {
            // Does not follow symbolic links; directories and links are passed over, and only
            // regular files are counted.
            const fs::file_status status = it->symlink_status();
            if (!fs::is_regular_file(status))
                continue;
            newest = std::max<std::int64_t>(newest, it->last_write_time().time_since_epoch().count());
            const std::string name = it->path().filename().string();
            // The suffix lengths are 16 for _transcript.json and 8 for _mic.caf, so both kinds of
            // file are reduced to the same base path. A name ending in _transcript.pending.json
            // does not match the first test, because .pending stands between, and reaches the last
            // branch.
            if (name.ends_with("_transcript.json"))
                delivered.insert(it->path().parent_path() / name.substr(0, name.size() - 16));
            else if (name.ends_with("_mic.caf"))
                ++tracks[it->path().parent_path() / name.substr(0, name.size() - 8)];
            else if (name.ends_with("_transcript.pending.json"))
                pending.push_back(it->path());
        }
        sf_count_t frames = 0;
        for (const auto& [base, count] : tracks) {
            // A transcript marks the recording as delivered, so only the remaining bases have
            // their tracks opened. This needs the finished walk, since a directory lists its files
            // in no fixed order.
            if (delivered.contains(base))
                continue;
            for (const char* suffix : {"_mic.caf", "_system.caf"}) {
                SF_INFO info{};
                // Opening reads the header, which is enough for the frame count; a track that is
                // missing or unreadable gives null and is skipped.
                if (SNDFILE* file = sf_open((base + suffix).c_str(), SFM_READ, &info)) {
                    frames += info.frames;
                    sf_close(file);
                }
            }
        }
        // Parsing with exceptions turned off gives a discarded value for malformed JSON instead of
        // ending the benchmark.
        for (const auto& file : pending)
            benchmark::DoNotOptimize(nlohmann::json::parse(readFile(file), nullptr, false));
        for (const char* queue : {PendingTranscriptQueue::fileName.data(),
                                  PendingAudioUploadQueue::fileName.data(), DeadLetterQueue::fileName.data()})
            benchmark::DoNotOptimize(
                nlohmann::json::parse(readFile(tree.layout.locations.queueFileURL(queue)), nullptr, false));
        benchmark::DoNotOptimize(frames);
        benchmark::DoNotOptimize(newest);
    }
}

// A file system whose every stat takes 20 ms, as a slow network volume's.
class SlowStats final : public ForwardingFiles {
public:
    using ForwardingFiles::ForwardingFiles;
    // The comma runs the delay first and then returns the forwarded answer. Only these three calls
    // are slowed; listing, reading and writing go straight through.
    bool exists(const fs::path& p) override { return slow(), ForwardingFiles::exists(p); }
    FileStatus stat(const fs::path& p) override { return slow(), ForwardingFiles::stat(p); }
    FileStatus lstat(const fs::path& p) override { return slow(), ForwardingFiles::lstat(p); }
    int stats() const { return stats_; }

private:
    void slow() {
        ++stats_;
        std::this_thread::sleep_for(20ms);
    }
    // Atomic because the sweep may ask for stats from its background thread while the main thread
    // does too.
    std::atomic<int> stats_{0};
};

// One sweep over a smaller tree behind 20 ms stats (the full tree would take minutes per sweep): the
// main queue's busy time stays that of the decisions, whatever the volume costs.
void slowVolumeSweep() {
    ScratchFolder scratch("housekeeping-slow");
    // The tree is built through the fast file system and only the sweep goes through the slow one.
    // It is swept once, so it needs no reset().
    SweepTree tree(scratch.path() / "home", 300);
    SlowStats slow(tree.layout.files);
    const auto start = Clock::now();
    const SweepRun run = sweepOnce(tree, slow);
    // Wall time of the whole sweep, to be read beside the busy time: 500 stats made one after
    // another would alone take at least 10 s, all of which should stay out of the main queue's
    // figure.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\nsweep behind 20 ms stats (300 delivered, 50 orphans, 30 stuck): %.1f s, %d stats, "
                "%d recovered; main queue busy %.1f ms, longest stretch %.1f ms\n",
                seconds, slow.stats(), run.recovered,
                std::chrono::duration<double, std::milli>(run.main.busy).count(),
                std::chrono::duration<double, std::milli>(run.main.longest).count());
}

// --- The retention pass ---

// Recordings past the retention period; a multiple of the pass's slice of 20.
constexpr int kRetained = 3000;

// 3,000 delivered recordings older than the cut-off, spread over three roots (the chosen folder, the
// default one and the legacy one).
struct RetentionTree {
    explicit RetentionTree(const fs::path& home)
        : layout(home) {
        // Has to come before the roots are asked for, since the first of them is the folder chosen
        // here.
        layout.defaults.set(std::string(StorageLocations::recordingsFolderPathKey),
                            DefaultsValue(std::string((home / "Chosen").string())));
        roots = {layout.locations.recordingsDirectory(), layout.locations.defaultRecordingsDirectory(),
                 layout.locations.legacyRecordingsDirectory()};
        const Date now = std::chrono::system_clock::now();
        for (int n = 0; n < kRetained; ++n) {
            // Ages run from 40 to 739 days, so even the youngest is past the 30 days that the pass
            // is given. n = 701 is 41 days and 701 seconds old and goes to root 701 % 3 = 2, the
            // legacy one; each root gets 1,000 recordings.
            const Date at = now - std::chrono::hours(24 * (40 + n % 700)) - std::chrono::seconds(n);
            const fs::path day = dayFolder(roots[static_cast<std::size_t>(n % 3)], at);
            put(day / (baseAt(at) + "_transcript.json"), R"({"segments":[],"language":"ru"})");
            // The audio paths are only noted here. The files appear when restore() is called, so a
            // pass without it would find transcripts alone.
            audio.push_back(day / (baseAt(at) + "_mic.caf"));
            audio.push_back(day / (baseAt(at) + "_system.caf"));
        }
    }
    // Writes all 6,000 audio files again, whether the last run deleted them or not, so the pass
    // and its reference can run in any order and any number of times.
    void restore() {
        for (const auto& file : audio)
            put(file, "audio");
    }
    Layout layout;
    std::vector<fs::path> roots;
    std::vector<fs::path> audio;
};

RetentionTree& retentionTree() {
    static ScratchFolder scratch("housekeeping-retention");
    static RetentionTree tree(scratch.path() / "home");
    return tree;
}

void BM_RetentionPass(benchmark::State& state) {
    RetentionTree& tree = retentionTree();
    double busy = 0;
    double longest = 0;
    int deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tree.restore();
        state.ResumeTiming();
        ManualScheduler& main = tree.layout.clock;
        SerialQueue background("com.velnor.app.audio-retention");
        // As the shell wires it: no job holds anything, the queues are read with each slice.
        auto queued = std::make_shared<QueuedOwnership>(tree.layout.transcripts, tree.layout.uploads,
                                                        tree.layout.deadLetters, tree.layout.files);
        // Every condition is set to let the pass go ahead: it may start at any time, nothing
        // reports being busy and no job owns a file. Only the three delivery queues can still
        // claim a recording.
        AudioRetentionScheduler scheduler({
            .retention = [] { return AudioRetention::days30; },
            .mayStart = [](Date) { return true; },
            .busyReason = [] { return std::optional<std::string>(); },
            .ownership = []() -> Task<OrphanRecordingSweeper::Ownership> {
                co_return OrphanRecordingSweeper::Ownership();
            },
            .queuedOwnership = [queued] { return queued->current(); },
            .locations = &tree.layout.locations,
            .now = [] { return Date(std::chrono::system_clock::now()); },
            .calendar = Calendar(TimeZone::utc()),
            .mainQueue = &main,
            .background = &background,
        });
        Executor::RunningScope onMain(&main);
        auto handle = spawn(main, scheduler.runPass("bench"));
        const MainQueueTime time = drive(main, [&] { return handle.isDone(); });
        deleted = handle.get().report.files;
        // Summed over the iterations, then divided below by their number and by the 150 slices
        // (3,000 / 20): 30 ms of busy time in one pass is 0.2 ms a slice.
        busy += std::chrono::duration<double, std::milli>(time.busy).count();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(time.longest).count());
    }
    state.counters["files_deleted"] = deleted;
    // Slices of 20 recordings.
    state.counters["main_busy_per_slice_ms"] =
        busy / static_cast<double>(state.iterations()) / (kRetained / 20.0);
    state.counters["main_longest_ms"] = longest;
}

void BM_Reference_RetentionDelete(benchmark::State& state) {
    RetentionTree& tree = retentionTree();
    for (auto _ : state) {
        state.PauseTiming();
        tree.restore();
        state.ResumeTiming();
        std::size_t removed = 0;
        // remove() returns whether the file was there, so the sum counts real deletions. Only the
        // deleting is done here, with no decision about age or ownership.
        for (const auto& file : tree.audio)
            removed += fs::remove(file);
        benchmark::DoNotOptimize(removed);
    }
}

// 1,000 empty past day folders under one root.
fs::path emptyDayFolders(const fs::path& root) {
    // Starts 1,100 days back and makes one folder for each 24 hours, so the last lies 101 days in
    // the past and none is today's. UTC has no clock changes, so no day is skipped or made twice.
    const Date start = std::chrono::system_clock::now() - std::chrono::hours(24 * 1100);
    for (int n = 0; n < 1000; ++n)
        fs::create_directories(dayFolder(root, start + std::chrono::hours(24 * n)));
    return root;
}

void BM_RemoveEmptyDateFolders(benchmark::State& state) {
    static ScratchFolder scratch("housekeeping-empty");
    HostFileSystem files;
    const Calendar calendar(TimeZone::utc());
    int removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration removed the folders, so they are made again with the timer
        // stopped.
        const fs::path root = emptyDayFolders(scratch.path() / "ours");
        state.ResumeTiming();
        removed = AudioRetentionCleaner::removeEmptyDateFolders(root, std::chrono::system_clock::now(),
                                                                calendar, files);
    }
    state.counters["folders_removed"] = removed;
}

void BM_Reference_FindDeleteEmpty(benchmark::State& state) {
    static ScratchFolder scratch("housekeeping-find");
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = emptyDayFolders(scratch.path() / "copy");
        // -depth visits children before their parents, so a month or year folder that has just
        // become empty goes too; -mindepth 1 keeps the root itself. The quotes allow spaces in the
        // path.
        const std::string command = "find '" + root.string() + "' -mindepth 1 -depth -type d -empty -delete";
        state.ResumeTiming();
        // The time includes starting a shell and find, not only the deletions.
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("find failed");
    }
}

// One pass per repetition (each restores thousands of files outside the timed part); the repetitions
// give the medians.
BENCHMARK(BM_OrphanSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Real time is used throughout because part of the work happens off the benchmark's own thread, on
// a serial queue or in a child process, where its CPU time would not show it.
BENCHMARK(BM_Reference_SweepWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RetentionPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Reference_RetentionDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RemoveEmptyDateFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Reference_FindDeleteEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
} // namespace velnor::bench

int main(int argc, char** argv) {
    using velnor::bench::RatioGoal;
    // The passes log their records; the lines go nowhere.
    velnor::ManualScheduler logClock;
    // Declared after its clock and before the scope that installs it, so on the way out the writer
    // is uninstalled first and the clock goes last.
    velnor::VelLogWriter writer{velnor::VelLogWriter::Options{}, logClock, logClock.makeExecutor("vellog")};
    velnor::VelLog::ScopedWriter installed{writer};
    // The names in each row must match the registered benchmark functions, the measured one first
    // and its reference second.
    const int status = velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"orphan sweep, 3,000 delivered + 80", "BM_OrphanSweep", "BM_Reference_SweepWalk", 0},
         {"retention pass, 3,000 in three roots", "BM_RetentionPass", "BM_Reference_RetentionDelete", 0},
         {"1,000 empty day folders", "BM_RemoveEmptyDateFolders", "BM_Reference_FindDeleteEmpty", 0}});
    // Runs once, after the benchmarks and whatever their repetitions, while the log writer is
    // still installed. It only prints its figures; the exit status is that of the ratios.
    velnor::bench::slowVolumeSweep();
    return status;
}
