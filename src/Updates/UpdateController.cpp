/*
 * Keeps the app up to date: it fetches the version feed, judges it against the running version,
 * and brings an offered build to a checked, unpacked copy that waits to be installed. A check
 * stores its assessment, drops a staged copy that no longer fits it, and then either vets the kept
 * previous version, when the running one is blocked, or stages the offer in the background and
 * announces it. The phase, the assessment and the staged copy are the shared state through which
 * these steps see each other. Slow file work runs on a blocking pool, and code that goes on after
 * such a wait asks a weak token whether the controller still exists before touching its members.
 * User defaults carry what must outlast a run, such as which offer was announced, declined or
 * rejected.
 */
#include "Updates/UpdateController.hpp"

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Platform/HttpTransport.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Services/Server/UpdateFeed.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Services/Server/VersionCompare.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/Json.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Uuid.hpp"
#include "Updates/FileHasher.hpp"
#include "Updates/UpdateArchiveExtracting.hpp"
#include "Updates/UpdateBundleVersion.hpp"
#include "Updates/UpdateDownloading.hpp"
#include "Updates/UpdateFailureClass.hpp"
#include "Updates/UpdateFileSystem.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateInstallID.hpp"
#include "Updates/UpdateNotifying.hpp"
#include "Updates/UpdatePolicy.hpp"
#include "Updates/UpdateReportLimiter.hpp"
#include "Updates/UpdateURLPolicy.hpp"

#include <cassert>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace velnor {

namespace {

namespace fs = std::filesystem;
using PhaseKind = UpdateController::Phase::Kind;

constexpr const char* checkFailedText = "Не удалось проверить обновления";
constexpr const char* updateWarning =
    "Перед обновлением закройте Системные настройки (⌘Q). После обновления macOS сочтёт Velnor новой "
    "программой: разрешения «Микрофон», «Запись системного звука» и «Универсальный доступ» придётся выдать "
    "заново (в списке выключите и снова включите Velnor), иначе не запишутся голоса собеседников и не "
    "заработает диктовка.";
constexpr const char* rollbackWarning =
    "Перед откатом закройте Системные настройки (⌘Q). После отката macOS сочтёт Velnor другой программой: "
    "разрешения «Микрофон», «Запись системного звука» и «Универсальный доступ» придётся выдать заново (в "
    "списке выключите и снова включите Velnor), иначе не запишутся голоса собеседников и не заработает "
    "диктовка.";

// Written as a pair by noteOffered(). The date means something only while the version beside it
// matches, so writing one without the other would give a version a date that is not its own.
const std::string offeredVersionKey = "updates.offeredVersion";
const std::string offeredAtKey = "updates.offeredAt";
// Also a pair: the version last announced and when. The date is read only to decide whether a
// mandatory offer may be announced again.
const std::string notifiedVersionKey = "updates.notifiedVersion";
const std::string notifiedAtKey = "updates.notifiedAt";
const std::string blockedNotifiedKey = "updates.blockedNotifiedVersion";
// Holds a whole offerKey(), not just a version, so a changed hash or address makes the offer a new
// one.
const std::string rejectedOfferKey = "updates.rejectedOffer";
const std::string autoCheckKey = "updates.autoCheck";

// The user-facing text of an error.
std::string describeError(const std::exception_ptr& error) {
    return userDescription(error, "Неизвестная ошибка");
}

// The name of the error's type, for log contexts.
std::string errorTypeName(const std::exception_ptr& error) {
    return error ? errorInfo(error).typeName : "unknown";
}

// The case and payload of an error, for the failure record.
std::string errorValueText(const std::exception_ptr& error) {
    // Handlers are tried from the top, so the most specific type stands first. A null pointer
    // skips the throw and, like a thrown value that is no std::exception, ends at "unknown".
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const UpdateInstallError& e) {
        // A kind named K with the text t is written as UpdateInstallError.K("t"); without a text
        // the brackets are left out.
        std::string text = std::string("UpdateInstallError.") + UpdateInstallError::kindName(e.kind());
        if (e.text())
            text += "(\"" + *e.text() + "\")";
        return text;
    } catch (const Error& e) {
        return e.typeName() + "(" + e.domain() + " " + std::to_string(e.code()) + ")";
    } catch (const std::exception& e) {
        return std::string("std::exception(") + e.what() + ")";
    } catch (...) {
    }
    return "unknown";
}

// An exception_ptr can be looked into only by rethrowing it. A null pointer and errors of other
// types both give none, which callers take as a sign to wrap the error in a type of their own.
std::optional<UpdateInstallError> installError(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const UpdateInstallError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// Contexts are built here, outside the coroutines: GCC 12 miscompiles braced lists in a coroutine frame.
VelLog::Context versionContext(const AppVersionInfo& version) {
    return {{"version", version.headerValue()}};
}

VelLog::Context versionErrorContext(const AppVersionInfo& version, const std::string& error) {
    return {{"version", version.headerValue()}, {"error", error}};
}

void logVersion(VelLog::Level level, std::string_view event, const AppVersionInfo& version) {
    VelLog::event(VelLog::Category::system, level, event, versionContext(version));
}

// Used for clean-up after a step whose result or error is already settled. A throw from here would
// replace that outcome, so it is swallowed.
void removeQuietly(UpdateFileSystem& files, const fs::path& path) {
    try {
        files.removeItem(path);
    } catch (...) {
    }
}

// The error_code overload keeps a missing or unreadable file from throwing. The size is only for
// the log, so failing to get it must not fail the staging.
std::optional<std::int64_t> fileSize(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// Takes the pointer by value so that the coroutine frame itself keeps the feed alive while the
// request is suspended.
Task<UpdateFeed> fetchOnce(std::shared_ptr<UpdateFeedFetching> feed) {
    co_return co_await feed->fetchVersionFeed("mac");
}

// Has the return type of a fetch only so that it can race one. It yields no feed: it ends by
// throwing, either timedOut or whatever the sleep throws.
Task<UpdateFeed> timeOutAfter(Duration timeout) {
    co_await sleepFor(timeout);
    throw UrlError(UrlErrorCode::timedOut);
}

// One version can be staged as an update or as a roll-back, and the two are checked differently,
// so the direction is part of the key. A header value H gives "H|false" for an update and "H|true"
// for a roll-back.
std::string stagingKey(const AppVersionInfo& target, bool isRollback) {
    return target.headerValue() + "|" + (isRollback ? "true" : "false");
}

// The shared key of rollbackVerdicts_ and rollbackRefusals_. Readers and writers must both build
// it here, or a refusal would not be found again.
std::string localKey(const AppVersionInfo& version) {
    return UpdateController::rollbackKey(RollbackOption::local(version));
}

} // namespace

// --- Declined versions ---

void UpdateDeclinedStore::decline(const AppVersionInfo& version) {
    // There is a single slot, so declining a version forgets the one declined before it.
    defaults_.set(std::string(key), version.headerValue());
}

// An exact match declines that very version and build. Otherwise a stored text with a bracket
// names one build and covers no other, while a text without one covers each build of an equal
// version. Stored "1.4" thus declines 1.4 with build 12, but stored "1.4 (11)" does not.
bool UpdateDeclinedStore::isDeclined(const AppVersionInfo& version) const {
    const auto stored = defaults_.object(std::string(key));
    const std::string* text = stored ? stored->getIf<std::string>() : nullptr;
    if (!text)
        return false;
    if (*text == version.headerValue())
        return true;
    if (text->find('(') != std::string::npos)
        return false;
    return VersionCompare::compare(*text, version.version) == 0;
}

// --- Construction, timers ---

struct UpdateController::Repeating {
    // The next shot only; arm() replaces it each time the timer goes off.
    TimerHandle pending;
    // Backs up the cancel: a callback that gets to run after invalidate() sees this flag and
    // neither fires nor arms again.
    bool stopped = false;

    // The returned pointer is the owner. The queued callback holds only a weak one, so dropping
    // the result ends the repetition even without invalidate().
    static std::shared_ptr<Repeating> schedule(Executor& main, Duration interval,
                                               std::function<void()> fire) {
        auto timer = std::make_shared<Repeating>();
        arm(main, timer, interval, std::move(fire));
        return timer;
    }
    static void arm(Executor& main, const std::shared_ptr<Repeating>& timer, Duration interval,
                    std::function<void()> fire) {
        // With a strong pointer here the queued callback would keep the timer alive, and
        // repeating, after its owner had let go.
        std::weak_ptr<Repeating> weak = timer;
        timer->pending = main.postAfter(interval, [&main, weak, interval, fire = std::move(fire)] {
            // This strong copy also keeps the timer alive through fire(), should fire() make the
            // owner drop it.
            auto timer = weak.lock();
            if (!timer || timer->stopped)
                return;
            // Armed before firing, so that an invalidate() called from within fire() finds the
            // next shot and cancels it. It also means the interval runs from the start of one
            // firing to the next, not from its end.
            arm(main, timer, interval, fire);
            fire();
        });
    }
    void invalidate() {
        stopped = true;
        pending.cancel();
    }
};

namespace {
// Fills in defaults for the optional dependencies. It runs in the constructor's initialiser list
// because swapper_ and stagingFolder_ take a reference to the file system, so deps_ has to be
// initialised before both.
UpdateController::Dependencies completed(UpdateController::Dependencies deps) {
    // The queue and the defaults have no fallback. They must be given, and the health store below
    // already dereferences the defaults.
    assert(deps.mainQueue && deps.defaults && "the update controller needs its main queue and defaults");
    if (!deps.fileSystem)
        deps.fileSystem = std::make_shared<LocalUpdateFileSystem>();
    if (!deps.health)
        deps.health = std::make_shared<UpdateHealthSignalStore>(*deps.defaults);
    // A function rather than a stored flag, so that switching diagnostics on or off counts from
    // the next question.
    if (!deps.diagnosticsAllowed)
        deps.diagnosticsAllowed = [] { return ClientDiagnostics::shared().isEnabled(); };
    // The result tells whether the report was passed on. On false reportUpdateFailure() leaves its
    // limiter untouched, and the same failure can be reported later.
    if (!deps.reportError)
        deps.reportError = [](ClientErrorCode code, const std::string& message,
                              const UpdateController::ReportContext& context) {
            ClientDiagnostics& diagnostics = ClientDiagnostics::shared();
            if (!diagnostics.isEnabled())
                return false;
            diagnostics.error(code, message, context);
            return true;
        };
    return deps;
}
} // namespace

UpdateController::UpdateController(Dependencies dependencies)
    : deps_(completed(std::move(dependencies)))
    , swapper_(*deps_.fileSystem, deps_.paths)
    , stagingFolder_(*deps_.fileSystem, deps_.paths) {
    // Automatic checks are on unless a boolean was stored; a missing value and one of another type
    // both count as on.
    const auto stored = defaults().object(autoCheckKey);
    const bool* flag = stored ? stored->getIf<bool>() : nullptr;
    autoCheckEnabled_.set(flag ? *flag : true);
}

// Stops the timers only. Coroutines still suspended are not cancelled here; they learn of the end
// from the weak token when they resume.
UpdateController::~UpdateController() {
    stop();
}

// The timers are left as they are. The repeating check reads the flag each time it fires, so a
// change takes effect at the next shot.
void UpdateController::setAutoCheckEnabled(bool enabled) {
    autoCheckEnabled_.set(enabled);
    defaults().set(autoCheckKey, enabled);
}

namespace {
// The controller can be destroyed between the timer's shot and this coroutine's run, hence the
// token instead of a pointer. With automatic checks off the shot does nothing, but the timer goes
// on.
Task<void> hourlyCheck(LifetimeToken<UpdateController>::Weak weak) {
    UpdateController* self = weak.get();
    if (!self || !self->autoCheckEnabled().get())
        co_return;
    co_await self->check();
}

// A cancelled sleep is treated like one that ran out: the check follows at once if the controller
// still exists.
Task<void> firstCheck(LifetimeToken<UpdateController>::Weak weak) {
    try {
        co_await sleepFor(UpdateController::firstCheckDelay);
    } catch (const CancellationError&) {
    }
    if (UpdateController* self = weak.get())
        co_await self->check();
}
} // namespace

// Leftovers are swept before anything can be staged in this run. A second call replaces the timers
// instead of adding to them, since the old ones are invalidated first.
void UpdateController::start() {
    sweepStagingLeftovers();
    presentJustInstalledBanner();
    const Weak weak = self_.weak();
    Executor& mainQueue = main();
    if (timer_)
        timer_->invalidate();
    // The queue is captured by reference and must therefore outlive the timer. The shot only
    // spawns a coroutine, so the timer callback does not wait for the network.
    timer_ = Repeating::schedule(mainQueue, checkInterval,
                                 [&mainQueue, weak] { spawn(mainQueue, hourlyCheck(weak)); });
    if (quietWindowTimer_)
        quietWindowTimer_->invalidate();
    quietWindowTimer_ = Repeating::schedule(mainQueue, quietWindowInterval, [weak] {
        if (UpdateController* self = weak.get())
            self->evaluateQuietWindow();
    });
    if (autoCheckEnabled_.get())
        spawn(mainQueue, firstCheck(weak));
}

// May be called repeatedly, as the second call finds both pointers empty. A check or download
// already under way goes on.
void UpdateController::stop() {
    if (timer_)
        timer_->invalidate();
    timer_.reset();
    if (quietWindowTimer_)
        quietWindowTimer_->invalidate();
    quietWindowTimer_.reset();
}

// --- Status ---

std::string UpdateController::statusLine() const {
    // A blocked running version is tested before the status, so the advice to roll back wins even
    // when an update is on offer.
    const auto current = assessment_.get();
    if (!current)
        return lastCheckedAt_.get() ? "Статус обновлений неизвестен" : "Обновления ещё не проверялись";
    if (current->currentBlocked)
        return "Эта версия отозвана — рекомендуем откатить";
    const UpdateStatus& status = current->status;
    if (const auto* available = status.as<UpdateStatus::Available>())
        return (available->offer.mandatory ? "Важное обновление: доступна версия " : "Доступна версия ") +
               available->offer.version.version;
    if (const auto* manual = status.as<UpdateStatus::ManualOnly>())
        return "Доступна версия " + manual->version.version +
               (manual->reason == UpdateStatus::ManualReason::noHash ? " — установить автоматически нельзя"
                                                                     : " — обновление выдаёт администратор");
    if (status.is<UpdateStatus::Unknown>())
        return "Статус обновлений неизвестен";
    // A status of NotInRollout or Paused ends here too and is shown as up to date. Only describe()
    // keeps them apart, for the log.
    return "Установлена последняя версия";
}

// The log's counterpart of statusLine(): it separates the statuses that the user sees as one, and
// adds the full header value.
std::string UpdateController::describe(const UpdateStatus& status) {
    if (const auto* available = status.as<UpdateStatus::Available>())
        return "available " + available->offer.version.headerValue() +
               (available->offer.mandatory ? " mandatory" : "");
    if (const auto* out = status.as<UpdateStatus::NotInRollout>())
        return "notInRollout " + out->version.headerValue();
    if (const auto* paused = status.as<UpdateStatus::Paused>())
        return "paused " + paused->version.headerValue();
    if (const auto* manual = status.as<UpdateStatus::ManualOnly>())
        return "manualOnly " + manual->version.headerValue() + " " +
               (manual->reason == UpdateStatus::ManualReason::noHash ? "noHash" : "noDownload");
    if (status.is<UpdateStatus::Unknown>())
        return "unknown";
    return "upToDate";
}

// The last assessment decides. Before the first one, the kept previous version is offered if there
// is one. A local copy that failed its signature check is then hidden until verifyKeptPrevious()
// succeeds for it; a remote option has no such record and passes unchanged.
RollbackOption UpdateController::rollbackOption() const {
    RollbackOption option = RollbackOption::none();
    if (const auto current = assessment_.get())
        option = current->rollback;
    else if (const auto kept = swapper_.keptPrevious())
        option = RollbackOption::local(*kept);
    if (const auto* local = option.as<RollbackOption::Local>())
        if (rollbackRefusals_.get().contains(localKey(local->version)))
            return RollbackOption::none();
    return option;
}

bool UpdateController::rollbackRecommended() const {
    const auto current = assessment_.get();
    return current && current->currentBlocked && !rollbackOption().is<RollbackOption::None>();
}

// With an update staged, its own signing verdict gives the answer. With nothing staged, or only a
// roll-back, the verdict is not known yet and the way the running copy is signed stands in for it.
std::optional<std::string> UpdateController::permissionsWarning() const {
    if (const auto staged = staged_.get(); staged && !staged->isRollback)
        return staged->resetsPermissions ? std::optional<std::string>(updateWarning) : std::nullopt;
    return deps_.runningIsAdHoc() ? std::optional<std::string>(updateWarning) : std::nullopt;
}

// Warns only on a verdict already reached. For a local copy that is the one verifyKeptPrevious()
// stored; for a remote one it is that of a staged roll-back to the same version. Until then the
// answer is none, which does not mean that the permissions will be kept.
std::optional<std::string> UpdateController::rollbackPermissionsWarning() const {
    const RollbackOption option = rollbackOption();
    if (const auto* local = option.as<RollbackOption::Local>()) {
        const auto verdicts = rollbackVerdicts_.get();
        const auto found = verdicts.find(localKey(local->version));
        if (found != verdicts.end() && found->second == UpdateSigningVerdict::resetsPermissions)
            return rollbackWarning;
        return std::nullopt;
    }
    if (const auto* remote = option.as<RollbackOption::Remote>()) {
        const auto staged = staged_.get();
        if (staged && staged->isRollback && staged->target == remote->version && staged->resetsPermissions)
            return rollbackWarning;
    }
    return std::nullopt;
}

// Makes the user act twice. The first call for a key shows the warning and returns false, and a
// repeat returns true. Since only the last key is remembered, calls with A, A, B, A give false,
// true, false, false.
bool UpdateController::confirmRollbackWarning(const std::string& key) {
    if (confirmedRollbackKey_ == key)
        return true;
    confirmedRollbackKey_ = key;
    message_.set(std::string(rollbackWarning));
    return false;
}

// Starts from the kept copy and not from rollbackOption(), which hides a refused copy and so could
// not lead to the reason for the refusal.
std::optional<std::string> UpdateController::rollbackRefusal() const {
    const auto kept = swapper_.keptPrevious();
    if (!kept)
        return std::nullopt;
    const auto refusals = rollbackRefusals_.get();
    const auto found = refusals.find(localKey(*kept));
    return found == refusals.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Checks the signature of the kept previous bundle and remembers the outcome for rollbackOption()
// and the warnings. A failure is both recorded and rethrown, so a caller may ignore the exception
// and still find the refusal.
Task<UpdateSigningVerdict> UpdateController::verifyKeptPrevious(AppVersionInfo version) {
    const std::string key = localKey(version);
    const Weak weak = self_.weak();
    std::exception_ptr error;
    UpdateSigningVerdict verdict = UpdateSigningVerdict::keepsPermissions;
    try {
        verdict = co_await reverify(deps_.paths.previousBundle());
    } catch (...) {
        error = std::current_exception();
    }
    // The controller's maps are gone at this point, so the outcome cannot be stored and the wait
    // ends as cancelled.
    if (!weak.get())
        throw CancellationError();
    // Read after the wait, not before it, so that entries written in the meantime are not
    // overwritten by an old copy.
    auto verdicts = rollbackVerdicts_.get();
    auto refusals = rollbackRefusals_.get();
    if (error) {
        verdicts.erase(key);
        refusals[key] = describeError(error);
        rollbackVerdicts_.set(std::move(verdicts));
        rollbackRefusals_.set(std::move(refusals));
        VelLog::warn(VelLog::Category::system, "updateRollbackTargetRefused",
                     versionErrorContext(version, errorTypeName(error)));
        std::rethrow_exception(error);
    }
    // Afterwards the key is in one map only, as in the failure branch above. An old refusal left
    // behind would keep hiding a copy that now passes.
    verdicts[key] = verdict;
    refusals.erase(key);
    rollbackVerdicts_.set(std::move(verdicts));
    rollbackRefusals_.set(std::move(refusals));
    co_return verdict;
}

// --- Checks ---

UpdateAssessment UpdateController::assess(const UpdateFeed& feed) {
    // Asked anew for each feed, so a changed server address counts from the next check. No address
    // leaves serverURL empty.
    const auto server = deps_.serverURL();
    const std::optional<Url> serverURL = server ? Url::parse(*server) : std::nullopt;
    return UpdatePolicy::assess(feed, deps_.current, UpdateInstallID::value(defaults()), serverURL,
                                swapper_.keptPrevious(), deps_.pinsToServer);
}

// The time moves only together with a new assessment, so a failed check does not count as the last
// one.
void UpdateController::adopt(UpdateAssessment assessment) {
    assessment_.set(std::move(assessment));
    lastCheckedAt_.set(now());
}

namespace {
void logCheckFailed(const SystemLog& logger, const std::exception_ptr& error) {
    logger.error("update check failed: %{public}s", describeError(error));
    VelLog::warn(VelLog::Category::system, "updateCheckFailed", {{"error", errorTypeName(error)}});
}

void logCheck(const UpdateAssessment& assessment) {
    VelLog::info(VelLog::Category::system, "updateCheck",
                 {{"status", UpdateController::describe(assessment.status)},
                  {"blocked", assessment.currentBlocked ? "true" : "false"}});
}
} // namespace

// Runs one check at a time. A check, download or installation in progress turns the call into a
// no-op, while an idle or failed phase lets it through. The phase is set before the first wait, so
// a second call arriving during the fetch returns at once.
Task<void> UpdateController::check() {
    const PhaseKind kind = phase_.get().kind;
    if (kind == PhaseKind::checking || kind == PhaseKind::downloading || kind == PhaseKind::installing)
        co_return;
    phase_.set(Phase::checking());
    const Weak weak = self_.weak();
    std::optional<UpdateFeed> feed;
    std::exception_ptr error;
    try {
        feed = co_await deps_.feed->fetchVersionFeed("mac");
    } catch (...) {
        error = std::current_exception();
    }
    if (!weak.get())
        co_return;
    // A failed fetch leaves the earlier assessment, its time and any staged copy as they were;
    // only the message tells of it.
    if (error) {
        phase_.set(Phase::idle());
        message_.set(std::string(checkFailedText));
        logCheckFailed(logger_, error);
        co_return;
    }
    UpdateAssessment assessment = assess(*feed);
    // Must come before the announcements and the staging below, which read the assessment back
    // from the member.
    adopt(assessment);
    message_.set(std::nullopt);
    const std::optional<UpdateOffer> offer = assessment.status.offer();
    // While the running version is blocked the way out is a roll-back, so the offer's first-seen
    // date is not started.
    if (offer && !assessment.currentBlocked)
        noteOffered(*offer);
    logCheck(assessment);
    // Dropped before anything is announced, so that a copy the feed no longer stands behind does
    // not stay ready to install.
    if (const auto staged = staged_.get(); staged && isStale(*staged, assessment))
        discardStaged();

    // For a blocked version nothing is staged. The kept copy is checked before the announcement,
    // because the notice names the roll-back target and the permissions warning, and both depend
    // on this check's outcome.
    if (assessment.currentBlocked) {
        if (const auto* local = assessment.rollback.as<RollbackOption::Local>()) {
            const AppVersionInfo target = local->version;
            try {
                // The error can be ignored here: the refusal is already recorded, and
                // rollbackOption() then offers no target.
                co_await verifyKeptPrevious(target);
            } catch (...) {
            }
            if (!weak.get())
                co_return;
        }
        phase_.set(Phase::idle());
        announceBlocked();
        co_return;
    }
    // Has to be idle before the last call, as prepareOfferInBackground() returns at once in any
    // other phase.
    phase_.set(Phase::idle());
    if (!offer)
        co_return;
    // A staged copy is not fetched again, only announced, and announceAvailable() limits the
    // repeats. A staged roll-back also holds its place, so the offer is not prepared over it.
    const auto staged = staged_.get();
    if (staged) {
        if (staged->target == offer->version && !staged->isRollback)
            announceAvailable(*offer);
        co_return;
    }
    co_await prepareOfferInBackground();
}

// Bounds a fetch in time by racing it against a task that can only throw. It uses no controller
// state, so the feed comes in as an argument.
Task<UpdateFeed> UpdateController::fetch(std::shared_ptr<UpdateFeedFetching> feed, Duration timeout) {
    std::vector<Task<UpdateFeed>> racers;
    racers.push_back(fetchOnce(std::move(feed)));
    racers.push_back(timeOutAfter(timeout));
    co_return co_await firstOf(std::move(racers));
}

// The version and the hash must both match what the feed now names: a staged 1.5 with hash A is
// stale once the feed offers 1.5 with hash B. A copy without a hash is judged by version alone. A
// staged roll-back fits only a remote option, so it turns stale when the option becomes local.
bool UpdateController::isStale(const StagedUpdate& staged, const UpdateAssessment& assessment) {
    if (staged.isRollback) {
        const auto* remote = assessment.rollback.as<RollbackOption::Remote>();
        return !(remote && remote->version == staged.target &&
                 (!staged.sha256 || *staged.sha256 == remote->sha256));
    }
    const auto offer = assessment.status.offer();
    return !(offer && offer->version == staged.target && (!staged.sha256 || *staged.sha256 == offer->sha256));
}

// Keeps the time a version was first seen: seeing it again returns early and does not move the
// date. Only the latest version is kept, so offers of A, then B, then A date A from its second
// appearance.
void UpdateController::noteOffered(const UpdateOffer& offer) {
    const std::string header = offer.version.headerValue();
    const auto stored = defaults().object(offeredVersionKey);
    const std::string* text = stored ? stored->getIf<std::string>() : nullptr;
    if (text && *text == header)
        return;
    defaults().set(offeredVersionKey, header);
    defaults().set(offeredAtKey, now());
}

// None unless the stored pair belongs to this very version and build, as the date would otherwise
// describe another offer.
std::optional<Date> UpdateController::firstOfferedAt(const AppVersionInfo& version) const {
    const auto stored = defaults().object(offeredVersionKey);
    const std::string* text = stored ? stored->getIf<std::string>() : nullptr;
    if (!text || *text != version.headerValue())
        return std::nullopt;
    return defaults().dateForKey(offeredAtKey);
}

// A decline loses its force while the current assessment holds a mandatory offer.
bool UpdateController::isHeldBackByDecline(const AppVersionInfo& version) const {
    if (!UpdateDeclinedStore(defaults()).isDeclined(version))
        return false;
    const auto current = assessment_.get();
    const auto offer = current ? current->status.offer() : std::nullopt;
    return !(offer && offer->mandatory);
}

// There is one slot: an action put off while busy replaces the one already waiting, so the user
// later gets the latest notice and not a queue of them.
void UpdateController::deferOrRun(std::function<void()> action) {
    if (isBusy())
        deferredNotification_ = std::move(action);
    else
        action();
}

// Announces a version once; only a mandatory offer is repeated, and then no sooner than
// mandatoryRenotifyInterval after the last notice. A declined version stays silent unless it is
// mandatory.
void UpdateController::announceAvailable(const UpdateOffer& offer) {
    if (UpdateDeclinedStore(defaults()).isDeclined(offer.version) && !offer.mandatory)
        return;
    const std::string header = offer.version.headerValue();
    const auto stored = defaults().object(notifiedVersionKey);
    const std::string* notified = stored ? stored->getIf<std::string>() : nullptr;
    if (notified && *notified == header) {
        if (!offer.mandatory)
            return;
        const auto at = defaults().dateForKey(notifiedAtKey);
        if (!at || toSeconds(now() - *at) < mandatoryRenotifyInterval)
            return;
    }
    const Weak weak = self_.weak();
    // Everything is captured by value or weakly, since the action may run long after this call.
    // The marks are written inside it, so a notice that was replaced while waiting does not count
    // as shown.
    deferOrRun([weak, offer, header] {
        UpdateController* self = weak.get();
        if (!self)
            return;
        if (self->notifier)
            self->notifier->updateAvailable(offer);
        self->defaults().set(notifiedVersionKey, header);
        self->defaults().set(notifiedAtKey, self->now());
    });
}

// Told once for each blocked running version. The mark holds the current version, so moving to
// another version that is blocked as well brings a new notice.
void UpdateController::announceBlocked() {
    const std::string header = deps_.current.headerValue();
    const auto stored = defaults().object(blockedNotifiedKey);
    const std::string* notified = stored ? stored->getIf<std::string>() : nullptr;
    if (notified && *notified == header)
        return;
    const Weak weak = self_.weak();
    deferOrRun([weak, header] {
        UpdateController* self = weak.get();
        if (!self)
            return;
        if (self->notifier) {
            // Looked up when the notice is shown, not when it is queued, so a check finished in
            // between is taken into account.
            const auto target = self->rollbackOption().version();
            self->notifier->currentVersionBlocked(self->deps_.current.version,
                                                  target ? std::optional<std::string>(target->version)
                                                         : std::nullopt,
                                                  self->rollbackPermissionsWarning().has_value());
        }
        self->defaults().set(blockedNotifiedKey, header);
    });
}

// --- Staging ---

namespace {

// Runs `work` once on `pool` and resumes the caller with its value or error; not cancellable.
template <class F> Task<std::invoke_result_t<F&>> runBlockingOn(Executor& pool, F work) {
    using Result = std::invoke_result_t<F&>;
    // The references point to this coroutine's parameters. They stay valid because the frame
    // remains suspended until the promise is settled.
    auto start = [&pool, &work](Promise<Result> promise) {
        // The work is moved into the pool's closure, so from here on it belongs to the pool and
        // not to the waiting frame.
        pool.post([promise, work = std::move(work)]() mutable {
            try {
                promise.resolve(work());
            } catch (...) {
                // An exception must not escape on the pool's thread; it travels through the
                // promise and is thrown again at the waiting caller.
                promise.reject(std::current_exception());
            }
        });
    };
    co_return co_await Promise<Result>::await(std::move(start));
}

// The blocking steps, each made outside the coroutines so no capturing lambda lives in a coroutine frame.
Task<bool> verifyDigest(Executor& pool, fs::path archive, std::string sha256) {
    // The true carries no meaning. The verifier reports failure by throwing, and runBlockingOn()
    // needs a value to resolve its promise with.
    return runBlockingOn(pool, [archive = std::move(archive), sha256 = std::move(sha256)] {
        FileHasher::verify(archive, sha256);
        return true;
    });
}

// The closure shares ownership of the extractor, so it survives on the pool even if the controller
// goes away during the unpacking.
Task<fs::path> extract(Executor& pool, std::shared_ptr<UpdateArchiveExtracting> extractor, fs::path archive,
                       fs::path into) {
    return runBlockingOn(pool, [extractor = std::move(extractor), archive = std::move(archive),
                                into = std::move(into)] { return extractor->extractApp(archive, into); });
}

Task<bool> verifyVersion(Executor& pool, fs::path bundle, AppVersionInfo target, AppVersionInfo current,
                         bool isRollback) {
    return runBlockingOn(pool, [bundle = std::move(bundle), target = std::move(target),
                                current = std::move(current), isRollback] {
        UpdateBundleVersion::verify(bundle, target, current, isRollback);
        return true;
    });
}

// Two kinds of outcome: a throw refuses the bundle, while the returned verdict only says what an
// accepted one does to the permissions.
Task<UpdateSigningVerdict> checkSignature(Executor& pool, std::shared_ptr<UpdateSigningChecking> signature,
                                          fs::path bundle, std::string bundleID) {
    return runBlockingOn(pool,
                         [signature = std::move(signature), bundle = std::move(bundle),
                          bundleID = std::move(bundleID)] { return signature->check(bundle, bundleID); });
}

} // namespace

// An injected queue wins; otherwise the blocking steps share the process-wide queue at utility
// priority.
Executor& UpdateController::blockingPool() const {
    return deps_.blockingQueue ? *deps_.blockingQueue : ConcurrentQueue::global(Priority::utility);
}

// Names one exact file. If a rejected version is published again with a new hash or address, the
// key differs and the offer gets another try.
std::string UpdateController::offerKey(const UpdateOffer& offer) {
    return offer.version.headerValue() + "|" + offer.sha256 + "|" + offer.url.toString();
}

// Holds only the token, so it can be spawned and start late without keeping the controller alive
// or using it after its end.
Task<void> UpdateController::prepareLater(Weak weak) {
    if (UpdateController* self = weak.get())
        co_await self->prepareOfferInBackground();
}

// Stages the current offer without being asked. It starts only with automatic checks on, an idle
// phase, nothing staged, a running version that is not blocked and an offer neither declined nor
// already rejected; a mandatory offer overrides the decline.
Task<void> UpdateController::prepareOfferInBackground() {
    if (!autoCheckEnabled_.get() || !phase_.get().is(PhaseKind::idle) || staged_.get())
        co_return;
    const auto current = assessment_.get();
    if (!current || current->currentBlocked)
        co_return;
    const auto offer = current->status.offer();
    if (!offer)
        co_return;
    if (UpdateDeclinedStore(defaults()).isDeclined(offer->version) && !offer->mandatory)
        co_return;
    const std::string key = offerKey(*offer);
    if (defaults().stringForKey(rejectedOfferKey) == key)
        co_return;
    // Too busy to start now: the flag records that the preparation is still owed, and it is
    // cleared as soon as one really begins.
    if (isBusy()) {
        preparePending_ = true;
        co_return;
    }
    preparePending_ = false;
    const Weak weak = self_.weak();
    std::exception_ptr error;
    try {
        co_await stage(offer->version, offer->url, offer->sha256, false);
    } catch (...) {
        error = std::current_exception();
    }
    if (!weak.get())
        co_return;
    if (!error) {
        // A success clears the single rejection slot, whichever offer it named.
        defaults().remove(rejectedOfferKey);
        announceAvailable(*offer);
        co_return;
    }
    if (notifier)
        notifier->withdrawUpdateBanner("verificationFailed");
    message_.set(describeError(error));
    // Only a failed verification bars this offer from later background tries. After other
    // failures, such as a broken download, the next check may try again.
    if (UpdateFailureClass::isVerificationFailure(error))
        defaults().set(rejectedOfferKey, key);
    reportUpdateFailure(error, offer->version);
}

// Lets one staging run at a time. A caller with the same key joins the running task and shares its
// result or error. One with another key waits for it to end, ignores how it ended, and then starts
// its own.
Task<UpdateController::StagedUpdate> UpdateController::stage(AppVersionInfo target, Url url,
                                                             std::string sha256, bool isRollback) {
    const std::string key = stagingKey(target, isRollback);
    const Weak weak = self_.weak();
    // A loop and not a single test, because another waiting caller may have resumed first and
    // started a new task.
    while (stagingTask_.valid() && !stagingTask_.isDone()) {
        // A copy of the handle, since the member can be replaced or cleared while this caller
        // waits.
        TaskHandle<StagedUpdate> running = stagingTask_;
        if (stagingKey_ == key)
            co_return co_await running.value();
        try {
            co_await running.value();
        } catch (...) {
        }
        if (!weak.get())
            throw CancellationError();
    }
    TaskHandle<StagedUpdate> handle =
        spawn(main(), performStage(std::move(target), std::move(url), std::move(sha256), isRollback));
    // There is no wait between the loop's last test and this assignment, so no other coroutine on
    // the main queue can slip in a second staging.
    stagingTask_ = handle;
    stagingKey_ = key;
    std::optional<StagedUpdate> result;
    std::exception_ptr error;
    try {
        result = co_await handle.value();
    } catch (...) {
        error = std::current_exception();
    }
    // Clears the slot only while it still carries this key; a waiter that resumed earlier may have
    // put its own task there.
    if (weak.get() && stagingKey_ == key) {
        stagingTask_ = {};
        stagingKey_.reset();
    }
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*result);
}

namespace {
// An unknown size is logged as 0 and the time with one decimal, so 12.34 seconds becomes "12.3".
VelLog::Context stagedContext(const AppVersionInfo& target, std::optional<std::int64_t> bytes,
                              double seconds) {
    return {{"version", target.headerValue()},
            {"bytes", std::to_string(bytes.value_or(0))},
            {"seconds", fmt::format("{:.1f}", seconds)}};
}

// The download's error as staging passes it on.
std::exception_ptr downloadFailure(const std::exception_ptr& error) {
    // An error that is already an UpdateInstallError keeps its kind. Others are wrapped as
    // downloadFailed, keeping their text.
    const auto update = installError(error);
    VelLog::warn(VelLog::Category::system, "updateDownloadFailed", {{"error", describeError(error)}});
    if (update)
        return error;
    return std::make_exception_ptr(UpdateInstallError::downloadFailed(describeError(error)));
}
} // namespace

// Produces the staged copy: a saved one if it still holds good, otherwise download, hash,
// unpacking, version and signature in that order. Each step relies on the one before, and staged_
// is set only after the last. Step errors are first stored, so the controller's existence can be
// tested before they are logged through it.
Task<UpdateController::StagedUpdate> UpdateController::performStage(AppVersionInfo target, Url url,
                                                                    std::string sha256, bool isRollback) {
    phase_.set(Phase::downloading());
    const Weak weak = self_.weak();
    UpdateFileSystem& files = *deps_.fileSystem;
    std::exception_ptr error;
    std::optional<StagedUpdate> result;
    std::optional<fs::path> archive;
    std::optional<fs::path> folder;
    try {
        // Only updates are saved for reuse, so a roll-back has no saved copy to look for.
        if (!isRollback)
            result = co_await reuseSavedCopy(target, sha256);
        if (!weak.get())
            throw CancellationError();
        if (!result) {
            // Tested before the download starts, so no request goes to an address outside the
            // pinned server.
            if (deps_.pinsToServer) {
                const auto server = deps_.serverURL();
                if (!UpdateURLPolicy::isSameOrigin(url, server ? Url::parse(*server) : std::nullopt)) {
                    logVersion(VelLog::Level::error, "updateOriginRefused", target);
                    throw UpdateInstallError::downloadRefused("адрес файла не принадлежит вашему серверу");
                }
            }
            const Date startedAt = now();
            std::exception_ptr downloadError;
            try {
                archive = co_await deps_.downloader->download(url);
            } catch (...) {
                downloadError = downloadFailure(std::current_exception());
            }
            if (downloadError)
                std::rethrow_exception(downloadError);
            if (!weak.get())
                throw CancellationError();
            const auto bytes = fileSize(*archive);

            std::exception_ptr stepError;
            try {
                // The archive is hashed before the extractor opens it, so only bytes that match
                // the expected hash get unpacked.
                co_await verifyDigest(blockingPool(), *archive, sha256);
            } catch (...) {
                stepError = std::current_exception();
            }
            if (!weak.get())
                throw CancellationError();
            if (stepError) {
                logVersion(VelLog::Level::error, "updateHashRejected", target);
                std::rethrow_exception(stepError);
            }

            // The old copy stays usable until the new archive has passed its hash. The staging
            // folder must be emptied before the new subfolder is made in it, or the new one would
            // be removed too.
            discardStaged();
            // Set before the unpacking begins, so that a half-filled folder is known to the
            // clean-up below. The random name keeps attempts apart.
            folder = deps_.paths.stagingDir() / Uuid::random().toString();
            fs::path bundle;
            try {
                bundle = co_await extract(blockingPool(), deps_.extractor, *archive, *folder);
            } catch (...) {
                stepError = installError(std::current_exception())
                                ? std::current_exception()
                                : std::make_exception_ptr(UpdateInstallError::extractFailed(
                                      describeError(std::current_exception())));
            }
            if (!weak.get())
                throw CancellationError();
            if (stepError) {
                logVersion(VelLog::Level::error, "updateExtractFailed", target);
                std::rethrow_exception(stepError);
            }

            // The version is checked in every build: only the origin rule depends on the pinned server.
            try {
                co_await verifyVersion(blockingPool(), bundle, target, deps_.current, isRollback);
            } catch (...) {
                stepError = std::current_exception();
            }
            if (!weak.get())
                throw CancellationError();
            if (stepError) {
                logVersion(VelLog::Level::error, "updateVersionRejected", target);
                std::rethrow_exception(stepError);
            }

            UpdateSigningVerdict verdict = UpdateSigningVerdict::keepsPermissions;
            try {
                verdict = co_await checkSignature(blockingPool(), deps_.signature, bundle, deps_.bundleID);
            } catch (...) {
                stepError = std::current_exception();
            }
            if (!weak.get())
                throw CancellationError();
            if (stepError) {
                logVersion(VelLog::Level::error, "updateSignatureRejected", target);
                // A different signer is reported on its own channel, in addition to the rejection
                // that is passed on to the caller.
                if (const auto refused = installError(stepError);
                    refused && refused->kind() == UpdateInstallError::Kind::signerMismatch) {
                    logVersion(VelLog::Level::error, "updateSignatureMismatch", target);
                    reportSignatureMismatch(target, refused->text().value_or(refused->description()));
                }
                std::rethrow_exception(stepError);
            }

            StagedUpdate staged;
            staged.target = target;
            staged.bundle = bundle;
            staged.isRollback = isRollback;
            staged.resetsPermissions = verdict == UpdateSigningVerdict::resetsPermissions;
            staged.stagedAt = now();
            staged.sha256 = sha256;
            staged_.set(staged);
            // Lets reuseSavedCopy() take this bundle up again without a new download.
            if (!isRollback)
                stagingFolder_.save(target.version, target.build, sha256, bundle, staged.stagedAt);
            VelLog::info(VelLog::Category::system, "updateStaged",
                         stagedContext(target, bytes, toSeconds(now() - startedAt)));
            // The folder now belongs to the staged copy; emptying this keeps the clean-up from
            // deleting it.
            folder.reset();
            result = std::move(staged);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The file system is reached through the controller's dependencies, so nothing is cleaned once
    // the controller is gone. Otherwise the archive is deleted on success and failure alike, but
    // the folder only on failure.
    if (weak.get()) {
        if (error && folder)
            removeQuietly(files, *folder);
        if (archive)
            removeQuietly(files, *archive);
        // Goes back to idle only from downloading, so a phase set by someone else in the meantime
        // stays.
        if (phase_.get().is(PhaseKind::downloading))
            phase_.set(Phase::idle());
    }
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*result);
}

// Looks for a copy saved by an earlier staging with the same version, build and hash. None means
// that the caller should download, and a copy that fails its checks gives none too, so a spoilt
// one costs a download and not the update.
Task<std::optional<UpdateController::StagedUpdate>> UpdateController::reuseSavedCopy(AppVersionInfo target,
                                                                                     std::string sha256) {
    const auto record = stagingFolder_.read();
    if (!record || record->version != target.version || record->build != target.build ||
        record->sha256 != sha256)
        co_return std::nullopt;
    const auto bundle = stagingFolder_.bundleOf(*record);
    if (!bundle)
        co_return std::nullopt;
    // The record has outlived its files, so it is dropped and not met again.
    if (!deps_.fileSystem->fileExists(*bundle)) {
        stagingFolder_.forget();
        co_return std::nullopt;
    }
    const Weak weak = self_.weak();
    std::exception_ptr error;
    UpdateSigningVerdict verdict = UpdateSigningVerdict::keepsPermissions;
    try {
        // The saved hash belonged to the archive and says nothing about the unpacked files as they
        // are now, so the version and the signature are checked again.
        UpdateBundleVersion::verify(*bundle, target, deps_.current, false);
        verdict = co_await reverify(*bundle);
    } catch (...) {
        error = std::current_exception();
    }
    if (!weak.get())
        throw CancellationError();
    if (error) {
        VelLog::warn(VelLog::Category::system, "updateSavedCopyRejected",
                     versionErrorContext(target, errorTypeName(error)));
        discardStaged();
        co_return std::nullopt;
    }
    StagedUpdate staged;
    staged.target = target;
    staged.bundle = *bundle;
    staged.resetsPermissions = verdict == UpdateSigningVerdict::resetsPermissions;
    // The time of the original staging, not of this reuse, so the copy's age stays true.
    staged.stagedAt = record->stagedAt;
    staged.sha256 = sha256;
    staged_.set(staged);
    logVersion(VelLog::Level::info, "updateStagedReused", target);
    co_return staged;
}

// Hands the task straight on. It serves both the kept previous bundle and a saved copy, so the two
// meet the same signature check as a fresh download.
Task<UpdateSigningVerdict> UpdateController::reverify(fs::path bundle) {
    return checkSignature(blockingPool(), deps_.signature, std::move(bundle), deps_.bundleID);
}

// --- The staging folder ---

void UpdateController::discardStaged() {
    // Cleared before the files go, so that staged_ does not point to a deleted bundle in between.
    staged_.set(std::nullopt);
    stagingFolder_.removeAll();
}

void UpdateController::removeStagingFolder(const fs::path& bundle) {
    stagingFolder_.removeFolderOf(bundle);
}

void UpdateController::sweepStagingLeftovers() {
    stagingFolder_.sweep();
}

// --- Failures ---

void UpdateController::fail(const std::exception_ptr& error, const std::optional<AppVersionInfo>& target) {
    // Unlike a failed background preparation, this leaves the phase at failed. Background staging
    // needs an idle phase, so it stays off until something such as a new check resets it.
    const std::string description = describeError(error);
    phase_.set(Phase::failed(description));
    message_.set(description);
    logger_.error("update failed: %{public}s", description);
    VelLog::error(VelLog::Category::system, "updateFailed", {{"error", errorValueText(error)}});
    reportUpdateFailure(error, target);
}

bool UpdateController::diagnosticsAllowed() const {
    return deps_.diagnosticsAllowed && deps_.diagnosticsAllowed();
}

// Reports an update failure at most as often as the limiter allows for its kind and version. With
// no target given, the version is written as "?".
void UpdateController::reportUpdateFailure(const std::exception_ptr& error,
                                           const std::optional<AppVersionInfo>& target) {
    if (!UpdateFailureClass::isReportable(error))
        return;
    // Asked first, and the key kept only once the report is queued, so a failure met while reports are
    // off is reported when they are back on.
    if (!diagnosticsAllowed())
        return;
    const std::string version = target ? target->headerValue() : "?";
    const std::string kind = UpdateFailureClass::kind(error);
    // Kind and version together, so a failed download of a version does not silence a later
    // signature failure of the same one.
    const std::string key = "failure|" + kind + "|" + version;
    UpdateReportLimiter limiter(defaults());
    if (!limiter.mayReport(key, now(), std::nullopt))
        return;
    const ReportContext context{
        {"stage", kind}, {"version", version}, {"currentVersion", deps_.current.headerValue()}};
    if (deps_.reportError(ClientErrorCode::updateFailed, ClientDiagnostics::describe(error), context))
        limiter.record(key, now());
}

namespace {
// Spawned with nobody waiting for it, so a failed sending ends here. The arguments are taken by
// value because the caller returns before the sending is done.
Task<void> sendMismatch(std::shared_ptr<DiagnosticsSending> sender, std::string detail,
                        std::optional<std::string> context) {
    try {
        co_await sender->sendDiagnostics("update_signature_mismatch", "updateSignatureMismatch",
                                         std::move(detail), std::move(context), std::nullopt, std::nullopt);
    } catch (...) {
    }
}
} // namespace

// Separate from the general failure report: it has its own key and its own time window, so neither
// report uses up the other's allowance.
void UpdateController::reportSignatureMismatch(const AppVersionInfo& target, const std::string& detail) {
    if (!diagnosticsAllowed())
        return;
    const std::string key = "mismatch|" + target.headerValue();
    if (!UpdateReportLimiter(defaults()).shouldReport(key, now(), mismatchReportWindow))
        return;
    if (!deps_.diagnosticsSender)
        return;
    Json context = Json::object();
    context["currentVersion"] = deps_.current.headerValue();
    context["targetVersion"] = target.headerValue();
    // Not waited for, so staging can pass its error on without the network's delay.
    spawn(main(), sendMismatch(deps_.diagnosticsSender, detail, json::encodeJson(context)));
}

} // namespace velnor
