#include "Platform/Host/X11LocalKeyTranslator.hpp"

#include "Platform/Host/X11Keymap.hpp"

namespace velnor {

namespace {

// The device-independent modifier flags; the side bits lie below them.
constexpr std::uint64_t kModifierMask = 0x20000 | 0x40000 | 0x80000 | 0x100000;

} // namespace

std::optional<LocalKeyEvent> X11LocalKeyTranslator::translate(std::uint32_t keySym, bool press,
                                                              bool autorepeat, std::uint64_t stateFlags) {
    stateFlags &= kModifierMask;
    if (isX11MediaKeySym(keySym)) {
        if (!press)
            return std::nullopt;
        return LocalKeyEvent{.type = LocalKeyEventType::systemDefined,
                             .flags = stateFlags,
                             .subtype = LocalKeyEventType::mediaKeySubtype};
    }
    const std::int64_t keyCode = keyCodeForX11KeySym(keySym).value_or(-1);
    if (const auto own = modifierKeyFlags(keyCode)) {
        if (press && autorepeat)
            return std::nullopt; // a held modifier does not repeat its change
        if (press)
            modifiersDown_.insert(keyCode);
        else
            modifiersDown_.erase(keyCode);
        // The state is the one before this key changed: its own modifier comes from the keys held.
        std::uint64_t flags = stateFlags & ~(*own & kModifierMask);
        for (const auto held : modifiersDown_)
            flags |= *modifierKeyFlags(held);
        return LocalKeyEvent{.type = LocalKeyEventType::flagsChanged, .keyCode = keyCode, .flags = flags};
    }
    // A modifier let go while another window had the keyboard is no longer down.
    std::erase_if(modifiersDown_, [&](std::int64_t held) { return !(*modifierKeyFlags(held) & stateFlags); });
    std::uint64_t flags = stateFlags;
    for (const auto held : modifiersDown_)
        flags |= *modifierKeyFlags(held);
    return LocalKeyEvent{.type = press ? LocalKeyEventType::keyDown : LocalKeyEventType::keyUp,
                         .keyCode = keyCode,
                         .flags = flags,
                         .autorepeat = press && autorepeat};
}

} // namespace velnor
