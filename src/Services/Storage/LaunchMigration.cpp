/*
 * Decides when the legacy storage migration runs, starts it on the background executor and brings
 * its results back to the main one. A launch call finishes at once, joins a running migration or
 * starts one; an idle retry picks up what was put off or left incomplete. Both paths meet in
 * startMigration(), which sets the shared flags, and its last task on the main executor clears
 * them, informs the host and calls whoever waits. Tasks hold State weakly, so destroying the owner
 * cuts them off from the host.
 */
#include "Services/Storage/LaunchMigration.hpp"

#include "Services/Log/VelLog.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Support/Executor.hpp"

#include <utility>
#include <vector>

namespace velnor {

namespace fs = std::filesystem;

// Kept behind a shared_ptr so that tasks still queued can tell whether the owner is gone. The
// references are borrowed, not owned.
struct LaunchMigration::State {
    StorageLocations locations;
    PendingTranscriptQueue& transcriptQueue;
    PendingAudioUploadQueue& audioQueue;
    DeadLetterQueue& deadLetters;
    Host host;
    Executor& main;
    Executor& background;
    Clock& clock;
    FileSystem& fileSystem;
    RelocationGate& gate;

    // Put off at launch because recordings were busy or a move ran.
    bool deferred = false;
    // When this process last started the migration.
    std::optional<Date> lastAttempt;
    // A migration of this process runs; what waits for its end (the launch's sweep) is called then.
    bool running = false;
    std::vector<Completion> afterRunning;

    // An unset callback counts as not busy.
    std::optional<std::string> busyReason() const {
        return host.busyReason ? host.busyReason() : std::nullopt;
    }
    bool isRelocating() const { return host.isRelocating && host.isRelocating(); }

    // Ends the relocation and rereads the folder before showing the notice, so the host is already
    // up to date when the user hears of the result.
    void finish(const LegacyStorageMigration::Outcome& outcome) {
        if (host.endRelocation)
            host.endRelocation();
        if (host.refreshRecordingsDirectory)
            host.refreshRecordingsDirectory();
        if (auto notice = noticeFor(outcome, locations.home()); notice && host.showNotice)
            host.showNotice(std::move(notice->text), notice->isProblem);
    }
};

// The locations are copied, not moved, because the same call also reads locations.fileSystem() and
// the order of evaluating arguments is unspecified.
LaunchMigration::LaunchMigration(StorageLocations locations, PendingTranscriptQueue& transcriptQueue,
                                 PendingAudioUploadQueue& audioQueue, DeadLetterQueue& deadLetters, Host host,
                                 Executor& main, Executor& background, Clock& clock)
    : LaunchMigration(locations, transcriptQueue, audioQueue, deadLetters, std::move(host), main, background,
                      clock, locations.fileSystem(), RelocationGate::shared()) {}

LaunchMigration::LaunchMigration(StorageLocations locations, PendingTranscriptQueue& transcriptQueue,
                                 PendingAudioUploadQueue& audioQueue, DeadLetterQueue& deadLetters, Host host,
                                 Executor& main, Executor& background, Clock& clock, FileSystem& fileSystem,
                                 RelocationGate& gate)
    : state_(std::make_shared<State>(State{std::move(locations), transcriptQueue, audioQueue, deadLetters,
                                           std::move(host), main, background, clock, fileSystem, gate})) {}

LaunchMigration::~LaunchMigration() = default;

bool LaunchMigration::migrationDeferred() const {
    return state_->deferred;
}

std::optional<Date> LaunchMigration::lastMigrationAttempt() const {
    return state_->lastAttempt;
}

// The order of the checks matters: a finished migration or a fresh installation is settled before
// anything can be queued or put off.
void LaunchMigration::runLaunchMigration(bool installLooksUsed, Completion completion) {
    State& state = *state_;
    const auto finishNow = [&] {
        if (completion)
            completion();
    };
    if (state.locations.legacyMigrationDone())
        return finishNow();
    if (!installLooksUsed) {
        // A fresh installation never looks at a Documents folder that merely shares the name.
        state.locations.setLegacyMigrationDone();
        return finishNow();
    }
    // Must come before the busy check: a running migration also makes isRelocating() true, which
    // would mark it as deferred and let the completion run too early.
    if (state.running) {
        // Started already (by the idle retry the first menu update makes): the launch's sweep would
        // find its folders being moved and be skipped, so it waits for that migration's end.
        state.afterRunning.push_back(std::move(completion));
        return;
    }
    if (state.busyReason() || state.isRelocating()) {
        // The sweep and the retention scheduler need not wait for a migration that has not started.
        state.deferred = true;
        return finishNow();
    }
    startMigration(std::move(completion));
}

void LaunchMigration::retryMigrationIfIdle(Date now) {
    State& state = *state_;
    if (state.locations.legacyMigrationDone() || state.isRelocating() || state.busyReason())
        return;
    // A deferred migration skips the wait. Otherwise, with the last start at 12:00, a call at
    // 12:29 returns and one at 12:30 starts again, as the interval is 1800 seconds. Without an
    // earlier attempt in this process it starts at once.
    if (!state.deferred && state.lastAttempt && now - *state.lastAttempt < retryInterval)
        return;
    startMigration({});
}

// Callers have already checked that nothing is busy. The flags are set before the work is posted,
// so a launch call arriving in between joins this run.
void LaunchMigration::startMigration(Completion completion) {
    State& state = *state_;
    state.deferred = false;
    state.running = true;
    state.lastAttempt = state.clock.now();
    if (state.host.beginRelocation)
        state.host.beginRelocation(relocationTitle);

    LegacyStorageMigration migration(state.locations, state.transcriptQueue, state.audioQueue,
                                     state.deadLetters, state.fileSystem, state.gate);
    // main is captured by reference and used even after the owner is gone, so the executor must
    // outlive the background task.
    std::weak_ptr<State> weak = state_;
    Executor& main = state.main;
    state.background.post(
        [migration = std::move(migration), weak, &main, completion = std::move(completion)]() mutable {
            // Called on the background executor during run(). The progress value is copied into
            // the posted task, because the reference need not outlive the call.
            const auto progress = [&main, weak](const RecordingsRelocator::Progress& value) {
                main.post([weak, value] {
                    if (auto state = weak.lock(); state && state->host.setProgress)
                        state->host.setProgress(value);
                });
            };
            auto outcome = migration.run(false, progress);
            main.post([weak, outcome = std::move(outcome), completion = std::move(completion)] {
                std::vector<Completion> waiting;
                if (auto state = weak.lock()) {
                    // Cleared, and the waiting list taken out, before any callback runs, so that a
                    // callback asking for a migration again does not see this one as still
                    // running.
                    state->running = false;
                    waiting = std::exchange(state->afterRunning, {});
                    state->finish(outcome);
                }
                // Outside the lock check on purpose: the completion was moved into the task and
                // runs even when State is gone. State is also no longer held here, so a completion
                // may destroy the owner.
                if (completion)
                    completion();
                for (const Completion& next : waiting)
                    if (next)
                        next();
            });
        });
}

std::optional<LaunchMigration::Notice>
LaunchMigration::noticeFor(const LegacyStorageMigration::Outcome& outcome, const fs::path& home) {
    using Kind = LegacyStorageMigration::Outcome::Kind;
    switch (outcome.kind) {
    case Kind::completed:
        // A run that moved neither recordings nor queue entries stays silent.
        if (outcome.summary.recordingFiles < 1 && outcome.summary.queueEntries < 1)
            return std::nullopt;
        return Notice{"Записи Velnor перенесены из «Документов» в " +
                          StorageLocations::displayPath(outcome.summary.recordingsDirectory, home) + ".",
                      false};
    case Kind::incomplete: {
        std::string problems;
        // Two problems "a" and "b" are joined as "a; b".
        for (const auto& problem : outcome.problems) {
            if (!problems.empty())
                problems += "; ";
            problems += problem;
        }
        return Notice{"Перенос записей из «Документов» не закончен: " + problems + " " +
                          "Данные на месте, ничего не потеряно.",
                      true};
    }
    case Kind::notNeeded:
        break;
    }
    return std::nullopt;
}

// The caller should pass back the text it got last time: it is compared whole, so the same
// fallback is logged once, while a changed reason is logged again. A usable chosen folder returns
// none, which clears the note.
std::optional<std::string>
LaunchMigration::noteRecordingTarget(const StorageLocations::RecordingTarget& target,
                                     const std::optional<std::string>& current) {
    if (!target.fallback)
        return std::nullopt;
    std::string text =
        "Папка записей недоступна (" + target.fallback->reason + ") — запись идёт в папку по умолчанию";
    // The reason may name the user's folders; the log only says that the default folder is used.
    if (current != text)
        VelLog::warn(VelLog::Category::capture, "recordingsFolderFallback", {{"usingDefault", "true"}});
    return text;
}

} // namespace velnor
