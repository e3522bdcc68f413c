#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// A small declarative description of a piece of a window: columns and rows of texts, buttons and
// progress bars. Views build it from their models; the desktop layer draws it and redraws it whole
// when the view says it changed. Only what our windows use.
struct ViewNode {
    enum class Kind { column, row, text, labeledValue, button, progress, spacer };
    enum class Font { body, caption, headline };
    enum class Tint { primary, secondary, orange, red, green };

    Kind kind = Kind::column;
    std::string text;  // a text's words, a button's title, a labelled value's value
    std::string label; // a labelled value's label
    std::string toolTip;
    Font font = Font::body;
    Tint tint = Tint::primary;
    int lineLimit = 0;           // a text's most lines; 0 for any number
    bool truncateMiddle = false; // a cut text loses its middle rather than its end
    bool selectable = false;
    bool enabled = true;            // button
    bool small = false;             // button
    std::function<void()> action;   // button
    std::optional<double> fraction; // progress from 0 to 1; none spins without end
    double spacing = 8;             // column, row
    std::vector<ViewNode> children; // column, row

    static ViewNode column(std::vector<ViewNode> children, double spacing = 8) {
        return {.kind = Kind::column, .spacing = spacing, .children = std::move(children)};
    }
    static ViewNode row(std::vector<ViewNode> children, double spacing = 8) {
        return {.kind = Kind::row, .spacing = spacing, .children = std::move(children)};
    }
    static ViewNode caption(std::string text, Tint tint) {
        return {.kind = Kind::text, .text = std::move(text), .font = Font::caption, .tint = tint};
    }
    static ViewNode button(std::string title, bool enabled, std::function<void()> action) {
        return {
            .kind = Kind::button, .text = std::move(title), .enabled = enabled, .action = std::move(action)};
    }
    static ViewNode progress(std::optional<double> fraction) {
        return {.kind = Kind::progress, .fraction = fraction};
    }
    static ViewNode spacer() { return {.kind = Kind::spacer}; }
};

} // namespace velnor
