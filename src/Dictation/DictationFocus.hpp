#pragma once

#include "Support/Clock.hpp"
#include "Support/SystemLog.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velnor {

class AccessibilityElements;
class AXElement;
class KeyboardWatchers;

// Where the keyboard focus was at one moment: the element's process, its subrole, its window and itself.
struct DictationFocusSnapshot {
    // The element's subrole: read (none when the element has none), or the interface refused.
    struct Subrole {
        static Subrole readable(std::optional<std::string> value) { return {true, std::move(value)}; }
        static Subrole unavailable() { return {false, std::nullopt}; }
        bool isReadable = false;
        std::optional<std::string> value;
        bool operator==(const Subrole&) const = default;
    };

    std::optional<std::int32_t> pid;
    Subrole subrole = Subrole::unavailable();
    std::optional<std::size_t> windowKey;
    std::optional<std::size_t> elementKey;

    bool isSecureField() const { return subrole.isReadable && subrole.value == "AXSecureTextField"; }
    bool operator==(const DictationFocusSnapshot&) const = default;
};

// The character just before the caret, the caret at the start, or nothing readable.
struct DictationCursorContext {
    enum class Kind { character, atStart, unreadable };
    Kind kind = Kind::unreadable;
    std::string character; // one user-perceived character, for `character`

    static DictationCursorContext after(std::string character) {
        return {Kind::character, std::move(character)};
    }
    static DictationCursorContext atStart() { return {Kind::atStart, {}}; }
    static DictationCursorContext unreadable() { return {Kind::unreadable, {}}; }
    bool operator==(const DictationCursorContext&) const = default;
};

// The previous delivery, for follow-ups.
struct DictationLastInsert {
    std::int32_t pid = 0;
    MonotonicTime at;
    std::optional<std::size_t> elementKey;
    bool endedWithNewline = false;
    bool operator==(const DictationLastInsert&) const = default;
};

// Takes focus snapshots and reads the caret's neighbour through the accessibility interface; every
// failure degrades to absent fields or the unavailable and unreadable answers. Blocking (at most the
// 1 s messaging time-out per call); any thread.
class DictationFocusProbe {
public:
    static constexpr double messagingTimeout = 1.0;

    // `elements` outlives the probe.
    explicit DictationFocusProbe(AccessibilityElements& elements)
        : elements_(elements) {}

    DictationFocusSnapshot capture() const;
    DictationFocusSnapshot::Subrole readSubrole(const AXElement& element) const;
    std::optional<std::size_t> windowKey(const AXElement& element) const;
    DictationCursorContext cursorContext() const;

private:
    // The focused element with its time-out set; none when there is none.
    std::optional<AXElement> focusedElement() const;

    AccessibilityElements& elements_;
    SystemLog log_{"com.velnor.app", "DictationFocus"};
};

// Whether secure keyboard input is on, and which process holds it.
struct DictationSecureInput {
    static bool isEnabled(const KeyboardWatchers& watchers);
    static std::optional<std::int32_t> holderPid(const KeyboardWatchers& watchers);
};

// Whether a new text continues the previous delivery, and whether it needs a space before it.
struct DictationFollowUp {
    static constexpr Duration window = std::chrono::seconds(90);

    static bool needsSeparator(const DictationCursorContext& context);
    static bool applies(bool chained, const std::optional<DictationLastInsert>& last,
                        const std::optional<DictationFocusSnapshot>& target, MonotonicTime now);
    static bool applies(bool chained, const std::optional<DictationLastInsert>& last,
                        std::optional<std::int32_t> targetPid, MonotonicTime now);
};

} // namespace velnor
