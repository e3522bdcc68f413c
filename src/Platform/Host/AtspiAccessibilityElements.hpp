#pragma once

#include "Platform/AccessibilityElements.hpp"

#include <memory>

namespace velnor {

class X11Connection;

// Other applications' elements over the accessibility bus (AT-SPI), with the frontmost application
// from the X11 display. libatspi is process-wide and not thread-safe, so every call runs on one loop
// thread of its own; a caller waits at most its element's messaging time-out (libatspi's own D-Bus
// time-out is set to the same before each call), so an application that stops answering costs its
// caller that time-out and holds nobody else's thread. Without an accessibility bus every read answers
// apiDisabled.
//
// The focused element is the focused one among the frontmost process's showing elements (AT-SPI has
// no system-wide focus query). Its subrole is "AXSecureTextField" for the password-text role and none
// for every other role; its window is its frame, window or dialog ancestor; its key is its bus name
// and object path. Text reads ("AXValue", "AXNumberOfCharacters", "AXSelectedTextRange",
// "AXSelectedText", "AXStringForRange") count UTF-16 units as the platform does, converted from
// AT-SPI's character offsets (Qt applications give theirs in UTF-16 units already). "AXSelectedText"
// is settable only on an editable element that offers the EditableText interface; writing it replaces
// the selection and puts the caret after the text.
class AtspiAccessibilityElements final : public AccessibilityElements {
public:
    // `display` answers the frontmost application; none: there is none.
    explicit AtspiAccessibilityElements(std::shared_ptr<X11Connection> display);
    ~AtspiAccessibilityElements() override;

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

    struct Node;
    struct Loop;

private:
    std::shared_ptr<X11Connection> display_;
    std::shared_ptr<const Node> systemWide_;
};

} // namespace velnor
