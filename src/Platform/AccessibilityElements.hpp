#pragma once

// The elements of other applications' interfaces through the accessibility interface (the platform's
// AXUIElement calls): the system-wide element, attribute reads with their status, settable checks and
// writes, the parameterised reads, each element's process and identity, and the frontmost application.
// Every call may block for up to the element's messaging time-out; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velnor {

// The interface's error codes, as the platform numbers them.
namespace AXStatus {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int illegalArgument = -25201;
inline constexpr int invalidElement = -25202;
inline constexpr int cannotComplete = -25204; // also: the application did not answer in time
inline constexpr int attributeUnsupported = -25205;
inline constexpr int apiDisabled = -25211;
inline constexpr int noValue = -25212;
inline constexpr int parameterizedAttributeUnsupported = -25213;
} // namespace AXStatus

// One element; copies refer to the same element. The implementation's own node sits behind it.
class AXElement {
public:
    struct Node {
        virtual ~Node() = default;
    };
    AXElement() = default;
    explicit AXElement(std::shared_ptr<const Node> node)
        : node_(std::move(node)) {}
    const Node* node() const { return node_.get(); }
    const std::shared_ptr<const Node>& shared() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const AXElement& other) const { return node_ == other.node_; }

private:
    std::shared_ptr<const Node> node_;
};

// A range of text in UTF-16 units.
struct AXTextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const AXTextRange&) const = default;
};

// An attribute's value: none, text, a number, a Boolean, a text range, or an element.
using AXValue = std::variant<std::monostate, std::string, std::int64_t, bool, AXTextRange, AXElement>;

struct AXRead {
    int status = AXStatus::success;
    AXValue value;
};

class AccessibilityElements {
public:
    virtual ~AccessibilityElements() = default;

    virtual AXElement systemWide() = 0;
    // Seconds a call on `element` waits for its application.
    virtual int setMessagingTimeout(const AXElement& element, double seconds) = 0;
    virtual AXRead copyAttribute(const AXElement& element, std::string_view attribute) = 0;
    virtual AXRead copyParameterizedAttribute(const AXElement& element, std::string_view attribute,
                                              const AXValue& parameter) = 0;
    // The status and whether the attribute may be written.
    virtual std::pair<int, bool> isAttributeSettable(const AXElement& element,
                                                     std::string_view attribute) = 0;
    virtual int setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) = 0;
    // The status and the element's process id.
    virtual std::pair<int, std::int32_t> pid(const AXElement& element) = 0;
    // Stable for the same element while it lives.
    virtual std::size_t hash(const AXElement& element) = 0;
    // The frontmost application's process; none when there is none.
    virtual std::optional<std::int32_t> frontmostApplicationPid() = 0;
};

} // namespace velnor
