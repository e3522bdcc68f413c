/*
 * Checks how the folder row's content becomes a view tree. flatten() reduces the tree to its
 * leaves in reading order, so the main comparison covers wording, tint and enabled state but not
 * the nesting. What a Line leaves out, such as fonts, fractions, tooltips and actions, is then
 * checked on the tree itself by child index. One content value is changed step by step from plain
 * to full to quiet, so each stage builds on the one before.
 */
#include "Views/RecordingsFolderRowBody.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace velnor {
namespace {

using Kind = ViewNode::Kind;
using Tint = ViewNode::Tint;

// What the comparison sees of a leaf. The defaults match an ordinary enabled node, so an expected
// line spells out only what differs.
struct Line {
    Kind kind;
    std::string text;
    Tint tint = Tint::primary;
    bool enabled = true;
    bool operator==(const Line&) const = default;
};

// The drawing in reading order, leaves only.
void flatten(const ViewNode& node, std::vector<Line>& out) {
    // Columns and rows only arrange things and leave no line of their own. A node of another kind
    // is a leaf here, and its children, if it has any, are not visited.
    if (node.kind == Kind::column || node.kind == Kind::row) {
        for (const auto& child : node.children)
            flatten(child, out);
        return;
    }
    // A labelled value keeps its label apart from its text; joining them as "label: text" lets one
    // string check both.
    out.push_back({node.kind, node.kind == Kind::labeledValue ? node.label + ": " + node.text : node.text,
                   node.tint, node.enabled});
}

std::vector<Line> lines(const ViewNode& node) {
    std::vector<Line> out;
    flatten(node, out);
    return out;
}

// The row at rest in the default folder: none of the optional lines is set, and the button that
// returns to the default is disabled.
RecordingsFolderRow::Content plainContent() {
    RecordingsFolderRow::Content content;
    content.path = "~/Library/Application Support/Velnor/Recordings";
    content.pathTooltip = "/home/u/Library/Application Support/Velnor/Recordings";
    content.change = {"Изменить…", true};
    content.reveal = {"Показать в Finder", true};
    content.useDefault = {"По умолчанию", false};
    content.hint = RecordingsFolderRow::hintText;
    return content;
}

TEST(RecordingsFolderRowBody, DrawsTheRowTopToBottomInItsColours) {
    auto content = plainContent();
    std::map<std::string, int> pressed;
    // Each action counts under its own key, so a button wired to the wrong action shows up in the
    // final comparison.
    RecordingsFolderRowActions actions{.change = [&] { ++pressed["change"]; },
                                       .reveal = [&] { ++pressed["reveal"]; },
                                       .useDefault = [&] { ++pressed["default"]; },
                                       .acknowledgeNotice = [&] { ++pressed["ok"]; }};

    const std::vector<Line> plain = {
        {Kind::labeledValue, "Папка записей: ~/Library/Application Support/Velnor/Recordings"},
        {Kind::button, "Изменить…"},
        {Kind::button, "Показать в Finder"},
        {Kind::button, "По умолчанию", Tint::primary, false},
        {Kind::text, RecordingsFolderRow::hintText, Tint::secondary},
    };
    EXPECT_EQ(lines(recordingsFolderRowBody(content, actions)), plain);

    content.change.enabled = false;
    content.blocked = "Сейчас идёт запись встречи.";
    content.fallback = "⚠ Папка недоступна.";
    content.progress = RecordingsFolderRow::ProgressLine{"Переносим записи… 3 из 7", 0.4};
    content.refusal = "Эта папка уже выбрана.";
    content.notice = RecordingsFolderRow::NoticeLine{"⚠ Не удалось перенести 2 файла", true};
    const ViewNode full = recordingsFolderRowBody(content, actions);
    // The full row keeps the plain lines in place, with the change button at index 1 now disabled,
    // and adds the optional ones after the hint.
    std::vector<Line> expected = plain;
    expected[1].enabled = false;
    expected.insert(expected.end(), {
                                        {Kind::text, "Сейчас идёт запись встречи.", Tint::orange},
                                        {Kind::text, "⚠ Папка недоступна.", Tint::orange},
                                        {Kind::text, "Переносим записи… 3 из 7", Tint::secondary},
                                        {Kind::progress, ""},
                                        {Kind::text, "Эта папка уже выбрана.", Tint::red},
                                        {Kind::text, "⚠ Не удалось перенести 2 файла", Tint::orange},
                                        {Kind::spacer, ""},
                                        {Kind::button, "Понятно"},
                                    });
    EXPECT_EQ(lines(full), expected);

    // Every text is small print; the folder keeps two lines cut in the middle.
    std::function<void(const ViewNode&)> expectCaptions = [&](const ViewNode& node) {
        // Applies to text nodes alone; the labelled value and the buttons may use other fonts.
        if (node.kind == Kind::text) {
            EXPECT_EQ(node.font, ViewNode::Font::caption) << node.text;
        }
        for (const auto& child : node.children)
            expectCaptions(child);
    };
    expectCaptions(full);
    EXPECT_EQ(full.children[0].lineLimit, 2);
    EXPECT_TRUE(full.children[0].truncateMiddle);
    EXPECT_TRUE(full.children[0].selectable);
    EXPECT_EQ(full.children[0].toolTip, content.pathTooltip);
    // Child 5 is the progress group, after the path, the buttons, the hint, the blocked line and
    // the fallback line. Its text comes first and the bar second.
    EXPECT_EQ(full.children[5].children[1].fraction, 0.4);

    // Calls the actions directly. The change and default buttons are disabled at this point, yet
    // their actions must still be attached.
    const auto& buttons = full.children[1].children;
    for (const auto& button : buttons)
        button.action();
    // The notice row comes last and ends with its button, after the text and the spacer.
    full.children.back().children.back().action();
    EXPECT_EQ(pressed, (std::map<std::string, int>{{"change", 1}, {"reveal", 1}, {"default", 1}, {"ok", 1}}));
    EXPECT_TRUE(full.children.back().children.back().small);

    // A notice that is no problem is secondary; a move of unknown size spins.
    content.notice->isProblem = false;
    // Without a fraction the bar stays in the same place in the tree and carries no value.
    content.progress->fraction.reset();
    const ViewNode quiet = recordingsFolderRowBody(content, actions);
    EXPECT_EQ(quiet.children.back().children.front().tint, Tint::secondary);
    EXPECT_EQ(quiet.children[5].children[1].fraction, std::nullopt);
}

} // namespace
} // namespace velnor
