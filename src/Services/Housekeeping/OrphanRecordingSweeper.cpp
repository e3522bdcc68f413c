/*
 * Finds recordings left on disk without a final transcript and puts them back to work, as
 * processing jobs or, when only the sending was left, as queued transcripts. sweepNow() copies on
 * the main queue what is owned, lets scanFolders() gather file facts on the background queue, then
 * judges them on the main queue through judgeGroups(), decide() and recoverStuckSends().
 * FolderScan carries the facts across, so the judging opens no audio. Each recovery costs an
 * attempt in the recording's job state, and at giveUpThreshold giveUp() takes over. Ownership must
 * be known before the walk and brought up to date after it.
 */
#include "Services/Housekeeping/OrphanRecordingSweeper.hpp"

#include "Models/ProcessingJob.hpp"
#include "Platform/Audio/AudioAsset.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/FileSystem.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/FileURL.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// parse() takes the first ending that matches, so none of those it tries may be the ending of
// another. "_transcript.pending.json" does not end with "_transcript.json", so a pending file is
// not taken for a final one.
constexpr std::string_view micSuffix = "_mic.caf";
constexpr std::string_view systemSuffix = "_system.caf";
constexpr std::string_view transcriptSuffix = "_transcript.json";
constexpr std::string_view pendingSuffix = "_transcript.pending.json";
constexpr std::string_view mergedSuffix = "_merged.m4a";
constexpr std::string_view recordingPrefix = "recording_";

// Folders with these extensions are bundles that the file manager shows as one item; what lies inside
// them is never a recording of ours, so the walk does not enter them.
constexpr std::array<std::string_view, 6> packageExtensions = {".app",    ".bundle", ".framework",
                                                               ".plugin", ".pkg",    ".rtfd"};

bool isPackage(const fs::path& folder) {
    const std::string extension = folder.extension().string();
    return std::find(packageExtensions.begin(), packageExtensions.end(), extension) !=
           packageExtensions.end();
}

// Adds to the name instead of replacing its ending: "x_mic.caf" with "done" becomes
// "x_mic.caf.done", where replace_extension() would give "x_mic.done".
fs::path withExtraExtension(const fs::path& file, std::string_view extension) {
    fs::path result = file;
    result += ".";
    result += std::string(extension);
    return result;
}

double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// A file time ahead of `now` gives a negative age, which counts as just touched in the comparisons
// with minimumQuietTime.
double age(Date now, Date time) {
    return seconds(now - time);
}

} // namespace

// The facts about one base name that the main queue judges: gathered off it, since reading them opens
// files that a volume may never answer for.
struct OrphanRecordingSweeper::FolderScan {
    // What the walk learned about one base name. Empty frames mean either not probed or not
    // usable, so a reader has to know from the markers and the age which of the two it is.
    struct GroupFacts {
        Group group;
        bool micMarker = false;
        bool systemMarker = false;
        // Probed only for a recording nobody owned when the walk began, and only where a judgement needs it.
        std::optional<std::int64_t> micFrames;
        std::optional<std::int64_t> systemFrames;
        double micDuration = 0;
    };
    // One pending transcript. The checks in scanFolders() stop at the first that settles the case,
    // and the fields behind that point keep their defaults: with finalExists true, mergedExists
    // says nothing.
    struct PendingFacts {
        fs::path file;
        std::string base;
        Date time{};
        bool finalExists = false;
        bool mergedExists = false;
        std::optional<TranscriptPersistence::Pending> pending;
        double mergedDuration = 0;
    };

    fs::path folder;
    // False for an extra folder that does not exist; such a scan is empty and the judging passes
    // it by.
    bool chosen = false;
    // Sorted by base name; the pairs are sorted again by time.
    std::map<std::string, GroupFacts> groups;
    std::vector<PendingFacts> pendingFiles; // in the walk's order
};

OrphanRecordingSweeper::OrphanRecordingSweeper(Environment environment)
    : env_(std::move(environment)) {}

OrphanRecordingSweeper::~OrphanRecordingSweeper() = default;

OrphanRecordingSweeper::GaveUpHandler
OrphanRecordingSweeper::gaveUpBanner(NotificationPosting& notifications) {
    // The returned handler keeps a reference, so `notifications` must outlive it. `told` is handed
    // on and carries the answer back to giveUp().
    return [&notifications](const GaveUpRecording& recording, std::function<void(bool)> told) {
        notifications.notifyRecordingGaveUp(recording, std::move(told));
    };
}

OrphanRecordingSweeper::QueueUnwritableHandler
OrphanRecordingSweeper::queueUnwritableBanner(NotificationPosting& notifications) {
    return [&notifications](const std::string& reason) { notifications.notifyQueueUnwritable(reason); };
}

// --- Small operations ---

std::optional<std::pair<std::string, OrphanRecordingSweeper::Role>>
OrphanRecordingSweeper::parse(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, Role>, 3> suffixes = {
        std::pair{micSuffix, Role::mic}, std::pair{systemSuffix, Role::system},
        std::pair{transcriptSuffix, Role::transcript}};
    for (const auto& [suffix, role] : suffixes) {
        // The name must be longer than the ending, so "_mic.caf" alone gives nothing and a base
        // name is not empty. "recording_7_mic.caf" gives "recording_7" and the mic role. Marker
        // and parked files such as "x_mic.caf.done" match no ending.
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return std::pair{std::string(name.substr(0, name.size() - suffix.size())), role};
    }
    return std::nullopt;
}

std::optional<Date> OrphanRecordingSweeper::startDate(std::string_view baseName, const TimeZone& zone) {
    if (!baseName.starts_with(recordingPrefix))
        return std::nullopt;
    // Only the part as long as the timestamp pattern is read; anything behind it in the base name
    // is ignored, and a shorter rest gives no date.
    const std::string_view rest = baseName.substr(recordingPrefix.size());
    if (rest.size() < kRecordingTimestampPattern.size())
        return std::nullopt;
    return parseRecordingTimestamp(rest.substr(0, kRecordingTimestampPattern.size()), zone);
}

std::optional<std::int64_t> OrphanRecordingSweeper::usableFrames(const fs::path& file,
                                                                 FileSystem& fileSystem) {
    if (!fileSystem.exists(file))
        return std::nullopt;
    try {
        // A track that is missing, cannot be opened or holds zero frames is equally unusable, so
        // all three end in none and the caller need not tell them apart.
        const std::int64_t frames = openAudioFile(file)->length();
        if (frames > 0)
            return frames;
    } catch (...) {
    }
    return std::nullopt;
}

double OrphanRecordingSweeper::audioDurationSeconds(const fs::path& file) {
    return audioAssetDurationSeconds(file);
}

std::vector<OrphanRecordingSweeper::WalkItem> OrphanRecordingSweeper::walk(const fs::path& folder,
                                                                           FileSystem& fileSystem) {
    std::vector<WalkItem> items;
    // Depth first, each folder's entries in name order; a folder that cannot be listed is passed over.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        std::vector<DirectoryEntry> entries;
        try {
            entries = fileSystem.list(current);
        } catch (...) {
            continue;
        }
        std::vector<fs::path> subfolders;
        for (const DirectoryEntry& entry : entries) {
            if (entry.name.empty() || entry.name.front() == '.')
                continue;
            const fs::path path = current / entry.name;
            FileType type = entry.type;
            std::optional<Date> modified;
            // Regular files are asked for their modification time, and entries of another type for
            // what they really are. A link listed as such is neither added nor entered, which also
            // keeps the walk out of link cycles.
            if (type == FileType::regular || type == FileType::other) {
                try {
                    const FileStatus status = fileSystem.lstat(path);
                    type = status.type;
                    modified = status.modified;
                } catch (...) {
                    continue; // its kind cannot be told
                }
            }
            if (type == FileType::regular)
                items.push_back({path, modified});
            else if (type == FileType::directory && !isPackage(path))
                subfolders.push_back(path);
        }
        // Visited in name order: the stack takes them last first.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(std::move(*it));
    }
    return items;
}

// --- Ownership ---

std::optional<std::string> OrphanRecordingSweeper::Ownership::owner(std::string_view base) const {
    if (bases.contains(std::string(base)))
        return std::string(inProcessing);
    // sweepNow() gives a recovered job this same id, so an entry that carries it is recognised
    // without a look at its paths.
    const Uuid id = RecordingIdentity::clientJobIDForBaseName(base);
    const auto belongs = [&](const auto& entries) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& candidate) { return entry(candidate, base, id); });
    };
    if (belongs(transcriptEntries))
        return std::string(inSendQueue);
    if (belongs(deadLetterEntries))
        return std::string(inDeadLetters);
    if (belongs(audioEntries))
        return std::string(inUploadQueue);
    return std::nullopt;
}

// Any of three signs is enough: the entry's own id, the client id inside its request, or the base
// name of its audio. The last catches an entry queued under an id that was not derived from the
// name.
bool OrphanRecordingSweeper::Ownership::entry(const PendingTranscriptEntry& entry, std::string_view base,
                                              const Uuid& id) {
    if (entry.jobId == id)
        return true;
    if (entry.request.value().clientJobId == id.toString())
        return true;
    const auto audio = entry.audioURL();
    return audio && TranscriptPersistence::baseName(audio->path) == base;
}

bool OrphanRecordingSweeper::Ownership::entry(const PendingAudioUploadEntry& entry, std::string_view base,
                                              const Uuid& id) {
    if (entry.jobId == id || entry.clientJobID == id.toString())
        return true;
    const auto mic = entry.micURL();
    return mic && TranscriptPersistence::baseName(mic->path) == base;
}

OrphanRecordingSweeper::Decision
OrphanRecordingSweeper::decide(const OrphanPair& pair, const Ownership& ownership, FileSystem& fileSystem) {
    // Ownership comes before the job state is read, so an owned recording is not given up however
    // many attempts it has.
    if (auto owner = ownership.owner(pair.baseName))
        return {Decision::Owned{std::move(*owner)}};
    RecordingJobState state = RecordingJobState::load(pair.micURL, fileSystem);
    // A count equal to giveUpThreshold already gives up; only a lower one is tried again.
    if (state.attempts < giveUpThreshold)
        return {Decision::Recover{}};
    return {Decision::GiveUp{std::move(state)}};
}

// --- Give-up ---

void OrphanRecordingSweeper::giveUp(const std::string& base, Date startedAt, const fs::path& micURL,
                                    const fs::path& systemURL, bool retryable, const RecordingJobState& state,
                                    const GaveUpHandler& onGaveUp) {
    env_.logger.error("recording %{public}s: %{public}ld attempts failed — not trying again", base,
                      state.attempts);
    // The log line above is written each time, while the rest runs only until the notice has been
    // marked as shown.
    if (state.gaveUpNotified)
        return;
    GaveUpRecording recording{
        .baseName = base,
        .startedAt = startedAt,
        .micURL = micURL,
        .systemURL = systemURL,
        .attempts = static_cast<int>(std::min<std::int64_t>(state.attempts, std::numeric_limits<int>::max())),
        .lastFailure = state.lastFailure,
        .retryable = retryable,
    };
    VelLog::error(VelLog::Category::orphan, "gaveUp",
                  {{"recording", base},
                   {"attempts", std::to_string(state.attempts)},
                   {"lastFailure", state.lastFailure.value_or("")}});
    // Without a handler nothing is marked, so a later sweep that has one can still tell the user.
    if (!onGaveUp)
        return;
    // The answer may come on the notification centre's thread; the job state is written on the main queue.
    onGaveUp(recording, [&main = env_.mainQueue, &files = env_.fileSystem, micURL](bool told) {
        // A notice that was not shown leaves the mark off, and the next sweep that gives up on
        // this recording asks again. micURL is captured by value, as the answer may come after
        // giveUp() has returned.
        if (told)
            main.post([&files, micURL] { RecordingJobState::markGaveUpNotified(micURL, files); });
    });
}

// --- The walk, off the main queue ---

Task<std::vector<OrphanRecordingSweeper::FolderScan>>
OrphanRecordingSweeper::scanFolders(std::vector<FolderChoice> folders, Date now, Duration ttl,
                                    Ownership ownership) {
    co_await resumeOn(env_.background);
    FileSystem& files = env_.fileSystem;
    std::vector<FolderScan> scans;
    for (std::size_t index = 0; index < folders.size(); ++index) {
        FolderScan scan;
        scan.folder = folders[index].folder;
        // The first folder is walked without asking whether it exists; walk() gives no items for
        // one that cannot be listed.
        scan.chosen = !folders[index].mustExist || files.exists(scan.folder);
        if (!scan.chosen) {
            scans.push_back(std::move(scan));
            continue;
        }
        const std::vector<WalkItem> items = walk(scan.folder, files);
        for (const WalkItem& item : items) {
            const std::string name = item.path.filename().string();
            // Taken out before parse(), which knows no pending ending. A pending file does not set
            // hasTranscript, so the tracks of the same base are still judged by themselves.
            if (name.size() > pendingSuffix.size() && name.ends_with(pendingSuffix)) {
                FolderScan::PendingFacts facts;
                facts.file = item.path;
                facts.base = name.substr(0, name.size() - pendingSuffix.size());
                facts.time = item.modified.value_or(now);
                scan.pendingFiles.push_back(std::move(facts));
                continue;
            }
            auto parsed = parse(name);
            if (!parsed)
                continue;
            Group& group = scan.groups[parsed->first].group;
            if (parsed->second == Role::transcript) {
                group.hasTranscript = true;
                continue;
            }
            (parsed->second == Role::mic ? group.mic : group.system) = item.path;
            // The later of the track times stands for the group, because a recording is as fresh
            // as its last written track. Tracks written at 10:00 and 10:05 give 10:05; a
            // transcript adds no time.
            if (item.modified && (!group.newestMtime || *item.modified > *group.newestMtime))
                group.newestMtime = item.modified;
        }

        for (auto& [base, facts] : scan.groups) {
            const Group& group = facts.group;
            if (group.hasTranscript || !group.mic)
                continue;
            const double groupAge = age(now, group.newestMtime.value_or(now));
            if (ownership.owner(base))
                continue; // judged owned on the main queue without opening anything of it
            if (!group.system) {
                // A lone microphone track is worth opening only inside the window that
                // judgeGroups() applies too; outside it the track is not recovered whatever it
                // holds. The two conditions must stay alike.
                if (groupAge >= seconds(minimumQuietTime) && groupAge <= seconds(ttl)) {
                    facts.micFrames = usableFrames(*group.mic, files);
                    if (facts.micFrames)
                        facts.micDuration = audioDurationSeconds(*group.mic);
                }
                continue;
            }
            if (groupAge > seconds(ttl))
                continue;
            facts.micMarker = files.exists(withExtraExtension(*group.mic, "done"));
            facts.systemMarker = files.exists(withExtraExtension(*group.system, "done"));
            // Two markers, or an age beyond unmarkedWindow, settle the pair without probing, and
            // its frames then stay empty. Otherwise the pair must have been quiet for
            // minimumQuietTime and have a readable microphone track. judgeGroups() repeats these
            // tests, so a change here belongs there as well.
            const bool marked = (facts.micMarker && facts.systemMarker) || groupAge > seconds(unmarkedWindow);
            if (!marked) {
                if (groupAge < seconds(minimumQuietTime))
                    continue;
                facts.micFrames = usableFrames(*group.mic, files);
                if (!facts.micFrames)
                    continue;
                // A system track that does not read does not stop the recovery; its empty count is
                // what later has the file parked.
                facts.systemFrames = usableFrames(*group.system, files);
            }
            facts.micDuration = audioDurationSeconds(*group.mic);
        }

        for (auto& facts : scan.pendingFiles) {
            const fs::path dir = facts.file.parent_path();
            // The checks follow the order in recoverStuckSends(), so each file is opened only as
            // far as the judging will look.
            if (age(now, facts.time) > seconds(ttl))
                continue;
            facts.finalExists = files.exists(dir / (facts.base + std::string(transcriptSuffix)));
            if (facts.finalExists)
                continue;
            const fs::path merged = dir / (facts.base + std::string(mergedSuffix));
            facts.mergedExists = files.exists(merged);
            if (!facts.mergedExists)
                continue;
            facts.pending = TranscriptPersistence::loadPending(facts.file, files);
            // The judging skips a base that is in processing, so its duration is not measured and
            // stays 0.
            if (facts.pending && !ownership.bases.contains(facts.base))
                facts.mergedDuration = audioDurationSeconds(merged);
        }
        scans.push_back(std::move(scan));
    }
    co_return scans;
}

// --- Discovery, judged on the main queue ---

std::vector<OrphanRecordingSweeper::OrphanPair>
OrphanRecordingSweeper::judgeGroups(const FolderScan& scan, Date now, Duration ttl, const Ownership& owned) {
    std::vector<OrphanPair> pairs;
    const SystemLog& log = env_.logger;
    for (const auto& [base, facts] : scan.groups) {
        const Group& group = facts.group;
        if (group.hasTranscript)
            continue;
        const Date time = group.newestMtime.value_or(now);
        const double groupAge = age(now, time);
        if (group.mic && !group.system) {
            // The track does not exist, yet the pair needs a path for it, so the usual name is put
            // together from the base.
            const fs::path systemURL = group.mic->parent_path() / (base + std::string(systemSuffix));
            const bool inWindow = groupAge >= seconds(minimumQuietTime) && groupAge <= seconds(ttl);
            // An owned recording is passed on although nothing of it was probed, so that decide()
            // can name the owner in the log.
            if (inWindow && owned.owner(base)) {
                pairs.push_back({base, *group.mic, systemURL, time});
            } else if (inWindow && facts.micFrames) {
                log.log("orphan recording %{public}s: microphone only (%lld frames) — recovering it alone",
                        base, *facts.micFrames);
                VelLog::info(VelLog::Category::orphan, "recoveredMicOnly",
                             {{"recording", base}, {"micFrames", std::to_string(*facts.micFrames)}});
                pairs.push_back({base, *group.mic, systemURL, time});
            } else {
                log.error("orphan recording %{public}s has a microphone only, not recoverable now — skipping",
                          base);
            }
            continue;
        }
        if (!group.mic) {
            log.error("orphan recording %{public}s is incomplete (mic=%{bool}d, system=%{bool}d) — skipping",
                      base, false, group.system.has_value());
            continue;
        }
        if (groupAge > seconds(ttl)) {
            log.info("orphan recording %{public}s older than TTL — skipping", base);
            continue;
        }
        // `owned` holds at least what scanFolders() was given, so a pair left unprobed because it
        // was owned is caught here and not mistaken for an unreadable one.
        if ((facts.micMarker && facts.systemMarker) || groupAge > seconds(unmarkedWindow) ||
            owned.owner(base)) {
            pairs.push_back({base, *group.mic, *group.system, time});
            continue;
        }
        if (groupAge < seconds(minimumQuietTime)) {
            log.info(
                "orphan recording %{public}s has no markers and was touched %{public}ld s ago — may still be "
                "recording, skipping",
                base, static_cast<std::int64_t>(groupAge));
            continue;
        }
        if (!facts.micFrames) {
            log.error(
                "orphan recording %{public}s has no markers and no readable microphone track — skipping",
                base);
            continue;
        }
        // An unreadable system track is parked when the pair is recovered, not here: a recording that
        // something owns keeps its files as they are.
        log.log("orphan recording %{public}s recovered without .done markers (mic=%lld frames)", base,
                *facts.micFrames);
        VelLog::info(VelLog::Category::orphan, "recoveredWithoutMarkers",
                     {{"recording", base},
                      {"micFrames", std::to_string(*facts.micFrames)},
                      {"systemReadable", facts.systemFrames ? "yes" : "no"}});
        pairs.push_back({base, *group.mic, *group.system, time});
    }
    // Oldest first; equal times keep the base name order of the map. The order holds within one
    // folder only.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const OrphanPair& a, const OrphanPair& b) { return a.createdAt < b.createdAt; });
    return pairs;
}

// --- The sweep ---

Task<int> OrphanRecordingSweeper::sweep(Request request) {
    // The sweep works on its own copy, so that it may outlive this object while a walk hangs.
    return run(std::make_shared<OrphanRecordingSweeper>(env_), std::move(request));
}

Task<int> OrphanRecordingSweeper::run(std::shared_ptr<OrphanRecordingSweeper> self, Request request) {
    // The frame of this coroutine holds `self`, which keeps the copy alive until sweepNow() is
    // done.
    co_return co_await self->sweepNow(std::move(request));
}

Task<int> OrphanRecordingSweeper::sweepNow(Request request) {
    const SystemLog& log = env_.logger;
    // While files are being moved, a recording could be seen in two places or in neither, so the
    // sweep leaves the work to a later call.
    if (env_.relocationGate.isActive()) {
        log.info("orphan sweep skipped — recordings are being moved between folders");
        co_return 0;
    }

    Ownership snapshot;
    snapshot.bases = request.excludingBases;
    for (const ProcessingJob& job : request.into.jobs().get())
        snapshot.bases.insert(TranscriptPersistence::baseName(job.micURL));
    snapshot.transcriptEntries = request.pendingTranscripts.peek();
    snapshot.audioEntries = request.pendingAudioUploads.peek();
    for (DeadLetterEntry& letter : request.deadLetters.all())
        snapshot.deadLetterEntries.push_back(std::move(letter.originalEntry));

    // Jobs queued while the folders are walked belong to someone too.
    auto queuedMeanwhile = std::make_shared<std::set<std::string>>();
    // Needed beside the list read after the walk: a job that starts and ends during the walk is in
    // neither list, yet the scan may have missed its new transcript, and the recording would be
    // queued a second time. The set is shared, so the observer does not depend on this frame.
    Subscription watchQueue = request.into.jobs().observe([queuedMeanwhile](const auto& jobs) {
        for (const ProcessingJob& job : jobs)
            queuedMeanwhile->insert(TranscriptPersistence::baseName(job.micURL));
    });

    // The current folder first; a folder already chosen under another spelling is not walked twice.
    std::vector<FolderChoice> folders;
    std::set<std::string> seenPaths;
    std::vector<fs::path> candidates{request.directory};
    candidates.insert(candidates.end(), request.extraDirectories.begin(), request.extraDirectories.end());
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const std::string key = StorageLocations::lexicalPath(candidates[index]);
        if (seenPaths.contains(key))
            continue;
        // Without an isReachable function no folder is chosen and the sweep ends with 0.
        if (!env_.isReachable || !co_await env_.isReachable(candidates[index], reachabilityTimeout))
            continue;
        // Marked as seen only once it has answered, so a folder that did not answer does not shut
        // out a later entry with the same key.
        seenPaths.insert(key);
        folders.push_back({candidates[index], index > 0});
    }

    std::vector<FolderScan> scans =
        co_await scanFolders(std::move(folders), request.now, request.ttl, snapshot);
    watchQueue = Subscription();

    // Starts from the snapshot and only grows, so a recording that was owned when the walk began
    // stays owned even if its job has ended since.
    Ownership owned = snapshot;
    owned.bases.insert(queuedMeanwhile->begin(), queuedMeanwhile->end());
    for (const ProcessingJob& job : request.into.jobs().get())
        owned.bases.insert(TranscriptPersistence::baseName(job.micURL));

    int enqueued = 0;
    std::vector<OrphanPair> pairs;
    std::set<std::string> seenBases;
    for (const FolderScan& scan : scans) {
        if (!scan.chosen)
            continue;
        for (OrphanPair& pair : judgeGroups(scan, request.now, request.ttl, owned)) {
            // A base that gives a pair in two folders is taken once, from the earlier folder, so
            // one recording does not become two jobs.
            if (seenBases.insert(pair.baseName).second)
                pairs.push_back(std::move(pair));
        }
    }

    // Pointers into `scans`, which must not change while the pairs are worked through.
    std::map<std::string, const FolderScan::GroupFacts*> factsByBase;
    for (const FolderScan& scan : scans)
        for (const auto& [base, facts] : scan.groups)
            factsByBase.try_emplace(base, &facts);

    const TimeZone zone = env_.timeZone ? env_.timeZone() : TimeZone::current();
    for (const OrphanPair& pair : pairs) {
        const Decision decision = decide(pair, owned, env_.fileSystem);
        if (const auto* ownedBy = std::get_if<Decision::Owned>(&decision.value)) {
            log.info("orphan %{public}s skipped — %{public}s", pair.baseName, ownedBy->owner);
            continue;
        }
        if (const auto* given = std::get_if<Decision::GiveUp>(&decision.value)) {
            giveUp(pair.baseName, pair.createdAt, pair.micURL, pair.systemURL, true, given->state,
                   request.onGaveUp);
            continue;
        }
        // at() finds each base, since every pair was made from an entry of these groups.
        const FolderScan::GroupFacts* facts = factsByBase.at(pair.baseName);
        // Only a recovered recording without markers whose system track did not read loses that track
        // to the parked name, so that processing runs on the microphone alone.
        if (facts->group.system && facts->micFrames && !facts->systemFrames) {
            const fs::path parked = withExtraExtension(pair.systemURL, "unreadable");
            // An earlier parked copy is removed to free the name. A failure of either step does
            // not hold up the recovery.
            try {
                env_.fileSystem.remove(parked);
            } catch (...) {
            }
            try {
                env_.fileSystem.rename(pair.systemURL, parked);
            } catch (...) {
            }
            log.error(
                "orphan recording %{public}s: system track unreadable, parked as .unreadable — recovering "
                "the microphone alone",
                pair.baseName);
        }
        const double duration = facts->micDuration;
        // Written before the job is queued, so a run that brings the application down has already
        // been counted and is not retried without end.
        RecordingJobState::beginAttempt(pair.micURL, request.now, env_.fileSystem);
        ProcessingJob job;
        job.id = RecordingIdentity::clientJobIDForBaseName(pair.baseName);
        const auto started = startDate(pair.baseName, zone);
        // The name gives the start; without a readable timestamp it is worked back from the last
        // write. A file last written at 10:30:00 with 1800 s of audio started at 10:00:00.
        job.createdAt = started ? *started
                                : pair.createdAt - std::chrono::duration_cast<Duration>(
                                                       std::chrono::duration<double>(duration));
        job.micURL = pair.micURL;
        job.systemURL = pair.systemURL;
        job.duration = duration;
        request.into.enqueue(job);
        ++enqueued;
        log.log("recovered orphan recording: %{public}s duration=%{public}fs", pair.baseName, duration);
    }
    if (enqueued > 0)
        log.log("orphan sweep enqueued %{public}ld recording(s)", static_cast<std::int64_t>(enqueued));

    int stuck = 0;
    for (const FolderScan& scan : scans) {
        if (scan.chosen)
            stuck += recoverStuckSends(scan, request, owned);
    }
    if (stuck > 0)
        log.log("recovered %{public}ld meeting(s) stuck between merge and send",
                static_cast<std::int64_t>(stuck));
    co_return enqueued + stuck;
}

// --- Stuck sends ---

int OrphanRecordingSweeper::recoverStuckSends(const FolderScan& scan, const Request& request,
                                              const Ownership& snapshot) {
    const SystemLog& log = env_.logger;
    FileSystem& files = env_.fileSystem;
    const TimeZone zone = env_.timeZone ? env_.timeZone() : TimeZone::current();
    int count = 0;
    for (const FolderScan::PendingFacts& facts : scan.pendingFiles) {
        const std::string fileName = facts.file.filename().string();
        if (age(request.now, facts.time) > seconds(request.ttl)) {
            log.info("recoverStuckSends: %{public}s older than TTL — skipping", fileName);
            continue;
        }
        const fs::path dir = facts.file.parent_path();
        // A final transcript makes the pending one a leftover. If it cannot be removed, a later
        // sweep meets it again.
        if (facts.finalExists) {
            try {
                files.remove(facts.file);
            } catch (...) {
            }
            continue;
        }
        // Sending needs the merged file, so without it the pending transcript is left as it is.
        if (!facts.mergedExists)
            continue;
        const fs::path merged = dir / (facts.base + std::string(mergedSuffix));
        if (!facts.pending) {
            log.error(
                "recoverStuckSends: unreadable pending transcript %{public}s — leaving for manual recovery",
                fileName);
            continue;
        }
        const Uuid nameId = RecordingIdentity::clientJobIDForBaseName(facts.base);
        // The id stored in the pending file wins, so that a transcript already queued under that
        // id is recognised below. One that is absent or does not parse falls back to the id made
        // from the name.
        Uuid jobId = nameId;
        if (facts.pending->clientJobID)
            jobId = Uuid::parse(*facts.pending->clientJobID).value_or(nameId);
        if (snapshot.bases.contains(facts.base)) {
            log.info("recoverStuckSends: %{public}s is in the processing queue — skipping", facts.base);
            continue;
        }
        // Read again for each file, since this loop adds entries itself.
        const std::vector<PendingTranscriptEntry> queued = request.pendingTranscripts.peek();
        if (std::any_of(queued.begin(), queued.end(),
                        [&](const auto& entry) { return Ownership::entry(entry, facts.base, jobId); })) {
            log.info("recoverStuckSends: %{public}s is already in the send queue — skipping", facts.base);
            continue;
        }
        // A dead letter may carry the stored id or the one made from the name, so both are tried.
        if (std::any_of(snapshot.deadLetterEntries.begin(), snapshot.deadLetterEntries.end(),
                        [&](const auto& entry) {
                            return Ownership::entry(entry, facts.base, jobId) ||
                                   Ownership::entry(entry, facts.base, nameId);
                        })) {
            log.info("recoverStuckSends: %{public}s is in the dead-letter list — skipping", facts.base);
            continue;
        }
        const RecordingJobState state = RecordingJobState::load(merged, files);
        if (state.attempts >= giveUpThreshold) {
            // Attempts are looked up by the merged file here, not by the microphone track, and
            // that file stands in for both track paths. The recording is passed on as not
            // retryable, and its start falls back to the time of the pending file.
            giveUp(facts.base, startDate(facts.base, zone).value_or(facts.time), merged, merged, false, state,
                   request.onGaveUp);
            continue;
        }
        // The fraction is dropped: 1799.9 s becomes 1799.
        const auto duration = static_cast<std::int64_t>(facts.mergedDuration);
        TranscriptRequest transcriptRequest;
        for (const auto& segment : facts.pending->transcript.segments)
            transcriptRequest.segments.push_back({segment.startTime, segment.endTime, segment.speaker,
                                                  segment.text, segment.noSpeechProb, segment.avgLogprob,
                                                  segment.compressionRatio});
        transcriptRequest.language = facts.pending->transcript.language;
        transcriptRequest.durationSeconds = duration;
        transcriptRequest.clientJobId = jobId.toString();
        try {
            request.pendingTranscripts.enqueueOrThrow(
                jobId, StoredTranscriptRequest(std::move(transcriptRequest)), FileURL::fromPath(merged), 0);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            const std::string description = VelLog::describe(error);
            log.error(
                "recoverStuckSends: %{public}s not queued — %{public}s; no attempt spent, files untouched",
                facts.base, description);
            VelLog::error(VelLog::Category::orphan, "recoverStuckSendNotQueued",
                          {{"base", facts.base}, {"error", description}});
            if (request.onQueueUnwritable)
                request.onQueueUnwritable(userDescription(error, description));
            // The next files would meet the same queue, so this folder ends here with what was
            // queued so far; sweepNow() still goes on to the next folder.
            return count;
        }
        // Spent only after the queue has accepted the entry, unlike in sweepNow(), where the
        // attempt is written before the job is queued.
        RecordingJobState::beginAttempt(merged, request.now, files);
        ++count;
        log.log("recovered stuck send: %{public}s duration=%{public}lds", facts.base, duration);
        VelLog::info(VelLog::Category::orphan, "recoveredStuckSend",
                     {{"base", facts.base}, {"durationSec", std::to_string(duration)}});
    }
    return count;
}

} // namespace velnor
