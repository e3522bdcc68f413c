#pragma once

#include "Platform/AccessibilityElements.hpp"
#include "Support/Clock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
class Executor;
}

namespace velnor::sim {

// The simulated Mac's accessibility tree: per application, windows holding text fields, each field with
// its text, its selection in UTF-16 units, its subrole answer, whether its selection may be written and
// whether its characters can be read back. One field has the focus, or none; the frontmost application
// is set with it. An application that hangs answers every call on its elements with the time-out status
// once the element's messaging time-out (6 s unless set) has passed on mock time. Elements keep their
// identity (and hash) for as long as the tree keeps them. Thread-safe.
class SimulatedAccessibilityElements final : public AccessibilityElements {
public:
    // How the field answers "AXSubrole".
    enum class Subrole {
        secure,      // "AXSecureTextField"
        plain,       // "AXSearchField"
        absent,      // no value
        unsupported, // the attribute is unsupported
        refused,     // the interface refuses (API disabled)
    };
    // How the field takes a write of its selected text.
    enum class Write {
        normal,
        cannotComplete, // answers -25204, nothing changes
        lies,           // answers success, nothing changes
        errorButLands,  // the text lands, the answer is a failure
    };
    struct Field {
        std::string text;
        AXTextRange selection; // UTF-16 units
        Subrole subrole = Subrole::plain;
        bool settable = true;
        bool charactersReadable = true;
        Write write = Write::normal;
        // The element belongs to another process than its application (a browser's helper); none: the
        // application's.
        std::optional<std::int32_t> ownerPid;
    };
    struct FieldRef {
        std::int32_t pid = 0;
        std::size_t window = 0;
        std::size_t field = 0;
    };

    static constexpr double defaultMessagingTimeout = 6.0;

    // `passTime` moves mock time on while a hung application is waited for; `main` runs the scripted
    // focus changes. Both outlive this.
    SimulatedAccessibilityElements(std::function<void(Duration)> passTime, Executor& main);
    ~SimulatedAccessibilityElements() override;

    // Adds a field to the application's window (made as needed) and returns where it is.
    FieldRef addField(std::int32_t pid, std::size_t window, Field field);
    // Changes a field in place.
    void update(const FieldRef& ref, const std::function<void(Field&)>& change);
    Field field(const FieldRef& ref) const;
    // The field gets the focus and its application comes to the front.
    void focus(const FieldRef& ref);
    // The application comes to the front with nothing focused; none: no application in front either.
    void focusApplication(std::optional<std::int32_t> pid);
    // The focus moves at `after` from now.
    void focusAfter(Duration after, const FieldRef& ref);
    void setHangs(std::int32_t pid, bool hangs);
    // The system-wide focused-element read fails with `status` (0: works again).
    void failFocusedElement(int status);
    // Process ids of elements cannot be read.
    void failPidReads(bool fail);
    // Text typed into the process `pid` lands over the selection of the focused field when that field
    // is the process's (its application's or its own); false when it landed nowhere.
    bool typeIntoFocus(std::int32_t pid, const std::string& text);

    // AccessibilityElements
    AXElement systemWide() override;
    int setMessagingTimeout(const AXElement& element, double seconds) override;
    AXRead copyAttribute(const AXElement& element, std::string_view attribute) override;
    AXRead copyParameterizedAttribute(const AXElement& element, std::string_view attribute,
                                      const AXValue& parameter) override;
    std::pair<int, bool> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
    int setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) override;
    std::pair<int, std::int32_t> pid(const AXElement& element) override;
    std::size_t hash(const AXElement& element) override;
    std::optional<std::int32_t> frontmostApplicationPid() override;

private:
    struct Node;
    struct Application;
    const Node* nodeOf(const AXElement& element) const;
    // The field of a field's node; under the lock.
    Field& fieldOf(const Node& node);
    // Waits out the time-out of a hung application's element; true when it hung.
    bool hangs(const Node& node, std::unique_lock<std::mutex>& lock);

    std::function<void(Duration)> passTime_;
    Executor& main_;
    mutable std::mutex mutex_;
    std::shared_ptr<Node> systemWide_;
    std::map<std::int32_t, Application> applications_;
    std::optional<FieldRef> focused_;
    std::optional<std::int32_t> frontmost_;
    int focusedElementFailure_ = 0;
    bool pidReadsFail_ = false;
};

} // namespace velnor::sim
