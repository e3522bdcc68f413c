/*
 * Runs the age-based deletion of recorded audio as a repeating loop of passes. start() spawns
 * runLoop(), which waits, runs pass() and picks the next wait from the outcome; runPass() enters
 * the same pass() from outside the loop. A pass decides on the main queue, sends each piece of
 * file work to the background queue and looks at its conditions again between slices. Both
 * coroutines hold the scheduler through a weak token and ask it again after a suspension, since
 * the scheduler may be destroyed meanwhile. running_ is shared by both ways in and keeps passes
 * from overlapping.
 */
#include "Services/Housekeeping/AudioRetentionScheduler.hpp"

#include "Services/Log/VelLog.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"

#include <algorithm>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

using Report = AudioRetentionCleaner::Report;
using Candidate = AudioRetentionCleaner::Candidate;

// File work runs on `background`; the awaiting pass comes back to its own queue. Plain functions rather
// than lambdas: GCC 12 destroys a lambda's captures twice when the lambda is a temporary of a co_await.
Task<std::vector<Candidate>> candidatesInBackground(Executor& background, fs::path root, Date cutoff,
                                                    Calendar calendar, FileSystem& files) {
    co_await resumeOn(background);
    co_return AudioRetentionCleaner::candidates(root, cutoff, calendar, files);
}

// Leaves out what `owned` (from the main queue) or the delivery queues, read now, name.
Task<Report> removeInBackground(Executor& background, std::vector<Candidate> slice,
                                OrphanRecordingSweeper::Ownership owned,
                                std::function<std::shared_ptr<const OwnershipIndex>()> queuedOwnership,
                                FileSystem& files) {
    co_await resumeOn(background);
    const OwnershipIndex held(owned);
    const std::shared_ptr<const OwnershipIndex> queued = queuedOwnership ? queuedOwnership() : nullptr;
    Report report;
    for (const Candidate& candidate : slice)
        if (!held.owner(candidate.base) && !(queued && queued->owner(candidate.base)))
            report.add(AudioRetentionCleaner::remove(candidate, files));
    co_return report;
}

Task<int> removeFoldersInBackground(Executor& background, fs::path root, Date today, Calendar calendar,
                                    FileSystem& files) {
    co_await resumeOn(background);
    co_return AudioRetentionCleaner::removeEmptyDateFolders(root, today, calendar, files);
}

Task<std::vector<fs::path>> rootsInBackground(Executor& background, const StorageLocations& locations) {
    co_await resumeOn(background);
    co_return co_await AudioRetentionCleaner::audioCleanupDirectories(locations, locations.fileSystem());
}

void logPass(AudioRetention retention, const std::string& reason, const Report& totals, bool interrupted) {
    // A pass that changed nothing and failed at nothing leaves no log entry, even when it was
    // interrupted.
    if (totals.isEmpty())
        return;
    VelLog::Context context{
        {"retention", std::string(toString(retention))},
        {"reason", reason},
        {"recordings", std::to_string(totals.recordings)},
        {"files", std::to_string(totals.files)},
        {"bytes", std::to_string(totals.bytes)},
        {"foldersRemoved", std::to_string(totals.foldersRemoved)},
        {"failures", std::to_string(totals.failures)},
        {"interrupted", interrupted ? "true" : "false"},
    };
    if (totals.failures == 0)
        VelLog::info(VelLog::Category::system, "audioRetentionCleanup", std::move(context));
    else
        VelLog::warn(VelLog::Category::system, "audioRetentionCleanup", std::move(context));
}

} // namespace

AudioRetentionScheduler::~AudioRetentionScheduler() {
    // Only the loop is cancelled here. A pass with file work under way uses its own copy of the
    // configuration, and the empty weak token stops it before a further slice.
    loop_.cancel();
}

void AudioRetentionScheduler::start() {
    // A valid handle means the loop was started before. Without both queues nothing is spawned and
    // isStarted() stays false.
    if (loop_.valid() || !configuration_.mainQueue || !configuration_.background)
        return;
    loop_ = spawn(*configuration_.mainQueue, runLoop(self_.weak()));
}

Task<void> AudioRetentionScheduler::runLoop(Weak weak) {
    AudioRetentionScheduler* self = weak.get();
    if (!self)
        co_return;
    try {
        co_await sleepFor(self->configuration_.launchDelay);
        // The label stays "launch" through the retries of the first pass and turns to "daily"
        // after the first outcome that needs no early retry.
        std::string label = "launch";
        while (!co_await isCancelled()) {
            if (!weak.get())
                co_return;
            const Outcome outcome = co_await pass(weak, label);
            self = weak.get();
            if (!self)
                co_return;
            // Busy, already running and interrupted passes come back after the short interval. A
            // setting without an age limit or a grace period not yet over waits the full one: with
            // the default values, 86,400 s instead of 600 s.
            const bool retrySoon = outcome.interrupted ||
                                   (outcome.skipped && (outcome.skipped->kind == Skip::Kind::busy ||
                                                        outcome.skipped->kind == Skip::Kind::alreadyRunning));
            Duration wait = self->configuration_.busyRetryInterval;
            if (!retrySoon) {
                wait = self->configuration_.interval;
                label = "daily";
            }
            co_await sleepFor(wait);
        }
    } catch (const CancellationError&) {
    }
}

Task<AudioRetentionScheduler::Outcome> AudioRetentionScheduler::runPass(std::string reason) {
    return pass(self_.weak(), std::move(reason));
}

Task<AudioRetentionScheduler::Outcome> AudioRetentionScheduler::pass(Weak weak, std::string reason) {
    AudioRetentionScheduler* self = weak.get();
    if (!self)
        co_return Outcome::skip(Skip::alreadyRunning());
    // Copied: the pass may outlive the scheduler while file work is under way.
    const Configuration config = self->configuration_;
    // No suspension lies between this test and setting running_ below, so on the main queue two
    // passes cannot both get through. A co_await added in between would break that.
    if (self->running_)
        co_return Outcome::skip(Skip::alreadyRunning());
    // The functions retention, now, mayStart, busyReason and ownership are called without a test
    // and must be set; queuedOwnership alone may be empty.
    const AudioRetention retention = config.retention();
    const auto limit = days(retention);
    if (!limit)
        co_return Outcome::skip(Skip::noAgeLimit(retention));
    const Date now = config.now();
    if (!config.mayStart(now))
        co_return Outcome::skip(Skip::graceNotOver());
    if (auto busy = config.busyReason())
        co_return Outcome::skip(Skip::busy(std::move(*busy)));
    // With a limit of 30 days, a pass at noon on 31 March gets a cut-off of noon on 1 March, and
    // only recordings made before that qualify.
    const auto cutoff = config.calendar.addingDays(now, -*limit);
    if (!cutoff)
        co_return Outcome::skip(Skip::noAgeLimit(retention));
    if (!config.locations || !config.background)
        co_return Outcome::finished(Report(), false);

    self->running_ = true;
    // Every way out of the pass from here on ends the running state.
    struct Running {
        explicit Running(Weak owner)
            : weak(std::move(owner)) {}
        Weak weak;
        ~Running() {
            // Cleared through the weak token, because the scheduler may be gone when the pass
            // ends. Being a destructor, this also runs when file work throws.
            if (AudioRetentionScheduler* owner = weak.get())
                owner->running_ = false;
        }
    } running(weak);

    Executor& background = *config.background;
    FileSystem& files = config.locations->fileSystem();
    const Calendar calendar = config.calendar;
    const std::vector<fs::path> roots = co_await rootsInBackground(background, *config.locations);
    if (roots.empty())
        co_return Outcome::finished(Report(), false);

    Report totals;
    // A batchSize of zero or less becomes 1, since a step of 0 would keep the loop below at its
    // first slice for good. 45 candidates with a batchSize of 20 give the slices 0-20, 20-40 and
    // 40-45.
    const std::size_t sliceSize = static_cast<std::size_t>(std::max(config.batchSize, 1));
    for (const fs::path& root : roots) {
        const std::vector<Candidate> candidates =
            co_await candidatesInBackground(background, root, *cutoff, calendar, files);
        for (std::size_t start = 0; start < candidates.size(); start += sliceSize) {
            // Tested before every slice, the first included: the scheduler may be gone, the
            // application busy, or the setting changed, in which case the cut-off no longer fits.
            // What was deleted so far is still logged and returned.
            if (!weak.get() || config.busyReason() || config.retention() != retention) {
                logPass(retention, reason, totals, true);
                co_return Outcome::finished(totals, true);
            }
            // Asked anew for each slice, so a recording that a job took up since the candidates
            // were listed is spared.
            OrphanRecordingSweeper::Ownership owned = co_await config.ownership();
            const std::size_t end = std::min(candidates.size(), start + sliceSize);
            std::vector<Candidate> slice(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                         candidates.begin() + static_cast<std::ptrdiff_t>(end));
            const Report sliceReport = co_await removeInBackground(
                background, std::move(slice), std::move(owned), config.queuedOwnership, files);
            totals.add(sliceReport);
        }
        // Comes after the slices of this root, when its folders have had the chance to become
        // empty. `now` is the start of the pass, so a pass running past midnight still treats the
        // old day as current.
        const int foldersRemoved = co_await removeFoldersInBackground(background, root, now, calendar, files);
        totals.foldersRemoved += foldersRemoved;
    }
    logPass(retention, reason, totals, false);
    co_return Outcome::finished(totals, false);
}

} // namespace velnor
