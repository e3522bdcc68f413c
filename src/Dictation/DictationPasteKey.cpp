/*
 * Finds the key for the paste chord by trying key codes against the current keyboard layout. The
 * layout is read on the main thread; other callers post the lookup there and wait for a limited
 * time. The last answer is cached under a lock.
 */
#include "Dictation/DictationPasteKey.hpp"

#include "Platform/SessionKeys.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"

#include <condition_variable>
#include <memory>

namespace velnor {
namespace {

// The answer of the main thread; it may come after the waiter gave up.
struct PasteKeyBox {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::uint16_t> value;
};

void logFallback(std::string_view reason) {
    VelLog::warn(VelLog::Category::system, "dictationPasteKeyFallback", {{"reason", std::string(reason)}});
}

} // namespace

DictationPasteKey::DictationPasteKey(KeyboardLayout& layout, Executor& main, Duration mainWait)
    : layout_(layout)
    , main_(main)
    , mainWait_(mainWait) {}

std::optional<std::uint16_t>
DictationPasteKey::keyCode(const std::function<std::optional<std::u16string>(std::uint16_t)>& translate) {
    for (std::uint16_t key = 0; key <= lastKeyCode; ++key)
        if (const auto text = translate(key); text && *text == u"v")
            return key;
    return std::nullopt;
}

std::uint16_t DictationPasteKey::current() {
    // Posting and waiting here would block the very thread that has to run the task.
    if (main_.isCurrent())
        return resolveOnMain();
    // Shared by waiter and task, so a late answer still has a live box to write to.
    auto box = std::make_shared<PasteKeyBox>();
    main_.post([this, box] {
        // Resolved before locking: a timed-out waiter needs the mutex to return.
        const auto key = resolveOnMain();
        std::lock_guard lock(box->mutex);
        box->value = key;
        box->ready.notify_all();
    });
    std::unique_lock lock(box->mutex);
    if (box->ready.wait_for(lock, mainWait_, [&] { return box->value.has_value(); }))
        return *box->value;
    logFallback("mainBusy");
    return fallback;
}

std::uint16_t DictationPasteKey::resolveOnMain() {
    const auto layout = layout_.current();
    if (!layout)
        return fallback;
    {
        std::lock_guard lock(cacheLock_);
        if (!layout->id.empty() && cache_ && cache_->first == layout->id)
            return cache_->second;
    }
    if (!layout->commandCharacter)
        return fallback;
    auto key = keyCode(layout->commandCharacter);
    if (!key)
        logFallback("noVInLayout");
    // The fallback is cached too, so a layout without "v" is not scanned again until another
    // layout replaces the single entry.
    const std::uint16_t answer = key.value_or(fallback);
    if (!layout->id.empty()) {
        std::lock_guard lock(cacheLock_);
        cache_ = {layout->id, answer};
    }
    return answer;
}

} // namespace velnor
