/*
 * Delivers dictated text to the focused field, one delivery at a time, each chained behind the one
 * before. A delivery compares the current focus and secure-input state with what was expected,
 * then withholds the text, copies it to the clipboard or inserts it. Insertion first tries an
 * accessibility write and judges it by reading the field before and after. If that does not
 * succeed, the text is pasted through the clipboard or typed into the target process as key
 * events.
 */
#include "Dictation/DictationTextInserter.hpp"

#include "Dictation/DictationPasteKey.hpp"
#include "Platform/KeyboardWatchers.hpp"
#include "Platform/ProcessKeyEvents.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Support/IcuText.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"

#include <algorithm>
#include <unicode/utf16.h>

namespace velnor {

namespace {

// Counts UTF-16 units, the measure used for the accessibility ranges here. A character outside the
// basic plane, such as most emoji, counts as 2.
std::int64_t utf16Length(std::string_view text) {
    return icutext::toIcu(text).length();
}

bool contains(const std::string& window, const std::string& text) {
    return window.find(text) != std::string::npos;
}

// A character whose first scalar is a line break (U+000A..U+000D, U+0085, U+2028, U+2029).
bool hasLineBreak(const std::vector<std::string>& characters) {
    // CR LF forms a single character, so testing the first scalar covers it too.
    return std::ranges::any_of(characters, [](const std::string& character) {
        const std::u32string scalars = text::toUtf32(character);
        return !scalars.empty() && text::isMember(scalars.front(), text::CharacterSet::newlines);
    });
}

} // namespace

// focus_ and clipboard_ are built from deps_, because the parameter has been moved from by then.
// deps_ must therefore be declared before them in the class.
DictationTextInserter::DictationTextInserter(Dependencies deps)
    : deps_(std::move(deps))
    , focus_(deps_.elements)
    , clipboard_(deps_.clipboard) {}

std::shared_ptr<DictationTextInserter> DictationTextInserter::make(const Desktop& desktop) {
    // The paste key's cache and the defaults handle live as long as the inserter, in its paste key.
    struct Kept {
        Kept(const Desktop& desktop)
            : pasteKey(desktop.layout, desktop.mainQueue)
            , defaults(desktop.defaults) {}
        DictationPasteKey pasteKey;
        UserDefaults defaults;
    };
    auto kept = std::make_shared<Kept>(desktop);
    return std::make_shared<DictationTextInserter>(Dependencies{
        .elements = desktop.elements,
        .watchers = desktop.watchers,
        .processKeys = desktop.processKeys,
        .clipboard =
            {
                .pasteboard = desktop.pasteboard,
                .keys = desktop.keys,
                .defaults = kept->defaults,
                .leaseQueue = desktop.leaseQueue,
                .restoreQueue = desktop.restoreQueue,
                .pasteKey = [kept] { return kept->pasteKey.current(); },
            },
        .queue = desktop.insertQueue,
    });
}

// Queues the delivery behind the latest one and waits for its result. An error from this delivery
// reaches this caller; one from an earlier delivery does not.
Task<DictationTextInserter::Result> DictationTextInserter::deliverOffMain(Delivery delivery) {
    TaskHandle<Result> handle;
    {
        // Reading last_ and replacing it happen under one lock, so two callers cannot chain behind
        // the same predecessor. With A, B and C, B waits for A and C waits for B.
        std::lock_guard lock(chainMutex_);
        handle = spawn(deps_.queue,
                       [self = shared_from_this(), previous = last_,
                        delivery = std::move(delivery)]() mutable -> Task<Result> {
                           if (previous.valid()) {
                               try {
                                   co_await previous.value();
                               } catch (...) {
                                   // Its caller has the error; this delivery goes ahead.
                               }
                           }
                           co_return co_await self->delivery(std::move(delivery));
                       });
        last_ = handle;
    }
    // Awaited with the mutex released, so others can queue up or call isDelivering meanwhile.
    co_return co_await handle.value();
}

// Looking at the last handle is enough, since it finishes only after all those before it.
bool DictationTextInserter::isDelivering() {
    std::lock_guard lock(chainMutex_);
    return last_.valid() && !last_.isDone();
}

// The focus is captured here, when the delivery's turn comes, and not when it was queued, so a
// move made while it waited is noticed.
Task<DictationTextInserter::Result> DictationTextInserter::delivery(Delivery delivery) {
    const DictationFocusSnapshot now = focus_.capture();
    const bool secureInput = DictationSecureInput::isEnabled(deps_.watchers);
    const std::optional<std::int32_t> holder =
        secureInput ? DictationSecureInput::holderPid(deps_.watchers) : std::nullopt;
    const DictationInsertVerdict verdict =
        DictationInsertGuard::decide(delivery.expected, now, secureInput, holder);
    switch (verdict.kind) {
    case DictationInsertVerdict::Kind::passwordField:
        log_.log("password field — dictation not delivered (%{public}s)", verdict.detail);
        VelLog::info(VelLog::Category::system, "dictationPasswordField", {{"source", verdict.detail}});
        // The text is neither inserted nor copied to the clipboard.
        co_return Result::passwordField(verdict.detail);
    case DictationInsertVerdict::Kind::focusMoved:
        co_await clipboard_.copyOnly(delivery.text, delivery.keepOnClipboard);
        VelLog::info(VelLog::Category::system, "dictationFocusMoved", {{"reason", verdict.detail}});
        co_return Result::focusMoved(verdict.detail);
    case DictationInsertVerdict::Kind::insert:
        break;
    }
    // Read before anything is written.
    const bool separator = delivery.followUp && DictationFollowUp::needsSeparator(focus_.cursorContext());
    // The target is the process that has the focus now, taken from the same snapshot the verdict
    // was based on.
    std::string method =
        co_await insert(std::move(delivery.text), separator, now.pid, delivery.keepOnClipboard);
    co_return Result::inserted(std::move(method), now.pid);
}

// Tries the routes in order and returns the one used: "ax", "cmdv" or "pidUnicode", or "none" for
// empty text.
Task<std::string> DictationTextInserter::insert(std::string text, bool followUp,
                                                std::optional<std::int32_t> targetPid, bool keepOnClipboard) {
    // Tested before the separator is added, so an empty follow-up does not insert a lone space.
    if (text.empty())
        co_return "none";
    const std::string payload = DictationTextInserter::payload(text, followUp);
    std::string method;
    std::string clipboardState = "untouched";
    if (insertViaAccessibility(payload)) {
        method = "ax";
    } else if (route(payload, targetPid && deps_.processKeys) == Route::paste) {
        method = "cmdv";
        clipboardState = co_await clipboard_.pasteViaClipboard(payload, keepOnClipboard);
    } else {
        // route answers typing only when there is both a target pid and a processKeys, so
        // targetPid holds a value here.
        method = "pidUnicode";
        co_await typeUnicode(payload, *targetPid);
    }
    // Counts the text without the separator: "Hi" as a follow-up inserts three characters and logs
    // 2.
    const auto chars = static_cast<long>(text::graphemeCount(text));
    log_.log("inserted %{public}ld chars via %{public}s", chars, method);
    VelLog::info(VelLog::Category::system, "dictationInsert",
                 {{"method", method},
                  {"chars", std::to_string(chars)},
                  {"followUp", followUp ? "1" : "0"},
                  {"clipboard", clipboardState}});
    co_return method;
}

std::string DictationTextInserter::payload(const std::string& text, bool followUp) {
    return followUp ? " " + text : text;
}

// Typing needs a target process, no line break and at most longestTypedText characters; everything
// else is pasted. The length is counted in whole characters and includes a leading separator.
DictationTextInserter::Route DictationTextInserter::route(const std::string& text, bool hasTargetPid) {
    if (!hasTargetPid)
        return Route::paste;
    const std::vector<std::string> characters = text::graphemeClusters(text);
    if (hasLineBreak(characters) || characters.size() > longestTypedText)
        return Route::paste;
    return Route::typing;
}

// Replaces the selection of the focused element. False sends the caller on to pasting or typing,
// so a write that did land must not be reported as false, or the text would appear twice.
bool DictationTextInserter::insertViaAccessibility(const std::string& text) {
    AccessibilityElements& ax = deps_.elements;
    const AXElement system = ax.systemWide();
    // Limits how long a call waits for an application that does not answer. The focused element
    // gets its own limit below.
    ax.setMessagingTimeout(system, messagingTimeout);
    const AXRead focused = ax.copyAttribute(system, "AXFocusedUIElement");
    const auto* found = std::get_if<AXElement>(&focused.value);
    if (focused.status != AXStatus::success || !found || !*found)
        return false;
    const AXElement element = *found;
    ax.setMessagingTimeout(element, messagingTimeout);

    if (const auto [status, settable] = ax.isAttributeSettable(element, "AXSelectedText");
        status != AXStatus::success || !settable)
        return false;

    // The window covers the selection and 32 units on either side, so the text shows in it afterwards.
    const std::optional<std::int64_t> count = readInt(element, "AXNumberOfCharacters");
    const std::optional<AXTextRange> selection = readSelection(element);
    AXFieldProbe before{count, std::nullopt, std::nullopt, std::nullopt};
    std::int64_t windowStart = 0;
    if (selection) {
        // The start is clamped at 0. A selection at 100 of length 4 gives start 68 and length 32 +
        // 4 + 32 = 68; one at 10 gives start 0 and length 10 + 4 + 32 = 46.
        windowStart = std::max<std::int64_t>(0, selection->location - windowMargin);
        before = probe(element, windowStart,
                       (selection->location - windowStart) + selection->length + windowMargin);
    }

    const int written = ax.setAttribute(element, "AXSelectedText", text);
    if (written == AXStatus::cannotComplete)
        return false;

    // Same start as before, with the new text's length in place of the selection's: 5 units
    // written at 100 give 32 + 5 + 32 = 69. Without a selection no window is read, and the verdict
    // rests on the character count.
    const AXFieldProbe after =
        selection ? probe(element, windowStart,
                          (selection->location - windowStart) + utf16Length(text) + windowMargin)
                  : probe(element, std::nullopt, std::nullopt);
    const AXWriteVerdict verdict = axProbeVerdict(text, before, after);

    if (written != AXStatus::success) {
        const bool landed = verdict == AXWriteVerdict::landed;
        VelLog::info(VelLog::Category::system, "dictationAXSetError",
                     {{"error", std::to_string(written)}, {"landed", landed ? "1" : "0"}});
        // A write that returned an error still counts if the field shows that it landed; otherwise
        // another route would insert the text again.
        return axDelivered(false, verdict);
    }
    if (!axDelivered(true, verdict)) {
        log_.log("AX reported success but the field did not change — falling through");
        VelLog::info(VelLog::Category::system, "dictationAXLie",
                     {{"chars", std::to_string(text::graphemeCount(text))}});
        return false;
    }
    return true;
}

// Reads what the field reveals about itself; whatever cannot be read stays empty. The window is
// read only when both start and length are given.
DictationTextInserter::AXFieldProbe DictationTextInserter::probe(const AXElement& element,
                                                                 std::optional<std::int64_t> start,
                                                                 std::optional<std::int64_t> length) {
    AXFieldProbe result;
    result.charCount = readInt(element, "AXNumberOfCharacters");
    if (const auto selection = readSelection(element)) {
        result.selectionLocation = selection->location;
        result.selectionLength = selection->length;
    }
    if (start && length) {
        std::int64_t cut = *length;
        // Cuts the range at the end of the text. With 90 characters, start 68 and length 68 become
        // length 22; a start past the end gives 0.
        if (result.charCount)
            cut = std::min(cut, std::max<std::int64_t>(0, *result.charCount - *start));
        result.window = readString(element, {*start, cut});
    }
    return result;
}

// Empty when the read fails and also when the attribute holds another type.
std::optional<std::int64_t> DictationTextInserter::readInt(const AXElement& element,
                                                           std::string_view attribute) {
    const AXRead read = deps_.elements.copyAttribute(element, attribute);
    const auto* number = std::get_if<std::int64_t>(&read.value);
    if (read.status != AXStatus::success || !number)
        return std::nullopt;
    return *number;
}

std::optional<AXTextRange> DictationTextInserter::readSelection(const AXElement& element) {
    const AXRead read = deps_.elements.copyAttribute(element, "AXSelectedTextRange");
    const auto* range = std::get_if<AXTextRange>(&read.value);
    if (read.status != AXStatus::success || !range)
        return std::nullopt;
    return *range;
}

std::optional<std::string> DictationTextInserter::readString(const AXElement& element, AXTextRange range) {
    // Refused before the call, as a negative range names no text.
    if (range.location < 0 || range.length < 0)
        return std::nullopt;
    const AXRead read = deps_.elements.copyParameterizedAttribute(element, "AXStringForRange", range);
    const auto* text = std::get_if<std::string>(&read.value);
    if (read.status != AXStatus::success || !text)
        return std::nullopt;
    return *text;
}

// Weighs the evidence from strongest to weakest: a changed character count first, then the text
// window. A count going from 20 to 25 settles it without comparing any text.
DictationTextInserter::AXWriteVerdict
DictationTextInserter::axProbeVerdict(const std::string& inserted, const std::optional<AXFieldProbe>& before,
                                      const std::optional<AXFieldProbe>& after) {
    if (!before || !after)
        return AXWriteVerdict::inconclusive;
    const bool countsKnown = before->charCount && after->charCount;
    if (countsKnown && *before->charCount != *after->charCount)
        return AXWriteVerdict::landed;
    if (!before->window && !after->window) {
        if (!countsKnown)
            return AXWriteVerdict::inconclusive;
        // A selection replaced by text of its own length leaves the count as it was.
        if (before->selectionLength && *before->selectionLength == utf16Length(inserted))
            return AXWriteVerdict::inconclusive;
        // Reached with equal counts and no window, where the selection's length is unknown or
        // differs from the text's. Five units inserted at a bare cursor should have changed the
        // count, so nothing was written.
        return AXWriteVerdict::unchanged;
    }
    return axWriteVerdict(inserted, before->window, after->window);
}

// Compares the windows read before and after the write. With no earlier window, finding the text
// in the later one counts as landed, and not finding it proves nothing.
DictationTextInserter::AXWriteVerdict
DictationTextInserter::axWriteVerdict(const std::string& inserted, const std::optional<std::string>& before,
                                      const std::optional<std::string>& after) {
    if (!after)
        return AXWriteVerdict::inconclusive;
    if (!before)
        return contains(*after, inserted) ? AXWriteVerdict::landed : AXWriteVerdict::inconclusive;
    if (*before != *after)
        return AXWriteVerdict::landed;
    // Equal windows that contain the text are ambiguous: replacing a word with the same word looks
    // just like a write that did nothing.
    return contains(*after, inserted) ? AXWriteVerdict::inconclusive : AXWriteVerdict::unchanged;
}

// The burden of proof depends on the reported status: after success the verdict only has to be one
// that trusted() accepts, while after an error it must be landed.
bool DictationTextInserter::axDelivered(bool setSucceeded, AXWriteVerdict verdict) {
    return setSucceeded ? trusted(verdict) : verdict == AXWriteVerdict::landed;
}

Task<void> DictationTextInserter::typeUnicode(std::string text, std::int32_t pid) {
    if (!deps_.processKeys)
        co_return;
    const std::vector<std::u16string> chunks = utf16Chunks(text, typingChunk);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The pause falls between chunks, so a text that fits in one chunk is sent without delay.
        if (i > 0)
            co_await sleepFor(typingPause);
        // An event that cannot be made is skipped, as on the platform.
        deps_.processKeys->postUnicode(pid, chunks[i], true);
        deps_.processKeys->postUnicode(pid, chunks[i], false);
    }
}

// Splits the text into pieces of at most size UTF-16 units without separating a surrogate pair.
std::vector<std::u16string> DictationTextInserter::utf16Chunks(std::string_view text, int size) {
    const icu::UnicodeString units = icutext::toIcu(text);
    const std::int32_t count = units.length();
    // At least 2, so a pair fits in one chunk. With 1, stepping back from a lead unit would leave
    // an empty chunk and the loop would not advance.
    const std::int32_t step = std::max(2, size);
    std::vector<std::u16string> chunks;
    for (std::int32_t start = 0; start < count;) {
        std::int32_t end = std::min(start + step, count);
        // A chunk ending on a lead unit gives that unit to the next one. With size 2, "a😀b"
        // becomes "a", "😀" and "b".
        if (end < count && U16_IS_LEAD(units.charAt(end - 1)))
            --end;
        chunks.emplace_back(units.getBuffer() + start, units.getBuffer() + end);
        start = end;
    }
    return chunks;
}

} // namespace velnor
