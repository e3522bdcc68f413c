/*
 * Changes the recordings folder and publishes what happens along the way. A change starts as a
 * plan made on the plan queue, which apply checks against the current state again, stores in the
 * layout and publishes; files then move on the move queue, the delivery queues are rewritten, and
 * the outcome is posted back to the main executor as a notice. Background jobs carry copies and a
 * weak token instead of the controller, so it may be destroyed while they run. A relocation enters
 * the gate once and must leave it once, whether or not the controller still exists at its end. The
 * launch migration goes through the same begin and end steps by way of callbacks.
 */
#include "Services/Storage/StorageController.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/LaunchMigration.hpp"
#include "Services/Storage/RecordingPathRebase.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Support/FileURL.hpp"
#include "Support/Url.hpp"

#include <cassert>
#include <exception>
#include <type_traits>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

using Plan = StorageController::ChangePlan;
using Refusal = Plan::Refusal;

// The picked folder without dot components; a relative one is taken from the current directory.
fs::path standardized(const fs::path& folder) {
    // The error code overload keeps a failed lookup of the current directory from throwing; the
    // folder is then used as it was given.
    std::error_code error;
    fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, error);
    if (error)
        absolute = folder;
    return fs::path(StorageLocations::lexicalPath(absolute));
}

// Empties the inventory and the warnings because a refusal can come after some of them were filled
// in, and a reader of a refused plan must not see half of an inventory.
Plan refused(Plan plan, Refusal::Kind kind, std::string text = {}) {
    plan.refusal = Refusal{kind, std::move(text)};
    plan.warnings.clear();
    plan.existingFiles = 0;
    plan.existingBytes = 0;
    plan.unfinishedRecordings = 0;
    plan.otherFiles.clear();
    return plan;
}

// An awaiter that runs `work` on `queue`; the awaiting task goes on on its own executor with the answer
// (or the error). Kept in a named variable before it is awaited: GCC 12 copies a temporary argument of
// a call inside a co_await expression bitwise, which breaks captures such as strings.
template <class F> auto onQueue(Executor& queue, F work) {
    using T = std::invoke_result_t<F&>;
    // The job holds its own copy of the promise, so it can answer after this function has
    // returned. The queue is held by reference and has to live until the post is done.
    return Promise<T>::await([&queue, work = std::move(work)](Promise<T> promise) mutable {
        queue.post([promise, work = std::move(work)]() mutable {
            try {
                promise.resolve(work());
            } catch (...) {
                // An exception is handed to the awaiting task instead of leaving the job, where it
                // would reach the executor's thread.
                promise.reject(std::current_exception());
            }
        });
    });
}

// The plan's checks and inventory; blocks on the file system.
Plan planChange(Plan plan, const StorageLocations& locations) {
    // The order matters: the comparisons with the old folder come before writeProblem, which may
    // create the new folder, so a pick refused as the same or nested leaves nothing behind on
    // disk.
    FileSystem& files = locations.fileSystem();
    try {
        if (StorageLocations::samePath(plan.oldDirectory, plan.newDirectory, files))
            return refused(std::move(plan), Refusal::Kind::sameFolder);
        const std::string oldPath = StorageLocations::canonicalPath(plan.oldDirectory, files);
        const std::string newPath = StorageLocations::canonicalPath(plan.newDirectory, files);
        // Tested in both directions: with the old folder /a/rec, the pick /a/rec/new is caught by
        // the first test and the pick /a by the second. Canonical paths are compared, not the
        // spelling the user picked.
        if (StorageLocations::isInside(newPath, oldPath) || StorageLocations::isInside(oldPath, newPath))
            return refused(std::move(plan), Refusal::Kind::nested);
        if (auto problem = locations.writeProblem(plan.newDirectory, files))
            return refused(std::move(plan), Refusal::Kind::unusable, std::move(*problem));

        plan.newDirectoryIsDefault =
            StorageLocations::samePath(plan.newDirectory, locations.defaultRecordingsDirectory(), files);
        plan.warnings = locations.warnings(plan.newDirectory, locations.home());
        // Counts with the widest scope, since whether existing files will move is decided only
        // when the plan is applied. A count of 0 later lets apply skip the move altogether.
        RecordingInventory inventory =
            RecordingInventory::of(plan.oldDirectory, RecordingInventory::Scope::everything, files);
        plan.existingFiles = static_cast<int>(inventory.items.size());
        plan.existingBytes = inventory.bytes();
        plan.unfinishedRecordings = inventory.unfinishedRecordings;
        plan.otherFiles = std::move(inventory.otherFiles);
        return plan;
    } catch (const std::exception& error) {
        // The checks report problems as texts; anything thrown still means the folder cannot be used.
        return refused(std::move(plan), Refusal::Kind::unusable, error.what());
    }
}

// The state shown until a check answers: no file is touched to make it.
StorageController::FolderState guessedState(const fs::path& directory, const StorageLocations& locations) {
    // Compares spellings only, so a default folder reached under another name counts as a custom
    // one until checkedState has compared the two through the file system.
    return {directory,
            StorageLocations::lexicalPath(directory) ==
                StorageLocations::lexicalPath(locations.defaultRecordingsDirectory()),
            true};
}

// Blocks on the file system.
StorageController::FolderState checkedState(const fs::path& directory, const StorageLocations& locations) {
    FileSystem& files = locations.fileSystem();
    return {directory, StorageLocations::samePath(directory, locations.defaultRecordingsDirectory(), files),
            files.exists(directory)};
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

// folderState_ is built from recordingsDirectory_, which works because the header declares the
// folder first; members are initialized in declaration order, not in the order of this list.
StorageController::StorageController(StorageLocations locations, Queues queues, OpenFolder openFolder,
                                     Environment environment)
    : locations_(std::move(locations))
    , queues_(queues)
    , openFolder_(std::move(openFolder))
    , env_(environment)
    , recordingsDirectory_(locations_.recordingsDirectory())
    , folderState_(guessedState(recordingsDirectory_.get(), locations_)) {
    // The callbacks run on the main executor and only while launchMigration_ lives, which this
    // controller outlives.
    LaunchMigration::Host host;
    // Looks up busyReason_ at each call, so a function installed after construction is used by the
    // migration too.
    host.busyReason = [this] { return busyReason_ ? busyReason_() : std::nullopt; };
    host.isRelocating = [this] { return isRelocating_.get(); };
    // The flag is set only after the gate was entered and cleared before it is left, so while it
    // is true there is exactly one entry for the destructor to give back.
    host.beginRelocation = [this](std::string_view title) {
        beginRelocation(std::string(title));
        migrationHoldsGate_ = true;
    };
    host.endRelocation = [this] {
        migrationHoldsGate_ = false;
        endRelocation();
    };
    host.setProgress = [this](const Progress& value) { setProgress(value); };
    host.refreshRecordingsDirectory = [this] { refreshRecordingsDirectory(); };
    host.showNotice = [this](std::string text, bool isProblem) {
        setNotice(Notice{std::move(text), isProblem});
    };
    // Created in the body, once every member its callbacks touch exists.
    launchMigration_ = std::make_unique<LaunchMigration>(
        locations_, queues_.transcripts, queues_.audio, queues_.deadLetters, std::move(host), env_.main,
        env_.moveQueue, env_.clock, locations_.fileSystem(), env_.gate);
    startFolderCheck();
}

StorageController::~StorageController() {
    // Destroyed before the flag is read, so no callback can change it in between. A folder move
    // needs nothing here: its own closing job leaves the gate when it finds the controller gone.
    launchMigration_.reset();
    // The migration's outcome will find nobody to end the relocation; the migration's own entry still
    // keeps the gate active until it really ends.
    if (migrationHoldsGate_)
        env_.gate.leave();
}

// The returned function keeps a reference, so the workspace must outlive every copy of it. A
// folder whose encoded URL does not parse is silently not opened.
StorageController::OpenFolder StorageController::workspaceOpener(Workspace& workspace) {
    return [&workspace](const fs::path& folder) {
        if (auto url = Url::parse(FileURL::encode(folder, true)))
            workspace.open(*url);
    };
}

void StorageController::assertOnMain() const {
    // assert disappears in builds with NDEBUG, so there the calling code alone upholds the rule.
    assert(env_.main.isCurrent() && "StorageController is used on the main executor only");
}

void StorageController::setBusyReason(std::function<std::optional<std::string>()> busyReason) {
    assertOnMain();
    busyReason_ = std::move(busyReason);
}

void StorageController::setSettings(SettingsManager* settings) {
    assertOnMain();
    settings_ = settings;
}

// A running relocation is reported before the installed reason is asked. It may be a folder move
// or the launch migration, as both set isRelocating_. With the reason "идёт запись встречи" the
// sentence begins "Сейчас идёт запись встречи."
std::optional<std::string> StorageController::changeBlockedReason() const {
    if (isRelocating_.get())
        return std::string(relocatingText);
    if (busyReason_)
        if (auto reason = busyReason_())
            return "Сейчас " + *reason + ". Сменить папку можно, когда запись и обработка закончатся.";
    return std::nullopt;
}

std::string StorageController::display(const fs::path& folder) const {
    return StorageLocations::displayPath(folder, locations_.home());
}

std::string StorageController::recordingsDirectoryDisplay() const {
    return display(recordingsDirectory_.get());
}

bool StorageController::isDefaultRecordingsDirectory() const {
    return folderState_.get().isDefault;
}

void StorageController::recheckFolder() {
    assertOnMain();
    startFolderCheck();
}

void StorageController::startFolderCheck() {
    // Each check takes the next number and answers only while it is still the newest: if check 5
    // starts while check 4 waits on a slow volume, the late answer of 4 finds folderChecks_ at 5
    // and is dropped.
    const std::uint64_t check = ++folderChecks_;
    auto run = [weak = alive_.weak(), check, directory = recordingsDirectory_.get(), locations = locations_,
                &queue = env_.checkQueue]() -> Task<void> {
        if (!weak.get())
            co_return; // a controller gone before the check began: nobody to answer
        std::optional<FolderState> state;
        // Capturing by reference works because the coroutine stays suspended until the job has
        // answered, which keeps the directory and the layout copy alive.
        auto look = onQueue(queue, [&] { return checkedState(directory, locations); });
        try {
            state = co_await look;
        } catch (const std::exception&) {
            co_return; // the queue is gone: the state keeps what it has
        }
        // The token is read again because the controller may have gone during the wait. Nothing
        // else runs on the main executor between this test and the set, so the pointer stays
        // valid.
        if (StorageController* self = weak.get())
            if (self->folderChecks_ == check)
                self->folderState_.set(std::move(*state));
    };
    // The lambda itself is passed, not a task made from it: a coroutine lambda reads its captures
    // from the closure, which therefore has to live as long as the coroutine.
    spawn(env_.main, std::move(run));
}

void StorageController::showRecordingsDirectory(std::optional<FolderState> known) {
    fs::path directory = locations_.recordingsDirectory();
    // Known facts count only if they describe the folder the layout reports now; otherwise they
    // are ignored and a fresh check decides.
    const bool isKnown = known && known->directory == directory;
    // The state first, so that whoever observes the folder reads the state that goes with it.
    ++folderChecks_; // answers of checks of the folder before are stale now
    folderState_.set(isKnown ? std::move(*known) : guessedState(directory, locations_));
    recordingsDirectory_.set(std::move(directory));
    // With known facts no check starts, yet the number was raised above, so an older check still
    // cannot overwrite them. Without them startFolderCheck raises it a second time, which does no
    // harm.
    if (!isKnown)
        startFolderCheck();
}

Task<StorageController::ChangePlan> StorageController::prepareChange(fs::path folder) {
    assertOnMain();
    ChangePlan plan;
    plan.oldDirectory = locations_.recordingsDirectory();
    plan.newDirectory = standardized(folder);
    // Asked before anything is queued, so a busy answer comes without touching the disk. The
    // answer may be outdated by the time the user confirms, which is why apply asks again.
    if (auto blocked = changeBlockedReason()) {
        plan.refusal = ChangePlan::Refusal{ChangePlan::Refusal::Kind::busy, std::move(*blocked)};
        co_return plan;
    }
    // The plan is moved into the job, so a copy with the two folders stays here for the refusal
    // returned when the job cannot run.
    ChangePlan fallback = plan;
    auto checks = onQueue(env_.planQueue, [plan = std::move(plan), locations = locations_]() mutable {
        return planChange(std::move(plan), locations);
    });
    try {
        // Awaited inside the try block so that a rejected promise is caught here instead of
        // reaching the caller.
        co_return co_await checks;
    } catch (const std::exception& error) {
        // The pool no longer takes work (shutdown): still an answer, as promised.
        co_return refused(std::move(fallback), Refusal::Kind::unusable, error.what());
    }
}

void StorageController::apply(const ChangePlan& plan, bool moveExisting) {
    assertOnMain();
    if (plan.refusal)
        return;
    if (auto blocked = changeBlockedReason()) {
        notice_.set(Notice{std::move(*blocked), true});
        return;
    }
    // Stored before any file moves, and not undone if the move later fails in part; files that
    // could not move are then covered by the leftover folder entry.
    locations_.setRecordingsDirectory(plan.newDirectory, plan.newDirectoryIsDefault);
    if (settings_) {
        // Read back from the layout instead of taken from the plan, so the settings mirror what
        // was really stored; no custom folder clears the setting.
        const auto custom = locations_.customRecordingsDirectory();
        settings_->recordingsFolderPath().set(custom ? std::optional(custom->string()) : std::nullopt);
    }
    // The plan's checks made the folder and compared it with the default one.
    showRecordingsDirectory(FolderState{locations_.recordingsDirectory(), plan.newDirectoryIsDefault, true});
    VelLog::info(VelLog::Category::system, "recordingsFolderChanged",
                 {{"isDefault", boolText(isDefaultRecordingsDirectory())},
                  {"moveExisting", boolText(moveExisting)},
                  {"files", std::to_string(plan.existingFiles)}});

    // The count comes from the plan, not from a new look at the folder. At 0 no relocation begins
    // and the gate is not entered.
    if (plan.existingFiles == 0) {
        notice_.set(Notice{"Папка записей: " + recordingsDirectoryDisplay() + ".", false});
        return;
    }
    // The last argument changes no file; it only selects the wording of the final notice.
    startFolderMove(plan.oldDirectory, recordingsDirectory_.get(),
                    moveExisting ? RecordingInventory::Scope::everything
                                 : RecordingInventory::Scope::unfinishedRecordings,
                    !moveExisting);
}

void StorageController::beginRelocation(std::string title) {
    assertOnMain();
    // A plain flag, unlike the gate's counter: relocations of this controller must not overlap, or
    // the first to end would clear the state of the other. Old progress is cleared so that it does
    // not appear under the new title.
    isRelocating_.set(true);
    relocationTitle_.set(std::move(title));
    progress_.set(std::nullopt);
    env_.gate.enter();
}

void StorageController::endRelocation() {
    assertOnMain();
    isRelocating_.set(false);
    relocationTitle_.set(std::string());
    progress_.set(std::nullopt);
    // Left last, so readers of the gate keep away until the published state is back to idle.
    env_.gate.leave();
}

void StorageController::setProgress(std::optional<Progress> progress) {
    assertOnMain();
    progress_.set(std::move(progress));
}

void StorageController::setNotice(std::optional<Notice> notice) {
    assertOnMain();
    notice_.set(std::move(notice));
}

void StorageController::setFallbackNotice(std::optional<std::string> text) {
    assertOnMain();
    fallbackNotice_.set(std::move(text));
}

void StorageController::refreshRecordingsDirectory() {
    assertOnMain();
    // Passing no known facts publishes a guess at once and starts a check, since the folder may
    // have changed without a plan having looked at it.
    showRecordingsDirectory(std::nullopt);
}

void StorageController::runLaunchMigration(bool installLooksUsed, std::function<void()> completion) {
    assertOnMain();
    launchMigration_->runLaunchMigration(installLooksUsed, std::move(completion));
}

void StorageController::retryMigrationIfIdle(Date now) {
    assertOnMain();
    launchMigration_->retryMigrationIfIdle(now);
}

bool StorageController::migrationDeferred() const {
    return launchMigration_->migrationDeferred();
}

std::optional<Date> StorageController::lastMigrationAttempt() const {
    return launchMigration_->lastMigrationAttempt();
}

void StorageController::noteRecordingTarget(const StorageLocations::RecordingTarget& target) {
    assertOnMain();
    // The present notice is passed in because the new value depends on it as well as on the
    // target.
    fallbackNotice_.set(LaunchMigration::noteRecordingTarget(target, fallbackNotice_.get()));
}

void StorageController::acknowledgeNotice() {
    assertOnMain();
    notice_.set(std::nullopt);
}

void StorageController::startFolderMove(fs::path from, fs::path to, RecordingInventory::Scope scope,
                                        bool keptInPlace) {
    // Enters the gate for this move. From here on, the job posted below owns the duty of having it
    // left.
    beginRelocation(std::string(moveTitle));
    // Everything the job needs is taken out of the members here, since it may still run when the
    // controller no longer exists. The references stay valid because the environment and the
    // queues must outlive a started move.
    auto weak = alive_.weak();
    Executor& main = env_.main;
    RelocationGate& gate = env_.gate;
    FileSystem& files = locations_.fileSystem();
    Queues queues = queues_;
    // Only the weak token reaches back: a controller gone by then gets nothing, and the gate it
    // entered is left all the same.
    env_.moveQueue.post(
        [weak, &main, &gate, &files, queues, from = std::move(from), to = std::move(to), scope, keptInPlace] {
            auto report = RecordingsRelocator::relocate(from, to, scope, false, files,
                                                        [&main, weak](const Progress& progress) {
                                                            // Posted instead of called, because the relocator
                                                            // reports from the move queue while published values
                                                            // change on the main executor only.
                                                            main.post([weak, progress] {
                                                                if (StorageController* self = weak.get())
                                                                    self->setProgress(progress);
                                                            });
                                                        });

            // Queue entries follow only files that really arrived; the queue files stay where they are.
            const FileURLMapping follow = [&](const FileURL& url) {
                // An unchanged path means there is nothing to follow, and the original URL is
                // returned untouched. It runs after the relocation because rebased consults the
                // file system, which must already show the result.
                fs::path moved = RecordingPathRebase::rebased(url.path, from, to, files);
                return moved == url.path ? url : FileURL::fromPath(moved, url.isDirectory);
            };
            // Rewritten before the closing job is posted, so the relocation stays active until the
            // entries point to the new places.
            queues.transcripts.rewriteAudioPaths(follow);
            queues.audio.rewriteAudioPaths(follow);
            queues.deadLetters.rewriteAudioPaths(follow);

            // Exactly one branch leaves the gate: finishFolderMove through endRelocation, or the
            // direct call when the controller is gone. The token is read on the main executor,
            // where the controller lives.
            main.post([weak, &gate, report = std::move(report), from, keptInPlace] {
                if (StorageController* self = weak.get())
                    self->finishFolderMove(report, from, keptInPlace);
                else
                    gate.leave();
            });
        });
}

void StorageController::finishFolderMove(const RecordingsRelocator::Report& report, const fs::path& old,
                                         bool keptInPlace) {
    // Ended before the notice is set, so whoever reacts to the notice already finds the folder
    // free to change.
    endRelocation();
    const int handled = report.handled();
    const auto failed = report.failures.size();
    VelLog::info(VelLog::Category::system, "recordingsMoveFinished",
                 {{"moved", std::to_string(handled)}, {"failed", std::to_string(failed)}});

    // A single failure makes this a problem notice even if other files arrived. Five moved and two
    // failed reads "Перенесено: 5 файлов, не удалось: 2.", followed by the reason of the first
    // failure only.
    if (!report.failures.empty()) {
        // The old folder keeps being searched for the recordings left in it.
        locations_.addLeftoverFolder(old);
        notice_.set(Notice{"Перенесено: " + filesText(handled) + ", не удалось: " + std::to_string(failed) +
                               "." + " Например: " + report.failures.front().reason + "." + " " +
                               "Остальное лежит в " + display(old) +
                               " — Velnor продолжит следить за этой папкой.",
                           true});
        return;
    }
    locations_.removeLeftoverFolder(old);
    // Three outcomes: kept in place with nothing to move, kept in place with only unfinished
    // recordings moved, and a full move. Three unfinished recordings give "Необработанные (3
    // файла) перенесены в …".
    std::string text;
    if (keptInPlace && handled == 0)
        text = "Записи остались в " + display(old) + ". Новые — в " + recordingsDirectoryDisplay() + ".";
    else if (keptInPlace)
        text = "Готовые записи остались в " + display(old) + ". Необработанные (" + filesText(handled) +
               ") перенесены в " + recordingsDirectoryDisplay() + ".";
    else
        text = "Записи перенесены в " + recordingsDirectoryDisplay() + ": " + filesText(handled) + ".";
    notice_.set(Notice{std::move(text), false});
}

TaskHandle<void> StorageController::revealRecordingsFolder() {
    assertOnMain();
    // Holds copies of the layout and the opener and no pointer to the controller, so the task can
    // finish after the controller is gone.
    auto reveal = [locations = locations_, open = openFolder_, &queue = env_.checkQueue]() -> Task<void> {
        FileSystem& files = locations.fileSystem();
        const fs::path candidates[] = {locations.recordingsDirectory(),
                                       locations.defaultRecordingsDirectory()};
        for (const fs::path& folder : candidates) {
            // An unreachable folder is skipped before the look below: a stat on a hung volume
            // would block the serial check queue and every later check with it. A folder that
            // cannot be on another volume avoids the wait.
            if (locations.mayBeOnAnotherVolume(folder)) {
                const bool reachable =
                    co_await locations.isReachable(folder, StorageLocations::reachabilityTimeout);
                if (!reachable)
                    continue;
            }
            // A failing stat, as for a missing folder, counts as no directory, so the loop goes on
            // to the next candidate instead of ending the task with an error.
            auto look = onQueue(queue, [&files, &folder] {
                try {
                    return files.stat(folder).isDirectory();
                } catch (const std::exception&) {
                    return false;
                }
            });
            if (co_await look) {
                open(folder);
                co_return;
            }
        }
        // Reached only when neither candidate answered as a directory.
        const fs::path fallback = locations.defaultRecordingsDirectory();
        auto create = onQueue(queue, [&files, &fallback] {
            try {
                files.createDirectory(fallback);
            } catch (const std::exception&) {
                // Opening is tried all the same; the file manager says what is wrong.
            }
            // The value itself means nothing; onQueue passes the result of the work to resolve, so
            // the work has to return something.
            return true;
        });
        // Awaited so that the attempt to create the folder is over before the file manager is
        // asked to show it.
        co_await create;
        open(fallback);
    };
    return spawn(env_.main, std::move(reveal));
}

std::string StorageController::filesText(std::int64_t count) {
    // The word follows the size of the number while the text keeps its sign. The test for 11 to 14
    // comes first: 111 leaves 11 and gives "файлов" although it ends in 1, while 21 passes on and
    // gives "файл", and 22 gives "файла".
    const std::int64_t n = count < 0 ? -count : count;
    const char* word = "файлов";
    if (n % 100 >= 11 && n % 100 <= 14)
        word = "файлов";
    else if (n % 10 == 1)
        word = "файл";
    else if (n % 10 >= 2 && n % 10 <= 4)
        word = "файла";
    return std::to_string(count) + " " + word;
}

// The layout, the workspace and the queue are references held across suspensions, so they must
// outlive the task; the path is taken by value for that reason.
Task<void> RecordingsFinder::reveal(fs::path file, const StorageLocations& locations, Workspace& workspace,
                                    Executor& fileQueue) {
    Task<fs::path> search = locations.locateRecordingFile(file);
    // Spawned on the file queue so the search through the folders blocks that queue and not the
    // caller, who resumes with the result.
    const TaskHandle<fs::path> searching = spawn(fileQueue, std::move(search));
    const fs::path located = co_await searching.value();
    FileSystem& files = locations.fileSystem();
    // Both looks happen in one job. If /rec/a/x.wav is missing but /rec/a exists, the answer is
    // false with /rec/a; if that is missing too, it is false with the recordings folder. With
    // true, the second value is the file itself and goes unused.
    auto look = onQueue(fileQueue, [&files, &located, &locations] {
        if (files.exists(located))
            return std::pair{true, located};
        return std::pair{false, files.exists(located.parent_path()) ? located.parent_path()
                                                                    : locations.recordingsDirectory()};
    });
    const auto [exists, folder] = co_await look;
    if (exists)
        workspace.revealInFileManager(located);
    else
        StorageController::workspaceOpener(workspace)(folder);
}

} // namespace velnor
