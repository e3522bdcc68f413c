#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// A small declarative description of a window's content: columns and rows of texts, symbols, buttons,
// fields, switches, choices, tabs and progress. Views build it from their models; the desktop layer
// draws it and, on each new description, updates the widgets it already has (matched by id, else by
// place), so a field keeps its focus and caret. Tests find nodes by id and drive them as a user would
// (pressNode, typeInto, toggleNode, chooseIn) without any drawing.
struct ViewNode {
    enum class Kind {
        column,
        row,
        text,
        labeledValue,
        button,
        progress,
        spacer,
        symbol,    // a named system symbol; drawn as a theme icon or a glyph
        divider,   // a thin line across the stack
        field,     // one line of editable text
        editor,    // editable text that grows between its line limits
        toggle,    // an on/off switch with its label in `text`
        picker,    // one of `choices`, labelled with `label`
        menu,      // a pop-up button titled `text` whose `choices` run `onChoose`
        tabs,      // one tab per child (its `label`, `symbol`, `tag`); `selection` names the shown one
        section,   // a group of rows under the header `label`
        statusDot, // a small filled circle in `tint`
    };
    enum class Font { body, caption, headline, callout, title, title2, monospaced, system };
    enum class Tint { primary, secondary, orange, red, green, accent };
    enum class ButtonStyle { standard, plain, borderless, bordered, prominent };

    struct Padding {
        double top = 0;
        double leading = 0;
        double bottom = 0;
        double trailing = 0;
        bool operator==(const Padding&) const = default;
    };
    // A rounded frame drawn inside a button (a key field): its colour and line width in points.
    struct Border {
        Tint tint = Tint::secondary;
        double width = 1;
        bool operator==(const Border&) const = default;
    };
    struct Choice {
        std::string tag;
        std::string title;
        bool operator==(const Choice&) const = default;
    };

    Kind kind = Kind::column;
    std::string text;  // a text's words, a button's title, a labelled value's value, a field's contents
    std::string label; // a labelled value's label, a picker's label, a section's header, a tab's label
    std::string toolTip;
    Font font = Font::body;
    Tint tint = Tint::primary;
    int lineLimit = 0;           // a text's most lines; 0 for any number
    bool truncateMiddle = false; // a cut text loses its middle rather than its end
    bool selectable = false;
    bool enabled = true;            // button, field, toggle, picker, menu
    bool small = false;             // button
    std::function<void()> action;   // button
    std::optional<double> fraction; // progress from 0 to 1; none spins without end
    double spacing = 8;             // column, row
    std::vector<ViewNode> children; // column, row, tabs, section

    // Stable name: tests find the node by it and the desktop keeps its widget across redraws.
    std::string id;
    double fontSize = 0; // points; 0 for the style's own size
    bool bold = false;
    double opacity = 1;
    bool centred = false;  // multi-line text aligned to the centre; for a stack, its items centred
    bool trailing = false; // multi-line text aligned to the trailing edge
    std::optional<double> width;
    std::optional<double> minWidth;
    std::optional<double> maxWidth;
    std::optional<double> minHeight;
    Padding padding;
    std::string symbol; // a symbol's name, or one drawn before a text or tab label
    ButtonStyle buttonStyle = ButtonStyle::standard;
    bool isDefault = false;       // button: Return presses it
    std::optional<Border> border; // button
    // Takes no room away: invisible, disabled and hidden from accessibility, but keeps its place.
    bool invisible = false;
    std::string placeholder; // field, editor
    // field, editor: the edited text; the answer is what the field then shows (a filter may drop
    // characters). None: the field shows what was typed.
    std::function<std::string(const std::string&)> onEdit;
    std::function<void()> onSubmit; // field: Return
    int minLines = 1;               // editor
    int maxLines = 0;               // editor; 0 for any number
    bool focused = false;           // field, editor: takes the keyboard focus when first drawn
    bool isOn = false;              // toggle
    std::function<void(bool)> onToggle;
    std::vector<Choice> choices;                      // picker, menu
    std::string selection;                            // picker, tabs: the chosen tag
    std::string tag;                                  // a tab's tag
    std::function<void(const std::string&)> onChoose; // picker, menu, tabs
    double scale = 1;                                 // progress

    static ViewNode column(std::vector<ViewNode> children, double spacing = 8) {
        return {.kind = Kind::column, .spacing = spacing, .children = std::move(children)};
    }
    static ViewNode row(std::vector<ViewNode> children, double spacing = 8) {
        return {.kind = Kind::row, .spacing = spacing, .children = std::move(children)};
    }
    static ViewNode caption(std::string text, Tint tint) {
        return {.kind = Kind::text, .text = std::move(text), .font = Font::caption, .tint = tint};
    }
    static ViewNode styledText(std::string text, Font font = Font::body, Tint tint = Tint::primary) {
        return {.kind = Kind::text, .text = std::move(text), .font = font, .tint = tint};
    }
    static ViewNode button(std::string title, bool enabled, std::function<void()> action) {
        return {
            .kind = Kind::button, .text = std::move(title), .enabled = enabled, .action = std::move(action)};
    }
    static ViewNode progress(std::optional<double> fraction) {
        return {.kind = Kind::progress, .fraction = fraction};
    }
    static ViewNode spacer() { return {.kind = Kind::spacer}; }
    static ViewNode divider() { return {.kind = Kind::divider}; }
    static ViewNode image(std::string name, Font font = Font::body, Tint tint = Tint::primary) {
        ViewNode node{.kind = Kind::symbol, .font = font, .tint = tint};
        node.symbol = std::move(name);
        return node;
    }
    static ViewNode statusDot(Tint tint) { return {.kind = Kind::statusDot, .tint = tint}; }

    // Chained modifiers, for views that read like their layout.
    ViewNode&& withId(std::string name) && {
        id = std::move(name);
        return std::move(*this);
    }
    ViewNode&& centredText() && {
        centred = true;
        return std::move(*this);
    }
    ViewNode&& withPadding(Padding value) && {
        padding = value;
        return std::move(*this);
    }
    ViewNode&& styled(ButtonStyle style) && {
        buttonStyle = style;
        return std::move(*this);
    }
};

// The first node with `id`, depth first; none when there is none.
const ViewNode* findNode(const ViewNode& root, std::string_view id);
// Every text a user sees in the tree (texts, titles, labels, field contents), depth first.
std::vector<std::string> visibleTexts(const ViewNode& root);

// Driving a view as a user would. Each returns false, doing nothing, when the node is missing, is not
// of the kind that takes the gesture, or is disabled or invisible.
bool pressNode(const ViewNode& root, std::string_view id);
// Replaces the field's contents with `text`, as typing or a paste does; `shown` receives what the
// field then shows.
bool typeInto(const ViewNode& root, std::string_view id, const std::string& text,
              std::string* shown = nullptr);
bool submitField(const ViewNode& root, std::string_view id);
bool toggleNode(const ViewNode& root, std::string_view id);
bool chooseIn(const ViewNode& root, std::string_view id, const std::string& tag);
// The default button of the tree (Return), if one is there and enabled.
bool pressReturn(const ViewNode& root);

} // namespace velnor
