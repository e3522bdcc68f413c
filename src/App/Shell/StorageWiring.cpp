/*
 * Ties the storage controller, the orphan sweeper, the retention scheduler and the network watcher
 * to the shell through callbacks and coroutines. The static coroutines carry a weak handle and
 * read it again after each wait, because the shell may be gone by the time an alert is answered or
 * a sweep ends. configureStorage has to run before the retention busy answer takes the pipeline
 * into account. At launch control passes from the migration to the orphan sweep and from there to
 * the scheduler's start. Busy answers are worked out anew for each question from the coordinator,
 * the queues and the relocation state.
 */
#include "App/Shell/StorageWiring.hpp"

#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AlertPresenter.hpp"
#include "Platform/Menu.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Housekeeping/QueuedOwnership.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Server/NetworkWatcher.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/LegacyStorageMigration.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"
#include "Support/Text.hpp"

#include <cassert>
#include <utility>

namespace velnor {

namespace {

// Each line break (CR LF counting as one) becomes a single space.
std::string withLineBreaksAsSpaces(std::string_view text) {
    std::string out;
    // A break of one or more bytes becomes one byte and the rest is copied, so the result never
    // outgrows this reservation.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        // Moves offset past the scalar, so start to offset spans exactly its bytes and they can be
        // copied unchanged.
        const char32_t scalar = text::decodeUtf8(text, offset);
        // Tested before the general newline case, or "a\r\nb" would come out with two spaces
        // instead of "a b".
        if (scalar == U'\r' && offset < text.size() && text[offset] == '\n') {
            ++offset;
            out += ' ';
        } else if (text::isMember(scalar, text::CharacterSet::newlines)) {
            out += ' ';
        } else {
            out.append(text.substr(start, offset - start));
        }
    }
    return out;
}

constexpr std::string_view retentionRunningText = "идёт очистка старого аудио";
constexpr std::string_view relocatingText = "идёт перенос записей";
constexpr std::string_view closingText = "приложение закрывается";

// Alerts are built outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
Alert storageNoticeAlert(const StorageController::Notice& notice) {
    // The order of the buttons matters: presentStorageNotice takes answer 0 as the request to open
    // the folder.
    return {notice.isProblem ? Alert::Style::warning : Alert::Style::informational,
            "Записи Velnor",
            notice.text,
            {"Открыть папку записей", "Закрыть"}};
}

Alert retentionNoticeAlert(std::string text) {
    // Answer 0 is the settings button, which presentRetentionNotice relies on.
    return {Alert::Style::informational,
            "Срок хранения аудио",
            std::move(text),
            {"Открыть настройки", "Понятно"}};
}

} // namespace

StorageWiring::StorageWiring(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

StorageWiring::~StorageWiring() = default;

void StorageWiring::assertOnMainQueue() const {
    // Checked only in builds that keep assert; with NDEBUG a call from another queue goes on
    // unnoticed.
    assert(deps_.mainQueue.isCurrent() && "StorageWiring is used on the main queue only");
}

std::optional<std::string> StorageWiring::busyReason(const BusyState& state) {
    // Several flags may be set at once and one text is returned: recording together with
    // processingJobs gives the recording text.
    if (state.recording)
        return "идёт запись встречи";
    if (state.startingRecording)
        return "запись встречи запускается";
    if (state.stoppingRecording)
        return "запись встречи останавливается";
    if (state.processingJobs)
        return "идёт обработка записей";
    if (state.deliveringQueues)
        return "отправляются записи на сервер";
    return std::nullopt;
}

StorageWiring::ItemLook StorageWiring::noticeItem(const std::optional<Notice>& notice) {
    if (!notice)
        return {};
    std::string title = withLineBreaksAsSpaces(notice->text);
    // Counts graphemes, so a cut never splits a visible character. A title of 70 stays whole; one
    // of 71 becomes its first 70 plus "…". The warning sign is added afterwards and does not count
    // towards the limit.
    if (text::graphemeCount(title) > noticeTitleLimit)
        title = text::graphemePrefix(title, noticeTitleLimit) + "…";
    // The tool tip takes the original text, with its line breaks and uncut.
    return {true, (notice->isProblem ? "⚠ " : "") + title, notice->text};
}

StorageWiring::ItemLook StorageWiring::fallbackItem(const std::optional<std::string>& fallback) {
    if (!fallback)
        return {};
    // The title is fixed; the published string shows only in the tool tip.
    return {true, std::string(fallbackTitle), *fallback};
}

// --- Busy answers ---

std::optional<std::string> StorageWiring::pipelineBusyReason() {
    // The coordinator is made on first use, so a mere busy question can be what creates it.
    MeetingCoordinator& coordinator = deps_.coordinator();
    BusyState state;
    state.recording = coordinator.state().get().isRecording();
    state.startingRecording = coordinator.isStartingRecording();
    // Calling an empty std::function throws, so a callback that was not supplied is tested first
    // and counts as not busy.
    state.stoppingRecording = deps_.isStoppingRecording && deps_.isStoppingRecording();
    state.processingJobs = !coordinator.processingQueue().jobs().get().empty();
    state.deliveringQueues = deps_.isDrainingQueues && deps_.isDrainingQueues();
    return busyReason(state);
}

// Counterpart of retentionBusyReason: a running retention pass is a reason here and a relocation
// is one there, so each side reports the other's work as busy.
std::optional<std::string> StorageWiring::storageBusyReason() {
    if (auto pipeline = pipelineBusyReason())
        return pipeline;
    // May build the scheduler just to ask it; building does not start it.
    if (audioRetentionScheduler().isRunning())
        return std::string(retentionRunningText);
    return std::nullopt;
}

std::optional<std::string> StorageWiring::retentionBusyReason() {
    // Comes before the configured_ test, so a relocation is reported even before configureStorage
    // has run.
    if (deps_.storage.isRelocating().get() || deps_.relocationGate.isActive())
        return std::string(relocatingText);
    // The pipeline's answer counts once the storage wiring has set it up.
    return configured_ ? pipelineBusyReason() : std::nullopt;
}

// --- Storage controller ---

void StorageWiring::configureStorage() {
    assertOnMainQueue();
    deps_.storage.setSettings(&deps_.settings);
    // From here on retentionBusyReason also asks the pipeline.
    configured_ = true;
    // With the shell gone the controller hears "not busy", unlike the retention pass, which then
    // gets closingText.
    deps_.storage.setBusyReason([weak = self_.weak()]() -> std::optional<std::string> {
        StorageWiring* self = weak.get();
        return self ? self->storageBusyReason() : std::nullopt;
    });

    // Captures this directly: the observers are held in subscriptions_, a member declared after
    // deps_ and so destroyed before it. Both values are read again whichever one changed, since
    // the refresh sets both items.
    auto refresh = [this] {
        refreshStorageMenuItems(deps_.storage.notice().get(), deps_.storage.fallbackNotice().get());
    };
    subscriptions_.push_back(deps_.storage.notice().observe([refresh](const auto&) { refresh(); }));
    subscriptions_.push_back(deps_.storage.fallbackNotice().observe([refresh](const auto&) { refresh(); }));
    // Sets both items from the present values instead of waiting for a first change.
    refresh();

    subscriptions_.push_back(deps_.settings.audioRetentionNoticePending().sink([this](bool pending) {
        if (deps_.audioRetentionNoticeMenuItem)
            deps_.audioRetentionNoticeMenuItem->setHidden(!pending);
    }));
}

void StorageWiring::refreshStorageMenuItems(const std::optional<Notice>& notice,
                                            const std::optional<std::string>& fallback) {
    assertOnMainQueue();
    const auto apply = [](MenuItem* item, const ItemLook& look) {
        if (!item)
            return;
        // Texts are set before the item is unhidden, so it does not appear with an old title. A
        // hidden item keeps its last texts.
        if (look.visible) {
            item->setTitle(look.title);
            item->setToolTip(look.toolTip);
        }
        item->setHidden(!look.visible);
    };
    apply(deps_.storageNoticeMenuItem.get(), noticeItem(notice));
    apply(deps_.recordingsFallbackMenuItem.get(), fallbackItem(fallback));
}

void StorageWiring::storageNoticeClicked() {
    assertOnMainQueue();
    // Takes a copy, so the alert shows the notice as it was at the click, even if the controller
    // publishes another one meanwhile.
    auto notice = deps_.storage.notice().get();
    if (!notice)
        return;
    spawn(deps_.mainQueue, presentStorageNotice(self_.weak(), std::move(*notice)));
}

// Static, with its arguments by value: they live in the coroutine frame and stay valid if the
// object goes away during the alert.
Task<void> StorageWiring::presentStorageNotice(Weak weak, Notice notice) {
    StorageWiring* self = weak.get();
    if (!self)
        co_return;
    if (self->deps_.activate)
        self->deps_.activate();
    const std::size_t answer = co_await self->deps_.alerts.present(storageNoticeAlert(notice));
    self = weak.get();
    if (!self)
        co_return;
    // Reached with either button, but not before the alert is answered; if the shell goes first,
    // the notice stays unacknowledged.
    self->deps_.storage.acknowledgeNotice();
    if (answer == 0)
        self->deps_.storage.revealRecordingsFolder();
}

// --- Launch migration, sweep and retention ---

void StorageWiring::runLaunchMigration() {
    assertOnMainQueue();
    const bool looksUsed = LegacyStorageMigration::installLooksUsed(deps_.settings.userName().get(),
                                                                    deps_.settings.setupCompleted().get(),
                                                                    deps_.internalFolderExistedAtLaunch);
    // The migration may end after the shell is gone; then neither the sweep nor the scheduler is
    // started.
    deps_.storage.runLaunchMigration(looksUsed, [weak = self_.weak(), &main = deps_.mainQueue] {
        if (weak.get())
            spawn(main, afterLaunchMigration(weak));
    });
}

Task<void> StorageWiring::afterLaunchMigration(Weak weak) {
    // Waiting for the whole sweep means that recordings it queues already count as jobs in
    // ownershipOf when the first retention pass can begin.
    co_await sweepAtLaunch(weak);
    if (StorageWiring* self = weak.get())
        self->audioRetentionScheduler().start();
}

Task<int> StorageWiring::sweepOrphansAtLaunch() {
    return sweepAtLaunch(self_.weak());
}

Task<int> StorageWiring::sweepAtLaunch(Weak weak) {
    StorageWiring* self = weak.get();
    if (!self)
        co_return 0;
    // A recording may run by now; its tracks are being written, not orphaned.
    const std::set<std::string> active = co_await self->deps_.coordinator().activeRecordingBases();
    self = weak.get();
    if (!self)
        co_return 0;
    const int recovered = co_await self->sweepExcluding(active);
    // The count is returned even if the shell has gone by now; only the log line and the
    // notification are left out. With 0 recovered both are skipped as well.
    self = weak.get();
    if (self && recovered >= 1) {
        self->deps_.logger.notice("recovered %ld interrupted recording(s) at launch",
                                  static_cast<long>(recovered));
        self->deps_.notifications.notifyOrphanRecordingsRecovered(recovered);
    }
    co_return recovered;
}

// Not a coroutine itself: the request is filled in at the call, and the caller awaits the
// sweeper's own task.
Task<int> StorageWiring::sweepExcluding(std::set<std::string> activeBases) {
    const StorageLocations& locations = deps_.storage.locations();
    NotificationPosting& notifications = deps_.notifications;
    OrphanRecordingSweeper::Request request{
        .directory = locations.recordingsDirectory(),
        .extraDirectories = locations.extraSweepDirectories(),
        .into = deps_.coordinator().processingQueue(),
        .now = deps_.clock.now(),
        .ttl = OrphanRecordingSweeper::standardTtl,
        .pendingTranscripts = deps_.pendingTranscripts,
        .pendingAudioUploads = deps_.pendingAudioUploads,
        .deadLetters = deps_.deadLetters,
        .excludingBases = std::move(activeBases),
        .onGaveUp = OrphanRecordingSweeper::gaveUpBanner(notifications),
        .onQueueUnwritable = OrphanRecordingSweeper::queueUnwritableBanner(notifications),
    };
    return deps_.sweeper.sweep(std::move(request));
}

AudioRetentionScheduler& StorageWiring::audioRetentionScheduler() {
    // Built once and kept, so later callers get the same scheduler and the reference holds as long
    // as this object.
    if (!retentionScheduler_) {
        auto configuration = retentionConfiguration();
        retentionScheduler_ = deps_.makeRetentionScheduler
                                  ? deps_.makeRetentionScheduler(std::move(configuration))
                                  : std::make_unique<AudioRetentionScheduler>(std::move(configuration));
    }
    return *retentionScheduler_;
}

// The callbacks that need the shell look it up at each call, so changed settings take effect
// without rebuilding the scheduler.
AudioRetentionScheduler::Configuration StorageWiring::retentionConfiguration() {
    const Weak weak = self_.weak();
    AudioRetentionScheduler::Configuration configuration;
    // Nothing is deleted once the shell is gone.
    configuration.retention = [weak] {
        StorageWiring* self = weak.get();
        return self ? self->deps_.settings.audioRetention().get() : AudioRetention::forever;
    };
    configuration.mayStart = [weak](Date at) {
        StorageWiring* self = weak.get();
        if (!self)
            return false;
        const auto graceUntil = self->deps_.settings.audioRetentionGraceUntil();
        // Without a grace date a pass may start at once; with one, the exact moment of its end
        // already counts as allowed.
        return !graceUntil || at >= *graceUntil;
    };
    configuration.busyReason = [weak]() -> std::optional<std::string> {
        StorageWiring* self = weak.get();
        return self ? self->retentionBusyReason() : std::optional<std::string>(closingText);
    };
    configuration.ownership = [weak] { return ownershipOf(weak); };
    // Made once here and shared by copies of the callback. It is built from the queues and the
    // file system, not from the weak handle, so it answers without looking up the shell.
    configuration.queuedOwnership = [queued = std::make_shared<QueuedOwnership>(
                                         deps_.pendingTranscripts, deps_.pendingAudioUploads,
                                         deps_.deadLetters, deps_.storage.locations().fileSystem())] {
        return queued->current();
    };
    configuration.locations = &deps_.storage.locations();
    configuration.now = [&clock = deps_.clock] { return clock.now(); };
    // The zone is asked for once, when the scheduler is built.
    configuration.calendar = Calendar(deps_.timeZone());
    configuration.mainQueue = &deps_.mainQueue;
    configuration.background = deps_.retentionQueue;
    return configuration;
}

Task<OrphanRecordingSweeper::Ownership> StorageWiring::ownership() {
    return ownershipOf(self_.weak());
}

Task<OrphanRecordingSweeper::Ownership> StorageWiring::ownershipOf(Weak weak) {
    OrphanRecordingSweeper::Ownership owned;
    StorageWiring* self = weak.get();
    if (!self)
        co_return owned;
    // Each job is identified by the base name of its microphone file, the set dropping repeated
    // names.
    for (const auto& job : self->deps_.coordinator().processingQueue().jobs().get())
        owned.bases.insert(TranscriptPersistence::baseName(job.micURL));
    const std::set<std::string> active = co_await self->deps_.coordinator().activeRecordingBases();
    self = weak.get();
    // Gone during the wait: the job names gathered so far are dropped and an empty answer is
    // returned.
    if (!self)
        co_return OrphanRecordingSweeper::Ownership();
    owned.bases.insert(active.begin(), active.end());
    co_return owned;
}

void StorageWiring::audioRetentionNoticeClicked() {
    assertOnMainQueue();
    spawn(deps_.mainQueue, presentRetentionNotice(self_.weak()));
}

Task<void> StorageWiring::presentRetentionNotice(Weak weak) {
    StorageWiring* self = weak.get();
    if (!self)
        co_return;
    if (self->deps_.activate)
        self->deps_.activate();
    // The grace date and the zone are read before the wait, so the text keeps the values from when
    // the alert was built.
    const std::size_t answer =
        co_await self->deps_.alerts.present(retentionNoticeAlert(audioRetentionMigrationNotice(
            self->deps_.settings.audioRetentionGraceUntil(), self->deps_.timeZone())));
    self = weak.get();
    if (!self)
        co_return;
    // Stored too, so the row stays away at the next launch.
    self->deps_.settings.acknowledgeAudioRetentionNotice();
    if (answer == 0 && self->deps_.openSettings)
        self->deps_.openSettings();
}

// --- Network ---

void StorageWiring::startNetworkWatching() {
    assertOnMainQueue();
    if (!deps_.networkWatcher)
        return;
    // Called on the watcher's queue: only the hop to the main queue happens there.
    deps_.networkWatcher->start([weak = self_.weak(), &main = deps_.mainQueue] {
        // The weak handle is resolved only inside the posted closure, on the queue where this
        // object is used.
        main.post([weak] {
            StorageWiring* self = weak.get();
            // Asks for a poll with a delay of 0 seconds; without the callback a network change has
            // no effect here.
            if (self && self->deps_.requestExtraPoll)
                self->deps_.requestExtraPoll("network", 0, self->deps_.clock.now());
        });
    });
}

} // namespace velnor
