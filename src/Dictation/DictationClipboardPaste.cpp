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

namespace velnor {
namespace {

const SystemLog& insertLog() {
    static const SystemLog log{"com.velnor.app", "DictationInsert"};
    return log;
}

// Puts the user's clipboard back after `delay`, unless someone wrote to it since.
void scheduleClipboardRestore(ClipboardSnapshot snapshot, int expectedChangeCount, double delay,
                              Pasteboard& pasteboard, Executor& queue) {
    queue.postAfter(seconds(delay), [snapshot = std::move(snapshot), expectedChangeCount, &pasteboard] {
        if (pasteboard.changeCount() == expectedChangeCount) {
            restoreClipboard(snapshot, pasteboard);
            return;
        }
        insertLog().log("clipboard changed since our write — skipping restore, user's fresh copy wins");
        VelLog::info(VelLog::Category::system, "dictationClipboardRestoreSkipped",
                     {{"reason", "changeCountMismatch"}});
    });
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
    lease->markKeystroke(false);
    co_await pasteViaCmdV();
    lease->armSettling();
    co_return keepOnClipboard ? "kept" : "promiseRestoreOnReceipt";
}

Task<std::string> DictationClipboardPaste::pasteViaClipboardEagerly(std::string text, bool keepOnClipboard) {
    co_await DictationClipboardLease::settleActive();
    auto snapshot = snapshotClipboard(deps_.pasteboard);
    setClipboard(text, !keepOnClipboard, deps_.pasteboard);
    const int changeCount = deps_.pasteboard.changeCount();
    co_await sleepFor(seconds(keystrokeDelay));
    co_await pasteViaCmdV();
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
    for (const auto& event : events) {
        deps_.keys.post(event.key, event.down, event.flags);
        co_await sleepFor(seconds(keyEventPause));
    }
}

void DictationClipboardPaste::logClipboardOnly(const std::string& text) {
    const auto chars = text::graphemeCount(text);
    insertLog().log("dictation kept on clipboard only (%{public}ld chars)", static_cast<long>(chars));
    VelLog::info(VelLog::Category::system, "dictationInsert",
                 {{"method", "clipboardOnly"}, {"chars", std::to_string(chars)}});
}

} // namespace velnor
