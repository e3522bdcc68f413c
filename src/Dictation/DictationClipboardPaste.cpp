/*
 * Puts dictated text on the clipboard, sends the paste chord and arranges for the user's earlier
 * clipboard to come back. The promised route publishes through a clipboard lease; when that route
 * is switched off or publishing fails, the eager route takes a snapshot, overwrites the clipboard
 * and restores it later. Both pasting routes keep one order: text first, a short pause, then the
 * key events. The change count read after the eager write later shows whether anyone else has
 * written since.
 */
#include "Dictation/DictationClipboardPaste.hpp"

#include "Dictation/DictationClipboardLease.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/SessionKeys.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"

#include <memory>

namespace velnor {
namespace {

const SystemLog& insertLog() {
    static const SystemLog log{"com.velnor.app", "DictationInsert"};
    return log;
}

void logRestoreSkipped() {
    insertLog().log("clipboard changed since our write — skipping restore, user's fresh copy wins");
    VelLog::info(VelLog::Category::system, "dictationClipboardRestoreSkipped",
                 {{"reason", "changeCountMismatch"}});
}

// The user's clipboard, put back once the eagerly written text has been pasted.
struct EagerRestore : std::enable_shared_from_this<EagerRestore> {
    EagerRestore(ClipboardSnapshot snapshot, int expectedChangeCount, double giveUpAt, Pasteboard& pasteboard,
                 Executor& queue)
        : snapshot(std::move(snapshot))
        , expectedChangeCount(expectedChangeCount)
        , giveUpAt(giveUpAt)
        , pasteboard(pasteboard)
        , queue(queue) {}

    // Runs first 0.9 s after the paste chord, then again at each poll. It ends with another write
    // to the clipboard, a read of the text or the ceiling; where reads cannot be seen, the first
    // run restores at once.
    void check() {
        // Tested again on every poll, so a copy the user makes between two polls is not
        // overwritten.
        if (pasteboard.changeCount() != expectedChangeCount) {
            logRestoreSkipped();
            return;
        }
        // Where reads can be seen, an application that has not read the text yet may still paste:
        // restoring now would paste the user's earlier clipboard in its place.
        const auto reads = pasteboard.readsOfOwnData();
        if (reads && *reads == 0 && now() < giveUpAt) {
            // The queued task owns this object, which keeps the snapshot alive between polls. The
            // pasteboard and the queue are plain references and must outlive it.
            queue.postAfter(seconds(DictationClipboardLease::automaticPollInterval),
                            [self = shared_from_this()] { self->check(); });
            return;
        }
        restoreClipboard(snapshot, pasteboard);
    }

    double now() const { return toSeconds(queue.clock().monotonicNow().time_since_epoch()); }

    const ClipboardSnapshot snapshot;
    const int expectedChangeCount;
    const double giveUpAt;
    Pasteboard& pasteboard;
    Executor& queue;
};

// Puts the user's clipboard back `delay` after the text was written, unless someone wrote to it since;
// where reads of the text can be seen and none came yet, once it was read, or at the paste's ceiling.
void scheduleClipboardRestore(ClipboardSnapshot snapshot, int expectedChangeCount, double delay,
                              Pasteboard& pasteboard, Executor& queue) {
    // Delay and ceiling both count from this call, which comes after the key events. The monotonic
    // clock keeps a change of the system time from moving the deadline.
    const double writtenAt = toSeconds(queue.clock().monotonicNow().time_since_epoch());
    auto restore = std::make_shared<EagerRestore>(std::move(snapshot), expectedChangeCount,
                                                  writtenAt + DictationClipboardLease::automaticCeiling,
                                                  pasteboard, queue);
    queue.postAfter(seconds(delay), [restore] { restore->check(); });
}

} // namespace

DictationClipboardPaste::DictationClipboardPaste(Dependencies deps)
    : deps_(std::move(deps)) {}

bool DictationClipboardPaste::usesPromisedClipboard() const {
    const auto value = deps_.defaults.object(std::string(promisedClipboardKey));
    if (!value)
        return true;
    return value->boolValue().value_or(true);
}

Task<std::string> DictationClipboardPaste::pasteViaClipboard(std::string text, bool keepOnClipboard) {
    if (!usesPromisedClipboard())
        co_return co_await pasteViaClipboardEagerly(std::move(text), keepOnClipboard);
    // Built before the co_await: GCC 12 mishandles temporaries inside it.
    DictationClipboardLease::Options options{.text = text, .preserveText = keepOnClipboard, .manual = false};
    auto lease =
        co_await DictationClipboardLease::create(std::move(options), deps_.pasteboard, deps_.leaseQueue);
    if (!lease->publish())
        co_return co_await pasteViaClipboardEagerly(std::move(text), keepOnClipboard);
    co_await sleepFor(seconds(keystrokeDelay));
    // The lease hears of the keystroke before the first key event is posted, so the mark cannot
    // come after a read that the paste causes. Settling is armed once the whole chord is out.
    lease->markKeystroke(false);
    co_await pasteViaCmdV();
    lease->armSettling();
    co_return keepOnClipboard ? "kept" : "promiseRestoreOnReceipt";
}

Task<std::string> DictationClipboardPaste::pasteViaClipboardEagerly(std::string text, bool keepOnClipboard) {
    // A lease left from an earlier paste is settled before the snapshot, which has to hold the
    // user's clipboard and not earlier dictated text.
    co_await DictationClipboardLease::settleActive();
    auto snapshot = snapshotClipboard(deps_.pasteboard);
    setClipboard(text, !keepOnClipboard, deps_.pasteboard);
    // Read right after the write and before any suspension: a different count later means a newer
    // write.
    const int changeCount = deps_.pasteboard.changeCount();
    co_await sleepFor(seconds(keystrokeDelay));
    co_await pasteViaCmdV();
    // When the text is to stay, the snapshot is simply dropped and no restore is scheduled.
    if (keepOnClipboard)
        co_return "kept";
    scheduleClipboardRestore(std::move(snapshot), changeCount, eagerRestoreDelay, deps_.pasteboard,
                             deps_.restoreQueue);
    co_return "restoreScheduled";
}

Task<void> DictationClipboardPaste::copyOnly(std::string text, bool keepOnClipboard) {
    if (text.empty())
        co_return;
    if (usesPromisedClipboard()) {
        DictationClipboardLease::Options options{
            .text = text, .preserveText = keepOnClipboard, .manual = true};
        auto lease =
            co_await DictationClipboardLease::create(std::move(options), deps_.pasteboard, deps_.leaseQueue);
        // A failed publish falls through to the plain write below, which also serves the
        // switched-off promise. That write schedules no restore.
        if (lease->publish()) {
            lease->armSettling();
            logClipboardOnly(text);
            co_return;
        }
    }
    setClipboard(text, !keepOnClipboard, deps_.pasteboard);
    logClipboardOnly(text);
}

Task<void> DictationClipboardPaste::pasteViaCmdV() {
    const std::uint16_t key = deps_.pasteKey ? deps_.pasteKey() : 9;
    const struct {
        std::uint16_t key;
        bool down;
        std::uint64_t flags;
    } events[] = {{commandKey, true, SessionKeys::commandFlag},
                  {key, true, SessionKeys::commandFlag},
                  {key, false, SessionKeys::commandFlag},
                  {commandKey, false, 0}};
    // With the pause after each of the four events, the chord takes at least 40 ms. The last event
    // carries no flags because Command is up by then.
    for (const auto& event : events) {
        deps_.keys.post(event.key, event.down, event.flags);
        co_await sleepFor(seconds(keyEventPause));
    }
}

void DictationClipboardPaste::logClipboardOnly(const std::string& text) {
    // Counts what a reader sees as characters: a letter with a combining accent is one. Only this
    // number is logged, not the text.
    const auto chars = text::graphemeCount(text);
    insertLog().log("dictation kept on clipboard only (%{public}ld chars)", static_cast<long>(chars));
    VelLog::info(VelLog::Category::system, "dictationInsert",
                 {{"method", "clipboardOnly"}, {"chars", std::to_string(chars)}});
}

} // namespace velnor
