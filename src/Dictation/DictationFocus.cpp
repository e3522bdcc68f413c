/*
 * Reads the keyboard focus and the text before the caret through the accessibility interface, then
 * decides whether a new dictation continues the previous one and needs a separating space. Both
 * capture and cursorContext start at focusedElement and turn failed reads into absent or
 * unreadable values instead of errors. The follow-up rules work only on those results, the last
 * delivery and a given time, so they ask nothing of other applications.
 */
#include "Dictation/DictationFocus.hpp"

#include "Platform/AccessibilityElements.hpp"
#include "Platform/KeyboardWatchers.hpp"
#include "Support/Text.hpp"

namespace velnor {

namespace {

// The first scalar of a line break: U+000A..U+000D, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t scalar) {
    // A CR LF pair forms one character that begins with U+000D, so testing the first scalar covers
    // it.
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

} // namespace

std::optional<AXElement> DictationFocusProbe::focusedElement() const {
    const AXElement system = elements_.systemWide();
    elements_.setMessagingTimeout(system, messagingTimeout);
    const AXRead focused = elements_.copyAttribute(system, "AXFocusedUIElement");
    const auto* element = std::get_if<AXElement>(&focused.value);
    if (focused.status != AXStatus::success || !element || !*element)
        return std::nullopt;
    // Set here so that the reads callers make on this element are bounded as well.
    elements_.setMessagingTimeout(*element, messagingTimeout);
    return *element;
}

DictationFocusSnapshot DictationFocusProbe::capture() const {
    const std::optional<std::int32_t> frontmost = elements_.frontmostApplicationPid();
    const std::optional<AXElement> element = focusedElement();
    if (!element)
        return {frontmost, DictationFocusSnapshot::Subrole::unavailable(), std::nullopt, std::nullopt};
    std::optional<std::int32_t> pid = frontmost;
    // The element's own process replaces the frontmost one: frontmost 300 and element 412 give
    // 412. A failed read or a number below 1 keeps the frontmost.
    if (const auto [status, own] = elements_.pid(*element); status == AXStatus::success && own >= 1) {
        if (frontmost && *frontmost != own)
            log_.debug("focused element belongs to another process than the frontmost app");
        pid = own;
    }
    return {pid, readSubrole(*element), windowKey(*element), elements_.hash(*element)};
}

// Having no subrole is an answer, not a failure, so it stays readable with no value. isSecureField
// is false for that and for unavailable alike; only isReadable tells them apart.
DictationFocusSnapshot::Subrole DictationFocusProbe::readSubrole(const AXElement& element) const {
    const AXRead read = elements_.copyAttribute(element, "AXSubrole");
    if (read.status == AXStatus::success) {
        if (const auto* text = std::get_if<std::string>(&read.value))
            return DictationFocusSnapshot::Subrole::readable(*text);
        return DictationFocusSnapshot::Subrole::readable(std::nullopt);
    }
    if (read.status == AXStatus::noValue || read.status == AXStatus::attributeUnsupported)
        return DictationFocusSnapshot::Subrole::readable(std::nullopt);
    return DictationFocusSnapshot::Subrole::unavailable();
}

std::optional<std::size_t> DictationFocusProbe::windowKey(const AXElement& element) const {
    const AXRead read = elements_.copyAttribute(element, "AXWindow");
    const auto* window = std::get_if<AXElement>(&read.value);
    if (read.status != AXStatus::success || !window || !*window)
        return std::nullopt;
    return elements_.hash(*window);
}

DictationCursorContext DictationFocusProbe::cursorContext() const {
    const std::optional<AXElement> element = focusedElement();
    if (!element)
        return DictationCursorContext::unreadable();
    const AXRead selection = elements_.copyAttribute(*element, "AXSelectedTextRange");
    const auto* range = std::get_if<AXTextRange>(&selection.value);
    if (selection.status != AXStatus::success || !range || range->location < 0)
        return DictationCursorContext::unreadable();
    if (range->location == 0)
        return DictationCursorContext::atStart();
    // With the caret at 5 this asks for range {4, 1}. When text is selected, location is the start
    // of the selection, so the character before the selection is read.
    const AXRead before = elements_.copyParameterizedAttribute(*element, "AXStringForRange",
                                                               AXTextRange{range->location - 1, 1});
    const auto* text = std::get_if<std::string>(&before.value);
    if (before.status != AXStatus::success || !text || text->empty())
        return DictationCursorContext::unreadable();
    // The last character of the reply is the one nearest the caret. The empty check above keeps
    // back() valid.
    const auto characters = text::graphemeClusters(*text);
    return DictationCursorContext::after(characters.back());
}

bool DictationSecureInput::isEnabled(const KeyboardWatchers& watchers) {
    return watchers.secureInput().enabled;
}

std::optional<std::int32_t> DictationSecureInput::holderPid(const KeyboardWatchers& watchers) {
    return watchers.secureInput().holder;
}

bool DictationFollowUp::needsSeparator(const DictationCursorContext& context) {
    switch (context.kind) {
    case DictationCursorContext::Kind::unreadable:
        return true;
    case DictationCursorContext::Kind::atStart:
        return false;
    case DictationCursorContext::Kind::character:
        break;
    }
    const std::u32string scalars = text::toUtf32(context.character);
    if (scalars.empty())
        return true;
    // After "a" a space is needed; after a space or a line break it is not.
    return !(text::isMember(scalars.front(), text::CharacterSet::whitespaces) ||
             isLineBreak(scalars.front()));
}

// A delivery that ended in a newline, or a move to another element, rules out a follow-up even
// when chained. A missing key on either side does not; the chain, process and time rules then
// decide.
bool DictationFollowUp::applies(bool chained, const std::optional<DictationLastInsert>& last,
                                const std::optional<DictationFocusSnapshot>& target, MonotonicTime now) {
    if (last && last->endedWithNewline)
        return false;
    if (last && target && last->elementKey && target->elementKey && *last->elementKey != *target->elementKey)
        return false;
    return applies(chained, last, target ? target->pid : std::nullopt, now);
}

bool DictationFollowUp::applies(bool chained, const std::optional<DictationLastInsert>& last,
                                std::optional<std::int32_t> targetPid, MonotonicTime now) {
    if (chained)
        return true;
    if (!last || !targetPid || *targetPid != last->pid)
        return false;
    // The comparison is strict: 89 s after the last delivery still counts, 90 s does not.
    return now - last->at < window;
}

} // namespace velnor
