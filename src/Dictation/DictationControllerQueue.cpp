// The recognition side of dictation: closed clips are recognised one at a time, oldest first, under a
// watchdog; their texts go to the focused field and the history.

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Dictation/DictationController.hpp"
#include "Dictation/DictationTextCleaner.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Notifications/NotificationPosting.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Error.hpp"
#include "Support/Text.hpp"
#include "Transcription/TranscriptionProvider.hpp"

#include <fmt/format.h>
#include <system_error>

namespace velnor {

namespace {

// Recognises closed clips one at a time and passes each text to the focused field or the history.
// enqueue adds a clip to pendingClips_; processQueue takes the oldest, gives it a ticket, arms the
// watchdog and spawns transcribeAndInsert, whose end calls finishClip with that ticket and so
// starts the next. The ticket in clipGate_ settles the race between a result and the watchdog: the
// first to clear it wins. Clips thrown away by Esc are noted in discardedClips_ and dropped when
// they or their text turn up. The queue's fields belong to the main queue; the gate and
// onTheirWay_ have locks because other queues reach them.
std::string twoDecimals(double value) {
    return fmt::format("{:.2f}", value);
}

// Counts user-perceived characters, not bytes: "да" gives 2, though it takes 4 bytes in UTF-8.
std::string characters(const std::string& text) {
    return std::to_string(text::graphemeCount(text));
}

std::string errorTypeName(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        return typed.typeName();
    } catch (...) {
        return "Error";
    }
}

// The first scalar of the text's last user-perceived character is a line break.
bool endsWithNewline(const std::string& text) {
    if (text.empty())
        return false;
    const auto clusters = text::graphemeClusters(text);
    if (clusters.empty())
        return false;
    std::size_t offset = 0;
    // CR LF forms one cluster, so decoding from its start gives 0x0D, inside the range below:
    // "a\r\n" counts as ending in a newline, while "a\n " does not, its last cluster being the
    // space.
    const char32_t first = text::decodeUtf8(clusters.back(), offset);
    return (first >= 0x0A && first <= 0x0D) || first == 0x85 || first == 0x2028 || first == 0x2029;
}

} // namespace

// Frames divided by the sample rate: 24000 frames at 16000 Hz give 1.5 seconds. A file that cannot
// be read gives 0 instead of throwing, so a bad clip cannot break enqueue or the recognition at
// this point.
double DictationController::clipDuration(const std::filesystem::path& url) {
    try {
        const auto reader = openAudioFile(url);
        const double rate = reader->processingFormat().sampleRate;
        return rate > 0 ? static_cast<double>(reader->length()) / rate : 0;
    } catch (...) {
        return 0;
    }
}

// --- The queue ---

void DictationController::enqueue(std::filesystem::path url, bool chainNewline,
                                  std::optional<DictationFocusSnapshot> target) {
    {
        std::lock_guard lock(onTheirWay_->lock);
        onTheirWay_->clips.erase(url);
    }
    if (discardedClips_.erase(url)) {
        // Thrown away by Esc while on its way.
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        // Needed for a dropped clip too: it may have been the last one on its way, and
        // processQueue is where discardedClips_ is cleared and the drained callback is run.
        processQueue();
        return;
    }
    // The depth includes this clip, which is pushed further down, but not the one being
    // recognised: with two waiting it logs 3.
    VelLog::info(VelLog::Category::system, "dictationClipCaptured",
                 {{"clipSec", twoDecimals(clipDuration(url))},
                  {"cold", coldClips_.contains(url) ? "1" : "0"},
                  {"queueDepth", std::to_string(pendingClips_.size() + 1)}});
    if (chainNewline)
        chainedClips_.insert(url);
    if (target)
        clipTargets_[url] = *target;
    pendingClips_.push_back(std::move(url));
    if (isTranscribing_)
        log_.log("dictation clip queued behind active recognition (depth %{public}ld)",
                 static_cast<long>(pendingClips_.size()));
    processQueue();
}

void DictationController::processQueue() {
    if (!isTranscribing_ && !pendingClips_.empty()) {
        isTranscribing_ = true;
        std::filesystem::path url = pendingClips_.front();
        pendingClips_.erase(pendingClips_.begin());
        const Uuid ticket = Uuid::random();
        // A new ticket for each clip lets late callbacks of an older clip be told from the one now
        // running.
        currentClipTicket_ = ticket;
        // Comes before the watchdog and the task, because expire, finish and attach all fail on a
        // ticket the gate does not hold.
        clipGate_->begin(ticket);
        armQueueWatchdog(ticket, url);
        // Holds the controller only between its awaits: a graph torn down meanwhile skips the rest.
        auto task = spawn(deps_.mainQueue, [weak = weak_from_this(), url, ticket]() -> Task<void> {
            try {
                co_await transcribeAndInsert(weak, url, ticket);
            } catch (const CancellationError&) {
                // The main queue went away under the delivery.
            }
            if (auto self = weak.lock())
                self->finishClip(ticket);
        });
        currentClipTask_ = task;
        clipGate_->attach(task, ticket);
        return;
    }
    if (isTranscribing_ || !pendingClips_.empty())
        return;
    // A clip discarded on its way still has to be dropped when it arrives.
    if (clipsOnTheirWay_.value() == 0)
        discardedClips_.clear();
    // A handler must accept repeated calls: a discarded clip arriving at an idle queue runs it
    // again, and other clips may still be on their way.
    if (onClipQueueDrained)
        onClipQueueDrained();
}

void DictationController::armQueueWatchdog(Uuid ticket, std::filesystem::path clip) {
    queueWatchdog_.cancel();
    // The gate itself, not the controller: the utility queue must never hold the last reference.
    queueWatchdog_ = deps_.utilityQueue.postAfter(clipWatchdog, [gate = clipGate_, weak = weak_from_this(),
                                                                 &main = deps_.mainQueue, log = log_, ticket,
                                                                 clip = std::move(clip)] {
        // Claimed on the utility queue, so a busy main queue cannot delay the verdict. The
        // controller's own fields are mended later, in queueWatchdogFired.
        auto expired = gate->expire(ticket);
        // Cancelling the timer cannot stop a job that is already running, so a result may have
        // taken the ticket first. There is then nothing to release.
        if (!expired.claimed)
            return;
        log.error("dictation clip stuck for %{public}fs — releasing the queue", toSeconds(clipWatchdog));
        VelLog::warn(VelLog::Category::system, "dictationClipTimedOut",
                     {{"clip", clip.filename().string()}, {"afterSec", "120"}});
        if (expired.task)
            expired.task->cancel();
        main.post([weak, ticket, clip] {
            if (auto self = weak.lock())
                self->queueWatchdogFired(ticket, clip);
        });
    });
}

// Frees the queue after a timeout. The gate has already given up the ticket, so finishClip returns
// early for this clip and leaves the fields to this method. isTranscribing_ must be false before
// processQueue is called, or no further clip would start.
void DictationController::queueWatchdogFired(Uuid ticket, const std::filesystem::path& clip) {
    if (currentClipTicket_ != ticket)
        return;
    currentClipTask_.reset();
    currentClipTicket_.reset();
    currentClip_.reset();
    queueWatchdog_ = {};
    isTranscribing_ = false;
    deps_.sounds.play(DictationSound::basso);
    // The clip file stays: the banner's action shows it.
    deps_.notifications.notifyDictationRecognitionFailed(clip);
    // currentClip_ is already reset, so liveClips no longer lists the timed-out clip.
    pruneKeptClipsSoon();
    processQueue();
}

// Takes the ticket before the coroutine ends and notes that in claimedTicket_. Without the note
// finishClip would find the gate empty, take the clip for one the watchdog had released, and leave
// the queue busy for good.
bool DictationController::claimTicket(Uuid ticket) {
    if (!clipGate_->finish(ticket))
        return false;
    claimedTicket_ = ticket;
    queueWatchdog_.cancel();
    queueWatchdog_ = {};
    return true;
}

// Accepts a ticket claimed earlier or one still in the gate. Say clip A times out and B begins:
// A's late end matches neither claimedTicket_ nor the gate, so it returns and B goes on
// undisturbed.
void DictationController::finishClip(Uuid ticket) {
    if (claimedTicket_ == ticket)
        claimedTicket_.reset();
    else if (!clipGate_->finish(ticket))
        return; // the watchdog released this clip; a newer one may hold the queue
    currentClipTicket_.reset();
    currentClipTask_.reset();
    currentClip_.reset();
    queueWatchdog_.cancel();
    queueWatchdog_ = {};
    isTranscribing_ = false;
    processQueue();
}

Task<void> DictationController::transcribeAndInsert(std::weak_ptr<DictationController> weak,
                                                    std::filesystem::path url, Uuid ticket) {
    CurrentClip clip;
    std::function<Task<std::string>(std::filesystem::path)> recognizer;
    TranscriptionProvider* transcriber = nullptr;
    std::optional<std::string> language;
    double clipSec = 0;
    MonotonicTime startedAt;
    {
        // This block drops the strong reference before the first await, so what recognition needs
        // is copied out here. The transcriber stays a raw pointer and must outlive the
        // recognition.
        auto self = weak.lock();
        if (!self)
            co_return;
        clip.url = url;
        if (const auto found = self->clipTargets_.find(url); found != self->clipTargets_.end()) {
            clip.target = found->second;
            self->clipTargets_.erase(found);
        }
        clip.chained = self->chainedClips_.erase(url) > 0;
        clip.cold = self->coldClips_.erase(url) > 0;
        // The clip's facts have now moved from the per-file collections into currentClip_, which
        // is why clipTarget, isChainedClip and isColdClip look there first.
        self->currentClip_ = clip;
        clipSec = clipDuration(url);
        language = std::string(SettingsManager::transcriptionLanguage);
        startedAt = self->deps_.mainQueue.clock().monotonicNow();
        // When set, it replaces the provider and also the text cleaning done in recognize.
        recognizer = self->recognizeForTesting;
        transcriber = self->deps_.transcriber;
    }

    std::string text;
    std::exception_ptr error;
    try {
        // Not a conditional expression: GCC 12 evaluates both of its co_await branches.
        if (recognizer)
            text = co_await recognizer(url);
        else
            text = co_await recognize(transcriber, url, language);
    } catch (...) {
        // Only stored here: success and failure both need the controller locked again and the
        // ticket claimed before anything else happens.
        error = std::current_exception();
    }

    auto self = weak.lock();
    if (!self)
        co_return;
    const auto seconds =
        static_cast<long>(toSeconds(self->deps_.mainQueue.clock().monotonicNow() - startedAt));
    // Claimed before anything reaches the user: the watchdog then finds nothing to release.
    const bool claimed = self->claimTicket(ticket);
    if (error) {
        self->recognitionFailed(url, error, claimed, seconds);
        co_return;
    }
    // A late text keeps its file: the failure banner already points at it.
    if (claimed) {
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
    }
    // Esc was pressed during recognition. The text is neither typed nor remembered, and only its
    // length is logged.
    if (self->discardedClips_.erase(url)) {
        VelLog::info(VelLog::Category::system, "dictationDiscardedResultDropped",
                     {{"chars", characters(text)}});
        co_return;
    }
    VelLog::info(VelLog::Category::system, "dictationRecognized",
                 {{"chars", characters(text)},
                  {"seconds", std::to_string(seconds)},
                  {"clipSec", twoDecimals(clipSec)},
                  {"cold", clip.cold ? "1" : "0"}});
    // An unclaimed ticket means the watchdog has already released this clip and shown its banner,
    // so the text is passed on as late.
    auto delivery = self->textRecognized(text, clip.target, clip.chained, clipSec, clip.cold, !claimed);
    if (!delivery || !self->deliverText)
        co_return;
    auto deliver = self->deliverText;
    // The callback was copied so that the controller can be let go during the delivery. The next
    // clip starts only after this coroutine ends, which keeps texts in the order they were spoken.
    self.reset();
    const DeliveryResult result = co_await deliver(*delivery);
    if (auto owner = weak.lock())
        owner->textDelivered(text, clip.target, result);
}

void DictationController::recognitionFailed(const std::filesystem::path& url, const std::exception_ptr& error,
                                            bool claimed, long seconds) {
    // Without the claim, the watchdog has already sounded and shown the banner for this clip. The
    // cancellation it causes must not be reported as a second failure.
    if (!claimed || isCancellation(error)) {
        VelLog::info(VelLog::Category::system, "dictationCancelledAfterTimeout");
        return;
    }
    // Esc deletes the files it throws away.
    if (discardedClips_.erase(url))
        return;
    log_.error("dictation transcribe failed after %{public}lds: %s — clip kept at %{public}s", seconds,
               localizedDescription(error), url.filename().string());
    VelLog::error(VelLog::Category::system, "dictationTranscribeFailed",
                  {{"error", errorTypeName(error)}, {"seconds", std::to_string(seconds)}});
    deps_.diagnostics.error(ClientErrorCode::recognitionFailed, ClientDiagnostics::describe(error),
                            {{"source", "dictation"}, {"engine", "gigaam"}});
    // currentClip_ still names this clip until finishClip runs, so liveClips lists it and the
    // prune spares the file the banner points at.
    pruneKeptClipsSoon();
    deps_.sounds.play(DictationSound::basso);
    onMain(
        [url](DictationController& self) { self.deps_.notifications.notifyDictationRecognitionFailed(url); });
}

Task<std::string> DictationController::recognize(TranscriptionProvider* transcriber,
                                                 std::filesystem::path url,
                                                 std::optional<std::string> language) {
    // Ends up in recognitionFailed like any other error, so the clip is kept and the user is told.
    if (!transcriber)
        throw Error("Распознавание недоступно", "Dictation", 1);
    const auto segments = co_await transcriber->transcribe(std::move(url), std::move(language));
    std::string joined;
    for (const auto& segment : segments) {
        // Comparing addresses finds the first segment without a counter. This needs the loop to
        // take segments by reference, since a copy would have another address. Segments "a" and
        // "b" give "a b"; no segments give an empty string.
        if (&segment != &segments.front())
            joined += ' ';
        joined += segment.text;
    }
    co_return DictationTextCleaner::clean(joined);
}

// --- Recognised text ---

std::optional<DictationController::Delivery>
DictationController::textRecognized(const std::string& text,
                                    const std::optional<DictationFocusSnapshot>& target, bool chained,
                                    double clipSec, bool wasCold, bool late) {
    const bool empty = text.empty();
    // Called ahead of the early returns, so empty and late results are counted too.
    noteRecognitionResult(empty, clipSec, wasCold);
    if (empty) {
        deps_.sounds.play(DictationSound::tink);
        return std::nullopt;
    }
    // With no known target the text goes to the history; only a target known to be a secure field
    // keeps it out.
    if (late) {
        // Never typed: the user has moved on. A password field's text is not even kept.
        if (!target || !target->isSecureField())
            remember(text);
        VelLog::warn(VelLog::Category::system, "dictationLateResultKept", {{"chars", characters(text)}});
        return std::nullopt;
    }
    // lastInsert_ holds what textDelivered stored for an earlier clip. A clip's delivery ends
    // before the next clip starts, so the value is up to date here.
    const bool followUp =
        DictationFollowUp::applies(chained, lastInsert_, target, deps_.mainQueue.clock().monotonicNow());
    return Delivery{.text = text,
                    .followUp = followUp,
                    .expected = target,
                    .keepOnClipboard = deps_.settings.dictationKeepsClipboard().get()};
}

void DictationController::textDelivered(const std::string& text,
                                        const std::optional<DictationFocusSnapshot>& target,
                                        const DeliveryResult& result) {
    using Kind = DeliveryResult::Kind;
    switch (result.kind) {
    case Kind::inserted:
        // Only this case updates lastInsert_, and only with a pid; otherwise the older insert
        // stays the one that the next clip is compared with.
        remember(text);
        if (result.pid)
            lastInsert_ = DictationLastInsert{.pid = *result.pid,
                                              .at = deps_.mainQueue.clock().monotonicNow(),
                                              .elementKey = target ? target->elementKey : std::nullopt,
                                              .endedWithNewline = endsWithNewline(text)};
        deps_.sounds.play(DictationSound::glass);
        return;
    // The text is not remembered here, so a password does not reach the history.
    case Kind::passwordField:
        deps_.sounds.play(DictationSound::basso);
        deps_.notifications.notifyDictationNotice(DictationNotice::passwordField,
                                                  deps_.mainQueue.clock().now());
        return;
    case Kind::focusMoved:
        remember(text);
        deps_.notifications.notifyDictationInClipboard();
        deps_.sounds.play(DictationSound::glass);
        return;
    }
}

void DictationController::noteRecognitionResult(bool empty, double clipSec, bool cold) {
    deps_.diagnostics.count(ClientCounter::dictations, 1);
    if (!empty) {
        emptyStreak_ = 0;
        lastEmptyAt_.reset();
        return;
    }
    deps_.diagnostics.count(ClientCounter::emptyRecognitions, 1);
    // A short empty clip neither lengthens nor breaks the streak, as the count and lastEmptyAt_
    // are both left alone.
    if (clipSec < emptyStreakMinimumClip)
        return;
    const MonotonicTime now = deps_.mainQueue.clock().monotonicNow();
    // Two empty clips close together bring the count to 2. A third after a pause longer than
    // emptyStreakGap sets it back to 0 and then counts as 1.
    if (lastEmptyAt_ && now - *lastEmptyAt_ > emptyStreakGap)
        emptyStreak_ = 0;
    lastEmptyAt_ = now;
    if (++emptyStreak_ < emptyStreakWarning)
        return;
    // Starting again from zero means the next warning needs a whole new streak, not just one more
    // empty clip.
    emptyStreak_ = 0;
    deps_.notifications.notifyDictationNotice(DictationNotice::noSpeech, deps_.mainQueue.clock().now());
    deps_.diagnostics.error(
        ClientErrorCode::emptyRecognitionStreak,
        std::to_string(emptyStreakWarning) + " empty recognitions in a row",
        {{"lastClipSec", twoDecimals(clipSec)}, {"lastCold", cold ? "1" : "0"}, {"engine", "gigaam"}});
}

void DictationController::remember(const std::string& text) {
    if (!deps_.settings.dictationKeepsHistory().get())
        return;
    std::vector<std::string> texts = history_.get();
    // Newest first, so the cut below drops the oldest. With a limit of 3, adding d to c, b, a
    // leaves d, c, b. Repeated texts are kept.
    texts.insert(texts.begin(), text);
    if (texts.size() > historyLimit)
        texts.resize(historyLimit);
    history_.set(std::move(texts));
}

// --- Clip write failures, Esc, the prune ---

void DictationController::clipWriteFailed() {
    deps_.controlQueue.post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->toggle_->unlatch();
        // What was written so far is still recognised.
        self->finishClip();
        VelLog::error(VelLog::Category::system, "dictationClipWriteFailedStopped");
        self->signalFailure(nullptr);
        self->onMain([](DictationController& owner) {
            owner.deps_.notifications.notifyDictationNotice(DictationNotice::clipWriteFailed,
                                                            owner.deps_.mainQueue.clock().now());
        });
    });
}

// The recording argument is the clip Esc has just closed itself. It never reaches enqueue, so an
// entry for it in discardedClips_ would wait for an arrival that does not come.
void DictationController::discardClips(const std::set<std::filesystem::path>& clips,
                                       const std::optional<std::filesystem::path>& recording) {
    if (clips.empty())
        return;
    std::erase_if(pendingClips_, [&](const std::filesystem::path& url) { return clips.contains(url); });
    // Some of these clips were only waiting or are already finished, so their entries in
    // discardedClips_ match nothing later. processQueue clears them once the queue is empty and no
    // clip is on its way.
    for (const auto& url : clips) {
        clipTargets_.erase(url);
        chainedClips_.erase(url);
        coldClips_.erase(url);
        // On their way or being recognised: dropped when they arrive or when their text does.
        if (url != recording)
            discardedClips_.insert(url);
    }
    // If losing its file makes a running recognition fail, recognitionFailed finds the url in
    // discardedClips_ and stays silent.
    deps_.utilityQueue.post([clips] {
        for (const auto& url : clips) {
            std::error_code ignored;
            std::filesystem::remove(url, ignored);
        }
    });
}

// Leaves out clips between the hold and the queue; pruneKeptClipsSoon adds those from onTheirWay_.
std::set<std::filesystem::path> DictationController::liveClips() const {
    std::set<std::filesystem::path> live(pendingClips_.begin(), pendingClips_.end());
    if (currentClip_)
        live.insert(currentClip_->url);
    if (auto recording = hold_.current())
        live.insert(std::move(*recording));
    return live;
}

void DictationController::pruneKeptClipsSoon() {
    // The queue's clips as they are now; the recording one and those on their way when the prune runs.
    DictationClipFiles::pruneKeptClipsSoon(
        deps_.utilityQueue, deps_.runningTests,
        [folder = deps_.clipFolder] { return folder.clipsDirectory(); },
        [queued = liveClips(), way = onTheirWay_]() {
            std::set<std::filesystem::path> live = queued;
            {
                // Read when the prune runs, because a clip closed after the request would be
                // missing from the earlier snapshot and could lose its file. The lock is shared
                // with finishClip and enqueue, which change the set from other queues.
                std::lock_guard lock(way->lock);
                live.insert(way->clips.begin(), way->clips.end());
            }
            return live;
        });
}

// --- What tests look at ---

std::vector<std::filesystem::path> DictationController::queuedClips() const {
    std::vector<std::filesystem::path> clips;
    if (currentClip_)
        clips.push_back(currentClip_->url);
    clips.insert(clips.end(), pendingClips_.begin(), pendingClips_.end());
    return clips;
}

// An empty result can mean that the clip is unknown or that no focus was captured for it.
std::optional<DictationFocusSnapshot>
DictationController::clipTarget(const std::filesystem::path& url) const {
    if (currentClip_ && currentClip_->url == url)
        return currentClip_->target;
    const auto found = clipTargets_.find(url);
    if (found == clipTargets_.end())
        return std::nullopt;
    return found->second;
}

bool DictationController::isChainedClip(const std::filesystem::path& url) const {
    // The answer for the current clip has to come from here: its entry in chainedClips_ was erased
    // when recognition began, so the lookup below would say false.
    if (currentClip_ && currentClip_->url == url)
        return currentClip_->chained;
    return chainedClips_.contains(url);
}

bool DictationController::isColdClip(const std::filesystem::path& url) const {
    if (currentClip_ && currentClip_->url == url)
        return currentClip_->cold;
    return coldClips_.contains(url);
}

} // namespace velnor
