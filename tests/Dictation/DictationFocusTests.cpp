/*
 * Puts simulated fields into focus and checks what the probe reports about them: the owning
 * process, the subrole, the window and element keys, and the character before the caret. The
 * fixture shares one mock clock between the simulated tree and the tests, so time-outs and
 * scripted focus changes are measured exactly and without real waiting. The remaining tests call
 * the static rules for separators, follow-up inserts and secure input with plain values. Those
 * rules take the probe's two results, a snapshot and a cursor context, as their input.
 */
#include "Dictation/DictationFocus.hpp"
#include "Platform/Sim/SimulatedAccessibilityElements.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Subrole = DictationFocusSnapshot::Subrole;
using SimSubrole = sim::SimulatedAccessibilityElements::Subrole;
using Field = sim::SimulatedAccessibilityElements::Field;

// The ids must differ from one another, because the tests tell an application, its helper and
// another application apart by pid alone.
constexpr std::int32_t kNotes = 501;
constexpr std::int32_t kBrowser = 502;
constexpr std::int32_t kBrowserHelper = 503;

// Two applications on the simulated accessibility tree, on mock time.
class DictationFocusProbeTest : public ::testing::Test {
protected:
    // Declaration order matters here: the elements hold the scheduler and the probe holds the
    // elements, so each must be constructed before its user and destroyed after it. The lambda
    // lets a simulated call use up mock time, which is how a hung application can cost a
    // measurable second.
    ManualScheduler scheduler;
    sim::SimulatedAccessibilityElements elements{[this](Duration d) { scheduler.advance(d); }, scheduler};
    DictationFocusProbe probe{elements};
    // The caret stands at 6, the end of the text, since each of the six Cyrillic letters is one
    // UTF-16 unit.
    sim::SimulatedAccessibilityElements::FieldRef notes =
        elements.addField(kNotes, 0, {.text = "Привет", .selection = {6, 0}});
    sim::SimulatedAccessibilityElements::FieldRef notesOtherWindow = elements.addField(kNotes, 1, {});
    sim::SimulatedAccessibilityElements::FieldRef password =
        elements.addField(kBrowser, 0, {.subrole = SimSubrole::secure, .ownerPid = kBrowserHelper});
};

TEST_F(DictationFocusProbeTest, ASnapshotNamesTheFieldItsWindowAndItsOwnProcess) {
    elements.focus(notes);
    const auto first = probe.capture();
    EXPECT_EQ(first.pid, kNotes);
    EXPECT_EQ(first.subrole, Subrole::readable("AXSearchField"));
    EXPECT_FALSE(first.isSecureField());
    ASSERT_TRUE(first.windowKey && first.elementKey);
    // Capturing again without moving the focus must give equal keys, otherwise the follow-up rule,
    // which compares element keys, would take one field for two.
    EXPECT_EQ(probe.capture(), first) << "the same element keeps its keys";

    elements.focus(notesOtherWindow);
    const auto other = probe.capture();
    EXPECT_EQ(other.pid, kNotes);
    EXPECT_NE(other.windowKey, first.windowKey);
    EXPECT_NE(other.elementKey, first.elementKey);

    // A browser's password field served by a helper process: the helper's pid, a secure field.
    elements.focus(password);
    const auto secure = probe.capture();
    EXPECT_EQ(secure.pid, kBrowserHelper);
    EXPECT_TRUE(secure.isSecureField());
}

TEST_F(DictationFocusProbeTest, EachAccessibilityFailureDegradesAsItShould) {
    // One flag covers both keys, because in these cases the window key and the element key are
    // present or missing together.
    struct Case {
        const char* name;
        std::function<void()> stage;
        DictationFocusSnapshot::Subrole subrole;
        std::optional<std::int32_t> pid;
        bool hasElement;
    };
    // The table separates two outcomes: an absent or unsupported subrole counts as readable
    // without a name, whereas a refused read is unavailable. A failed pid read still yields 501
    // through the frontmost application, and losing the focused element removes both keys but
    // keeps a pid if an application is in front.
    const Case cases[] = {
        {"no subrole value",
         [&] { elements.update(notes, [](Field& f) { f.subrole = SimSubrole::absent; }); },
         Subrole::readable(std::nullopt), kNotes, true},
        {"subrole unsupported",
         [&] { elements.update(notes, [](Field& f) { f.subrole = SimSubrole::unsupported; }); },
         Subrole::readable(std::nullopt), kNotes, true},
        {"subrole refused",
         [&] { elements.update(notes, [](Field& f) { f.subrole = SimSubrole::refused; }); },
         Subrole::unavailable(), kNotes, true},
        {"pid unreadable: the frontmost application's", [&] { elements.failPidReads(true); },
         Subrole::readable("AXSearchField"), kNotes, true},
        {"focused element refused", [&] { elements.failFocusedElement(AXStatus::apiDisabled); },
         Subrole::unavailable(), kNotes, false},
        {"nothing focused, an application in front", [&] { elements.focusApplication(kBrowser); },
         Subrole::unavailable(), kBrowser, false},
        {"nothing in front at all", [&] { elements.focusApplication(std::nullopt); }, Subrole::unavailable(),
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so whatever the previous one staged has to be undone first.
        // Focusing the notes field comes last in the reset because two stages replace the focus,
        // and the new failure is staged after all of that.
        elements.update(notes, [](Field& f) { f.subrole = SimSubrole::plain; });
        elements.failPidReads(false);
        elements.failFocusedElement(0);
        elements.focus(notes);
        c.stage();
        const auto snapshot = probe.capture();
        EXPECT_EQ(snapshot.subrole, c.subrole);
        EXPECT_EQ(snapshot.pid, c.pid);
        EXPECT_EQ(snapshot.elementKey.has_value(), c.hasElement);
        EXPECT_EQ(snapshot.windowKey.has_value(), c.hasElement);
        EXPECT_FALSE(snapshot.isSecureField());
    }
}

// One second in total means that the capture gives up after the first time-out instead of waiting
// again for each further attribute. The pid is still reported, while the subrole and both keys are
// not.
TEST_F(DictationFocusProbeTest, AHungApplicationCostsOneTimeOutAndGivesNothing) {
    elements.focus(notes);
    elements.setHangs(kNotes, true);
    const auto before = scheduler.monotonicNow();
    const auto snapshot = probe.capture();
    EXPECT_EQ(scheduler.monotonicNow() - before, 1s) << "the 1 s messaging time-out, not the default 6 s";
    EXPECT_EQ(snapshot, (DictationFocusSnapshot{kNotes, Subrole::unavailable(), std::nullopt, std::nullopt}));
    EXPECT_EQ(probe.cursorContext(), DictationCursorContext::unreadable());
}

TEST_F(DictationFocusProbeTest, TheCaretsNeighbourIsReadInUtf16Units) {
    struct Case {
        const char* name;
        std::string text;
        AXTextRange selection;
        bool readable;
        DictationCursorContext context;
    };
    // The character wanted is the one that ends at the selection's start; the selection's length
    // plays no part. In "a\nb" with {2, 1} that is unit 1, the line break. Location 0 means the
    // start of the text, but location 5 in a text of two units is unreadable, not the start or the
    // last letter.
    const Case cases[] = {
        {"empty field", "", {0, 0}, true, DictationCursorContext::atStart()},
        {"after a letter", "Привет", {6, 0}, true, DictationCursorContext::after("т")},
        {"after a space", "Привет ", {7, 0}, true, DictationCursorContext::after(" ")},
        {"after a line break, with a selection", "a\nb", {2, 1}, true, DictationCursorContext::after("\n")},
        {"characters not readable", "Привет", {6, 0}, false, DictationCursorContext::unreadable()},
        {"a caret beyond the text", "ab", {5, 0}, true, DictationCursorContext::unreadable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text, selection and readability are all set for every case, so the refusal staged in one
        // row cannot leak into the next.
        elements.update(notes, [&](Field& f) {
            f.text = c.text;
            f.selection = c.selection;
            f.charactersReadable = c.readable;
        });
        elements.focus(notes);
        EXPECT_EQ(probe.cursorContext(), c.context);
    }
    elements.focusApplication(kNotes);
    EXPECT_EQ(probe.cursorContext(), DictationCursorContext::unreadable()) << "no focused element";
}

TEST_F(DictationFocusProbeTest, FocusMovesAtScriptedTimes) {
    elements.focus(notes);
    elements.focusAfter(2s, password);
    // The first capture falls before the scripted moment and the second exactly on it, so the
    // probe has to read the focus anew each time and a change due at 2 s must already count at 2
    // s.
    EXPECT_EQ(probe.capture().pid, kNotes);
    scheduler.advance(2s);
    EXPECT_EQ(probe.capture().pid, kBrowserHelper);
}

TEST(DictationFollowUp, SeparatorRule) {
    using C = DictationCursorContext;
    // Whitespace of any kind listed here, including a two-character line break, U+2028 and the
    // no-break space, already separates the texts. An unreadable context asks for a separator,
    // unlike the known start of a field.
    const std::pair<C, bool> cases[] = {
        {C::unreadable(), true},     {C::atStart(), false},     {C::after("a"), true},
        {C::after(","), true},       {C::after(" "), false},    {C::after("\t"), false},
        {C::after("\n"), false},     {C::after("\r\n"), false}, {C::after("\u2028"), false},
        {C::after("\u00A0"), false}, {C::after("👍"), true},
    };
    for (const auto& [context, separator] : cases)
        EXPECT_EQ(DictationFollowUp::needsSeparator(context), separator) << context.character;
}

TEST(DictationFollowUp, FollowUpRule) {
    // The rule receives the current time as an argument, so adding an offset to this fixed start
    // is enough and no scheduler is needed.
    const MonotonicTime t0{std::chrono::hours(1)};
    const DictationLastInsert last{.pid = 7, .at = t0, .elementKey = 11, .endedWithNewline = false};
    auto withNewline = last;
    withNewline.endedWithNewline = true;
    auto noKey = last;
    noKey.elementKey.reset();
    // The window key is the same 3 in every target, so the outcomes below depend on the pid and
    // the element key.
    const auto target = [](std::optional<std::int32_t> pid, std::optional<std::size_t> key) {
        return DictationFocusSnapshot{pid, DictationFocusSnapshot::Subrole::readable(std::nullopt), 3, key};
    };
    struct Case {
        const char* name;
        bool chained;
        std::optional<DictationLastInsert> last;
        std::optional<DictationFocusSnapshot> target;
        Duration after;
        bool applies;
    };
    // The time limit excludes its end: 89 s applies, 90 s does not. Chaining lifts the limit, as
    // at 600 s, and also the need for a target, but not the checks for a line break or a different
    // element key. Keys are compared when both sides have one, so a missing key against 12 still
    // applies for the same pid.
    const Case cases[] = {
        {"same field 89 s later", false, last, target(7, 11), 89s, true},
        {"same field 91 s later", false, last, target(7, 11), 91s, false},
        {"exactly 90 s", false, last, target(7, 11), 90s, false},
        {"chained, whatever the time", true, last, target(7, 11), 600s, true},
        {"chained, but the last ended with a line break", true, withNewline, target(7, 11), 1s, false},
        {"another field of the same process", false, last, target(7, 12), 1s, false},
        {"chained into another field", true, last, target(7, 12), 1s, false},
        {"an element key missing on one side", false, noKey, target(7, 12), 1s, true},
        {"another process", false, last, target(8, std::nullopt), 1s, false},
        {"no target", false, last, std::nullopt, 1s, false},
        {"chained without a target", true, last, std::nullopt, 1s, true},
        {"nothing delivered before", false, std::nullopt, target(7, 11), 1s, false},
        {"no target pid", false, last, target(std::nullopt, 11), 1s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DictationFollowUp::applies(c.chained, c.last, c.target, t0 + c.after), c.applies) << c.name;
}

TEST(DictationSecureInput, ReadsTheSessionsState) {
    sim::SimulatedKeyboard keyboard{1};
    // With secure input off there is no holder, which is reported as an empty value rather than as
    // pid 0.
    EXPECT_FALSE(DictationSecureInput::isEnabled(keyboard));
    EXPECT_EQ(DictationSecureInput::holderPid(keyboard), std::nullopt);
    keyboard.setSecureInput({.enabled = true, .holder = 77});
    EXPECT_TRUE(DictationSecureInput::isEnabled(keyboard));
    EXPECT_EQ(DictationSecureInput::holderPid(keyboard), 77);
}

} // namespace
} // namespace velnor
