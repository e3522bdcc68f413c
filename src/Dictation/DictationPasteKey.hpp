#pragma once

#include "Support/Clock.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velnor {

class Executor;
class KeyboardLayout;

// The virtual key that gives "v" with Command held under the current layout, so the paste chord works
// with non-Latin and rearranged layouts. The answer is kept per layout id.
class DictationPasteKey {
public:
    static constexpr std::uint16_t fallback = 9;
    static constexpr std::uint16_t lastKeyCode = 127;

    // `layout` is read on `main` only; an answer from another thread waits for it at most `mainWait`.
    DictationPasteKey(KeyboardLayout& layout, Executor& main,
                      Duration mainWait = std::chrono::milliseconds(500));

    // Any thread. The fallback, with a warning, when the main thread does not answer in time.
    std::uint16_t current();
    std::uint16_t resolveOnMain();

    // The first key code from 0 to 127 whose translation is exactly "v".
    static std::optional<std::uint16_t>
    keyCode(const std::function<std::optional<std::u16string>(std::uint16_t)>& translate);

private:
    KeyboardLayout& layout_;
    Executor& main_;
    const Duration mainWait_;
    std::mutex cacheLock_;
    std::optional<std::pair<std::string, std::uint16_t>> cache_;
};

} // namespace velnor
