/*
 * Turns the value structs of a key row into fresh nodes. Nothing is kept between calls: the flags
 * and `action` are copied into the node, so a later change to a struct shows only after node() is
 * called again.
 */
#include "Views/KeyCaptureField.hpp"

namespace velnor {

ViewNode KeyCaptureField::node(std::string id, bool enabled) const {
    ViewNode field = ViewNode::button(isRecording ? prompt : text, enabled, action)
                         .styled(ViewNode::ButtonStyle::plain)
                         .withPadding({.top = 3, .leading = 10, .bottom = 3, .trailing = 10})
                         .withId(std::move(id));
    field.tint = isRecording ? ViewNode::Tint::secondary : ViewNode::Tint::primary;
    field.minWidth = minimumWidth;
    field.centred = true;
    field.lineLimit = 1;
    // Recording wins over confirmed: with both flags set the frame is accent, not green.
    if (isRecording)
        field.border = ViewNode::Border{ViewNode::Tint::accent, 2};
    else if (confirmed)
        field.border = ViewNode::Border{ViewNode::Tint::green, 2};
    else
        field.border = ViewNode::Border{ViewNode::Tint::secondary, 1};
    // The whole `||` chain is the condition, so 0.5 is left for a disabled field that neither
    // records nor is confirmed.
    field.opacity = enabled || isRecording || confirmed ? 1 : 0.5;
    field.toolTip = isRecording ? "Esc — отмена" : "Нажмите, чтобы задать другое";
    return field;
}

ViewNode ResetButton::node(std::string id) const {
    ViewNode button =
        ViewNode::button("", visible, action).styled(ViewNode::ButtonStyle::borderless).withId(std::move(id));
    button.symbol = "arrow.counterclockwise";
    button.toolTip = "Вернуть стандартное";
    button.invisible = !visible;
    return button;
}

} // namespace velnor
