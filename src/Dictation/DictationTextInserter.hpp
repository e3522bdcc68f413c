#pragma once

#include "Dictation/DictationClipboardPaste.hpp"
#include "Dictation/DictationFocus.hpp"
#include "Dictation/DictationInsertGuard.hpp"
#include "Platform/AccessibilityElements.hpp"
#include "Support/Async.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class KeyboardLayout;
class KeyboardWatchers;
class Pasteboard;
class ProcessKeyEvents;
class SessionKeys;
class UserDefaults;

// Puts one dictated text into the element that has the keyboard focus at delivery: withheld from a
// password field, only offered on the clipboard when the focus moved since the key was released, else
// written through the accessibility interface, typed as text-carrying key events to the focused process,
// or pasted under a clipboard lease.
//
// Deliveries run one at a time, in the order they were handed in, on the insert queue. Made with
// std::make_shared: queued deliveries keep the inserter alive.
class DictationTextInserter : public std::enable_shared_from_this<DictationTextInserter> {
public:
    struct Delivery {
        std::string text;
        // Continues the previous insertion into the same field.
        bool followUp = false;
        // The focus when the dictation key was released; none when no snapshot was taken.
        std::optional<DictationFocusSnapshot> expected;
        bool keepOnClipboard = false;
        bool operator==(const Delivery&) const = default;
    };

    struct Result {
        enum class Kind { inserted, passwordField, focusMoved };
        Kind kind = Kind::inserted;
        // inserted: the method ("ax", "cmdv", "pidUnicode", "none"); passwordField: the source;
        // focusMoved: the reason.
        std::string detail;
        // inserted: the focused process at delivery, when one was found.
        std::optional<std::int32_t> pid;

        static Result inserted(std::string method, std::optional<std::int32_t> pid) {
            return {Kind::inserted, std::move(method), pid};
        }
        static Result passwordField(std::string source) {
            return {Kind::passwordField, std::move(source), {}};
        }
        static Result focusMoved(std::string reason) { return {Kind::focusMoved, std::move(reason), {}}; }
        bool operator==(const Result&) const = default;
    };

    enum class Route { typing, paste };

    // What the accessibility interface reports about the focused text element at one moment.
    struct AXFieldProbe {
        std::optional<std::int64_t> charCount;
        std::optional<std::int64_t> selectionLocation;
        std::optional<std::int64_t> selectionLength;
        // The text read back around the caret; none when not read.
        std::optional<std::string> window;
        bool operator==(const AXFieldProbe&) const = default;
    };

    // How an accessibility write went, judged from the field before and after it.
    enum class AXWriteVerdict { landed, unchanged, inconclusive };

    struct Dependencies {
        AccessibilityElements& elements;
        const KeyboardWatchers& watchers;
        // None where the desktop cannot post key events to a process: texts are then pasted.
        ProcessKeyEvents* processKeys = nullptr;
        DictationClipboardPaste::Dependencies clipboard;
        // The insert queue ("com.velnor.dictation.insert"); its clock paces the typing.
        Executor& queue;
    };

    static constexpr std::string_view queueLabel = "com.velnor.dictation.insert";
    static constexpr double messagingTimeout = 1.0;
    static constexpr std::int64_t windowMargin = 32;
    static constexpr std::size_t longestTypedText = 100;
    static constexpr int typingChunk = 20;
    static constexpr Duration typingPause = std::chrono::milliseconds(3);

    // What the desktop offers an inserter, and the queues it runs on.
    struct Desktop {
        AccessibilityElements& elements;
        const KeyboardWatchers& watchers;
        ProcessKeyEvents* processKeys = nullptr;
        Pasteboard& pasteboard;
        SessionKeys& keys;
        // Read on `mainQueue` for the key that gives "v".
        KeyboardLayout& layout;
        Executor& mainQueue;
        // Where the clipboard's choice is read; the inserter keeps its own handle on the suite.
        const UserDefaults& defaults;
        Executor& insertQueue;
        Executor& leaseQueue;
        Executor& restoreQueue;
    };

    explicit DictationTextInserter(Dependencies deps);
    // The inserter the application uses: the paste chord on the layout's key for "v".
    static std::shared_ptr<DictationTextInserter> make(const Desktop& desktop);

    // Runs `delivery` on the insert queue after every delivery handed in earlier, and answers with its
    // result. Any thread.
    Task<Result> deliverOffMain(Delivery delivery);
    // A delivery handed in has not finished yet. Any thread.
    bool isDelivering();
    // The decision and the delivery; on the insert queue.
    Task<Result> delivery(Delivery delivery);
    // Delivers without any guard; `followUp` puts one space before the text. The method.
    Task<std::string> insert(std::string text, bool followUp, std::optional<std::int32_t> targetPid,
                             bool keepOnClipboard);
    // Writes `text` over the focused element's selection and checks that it landed; blocking.
    bool insertViaAccessibility(const std::string& text);
    // Text-carrying key events to the process, 20 UTF-16 units each, 3 ms apart.
    Task<void> typeUnicode(std::string text, std::int32_t pid);

    AXFieldProbe probe(const AXElement& element, std::optional<std::int64_t> start,
                       std::optional<std::int64_t> length);
    std::optional<std::int64_t> readInt(const AXElement& element, std::string_view attribute);
    std::optional<AXTextRange> readSelection(const AXElement& element);
    std::optional<std::string> readString(const AXElement& element, AXTextRange range);

    static std::string payload(const std::string& text, bool followUp);
    static Route route(const std::string& text, bool hasTargetPid);
    static AXWriteVerdict axProbeVerdict(const std::string& inserted,
                                         const std::optional<AXFieldProbe>& before,
                                         const std::optional<AXFieldProbe>& after);
    // The read-back windows' comparison.
    static AXWriteVerdict axWriteVerdict(const std::string& inserted,
                                         const std::optional<std::string>& before,
                                         const std::optional<std::string>& after);
    static bool trusted(AXWriteVerdict verdict) { return verdict != AXWriteVerdict::unchanged; }
    static bool axDelivered(bool setSucceeded, AXWriteVerdict verdict);
    // The text's UTF-16 units cut into chunks of `size` (at least 2), never inside a surrogate pair.
    static std::vector<std::u16string> utf16Chunks(std::string_view text, int size);

private:
    Dependencies deps_;
    DictationFocusProbe focus_;
    DictationClipboardPaste clipboard_;
    SystemLog log_{"com.velnor.app", "DictationInsert"};
    std::mutex chainMutex_;
    // The delivery handed in last; the next one waits for it.
    TaskHandle<Result> last_;
};

} // namespace velnor
