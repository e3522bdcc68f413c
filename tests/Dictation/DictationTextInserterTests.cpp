/*
 * Checks how dictated text reaches the focused field. A guard first decides whether text may go in
 * at all; then an accessibility write is tried and judged by probes taken before and after it, and
 * if it did not land the text is typed in UTF-16 chunks or pasted. The first tests feed the guard,
 * routing, verdict and chunking functions directly from tables of cases. The fixture tests run
 * whole deliveries against a simulated element tree, keyboard and pasteboard on one manual
 * scheduler, so queued work and pauses progress when a test advances it; one test swaps in a real
 * insert queue. Outcomes are read from the returned result, the simulated targets and the log.
 */
#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/DictationInsertGuard.hpp"
#include "Dictation/DictationTextInserter.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"
#include "Platform/Sim/SimulatedAccessibilityElements.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedPasteTarget.hpp"
#include "Platform/Sim/SimulatedProcessKeyEvents.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/IcuText.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>
#include <thread>
#include <unicode/utf16.h>

namespace velnor {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in velnor itself; inside
// the unnamed namespace below it would not be found. A missing pid prints as -1.
void PrintTo(const DictationTextInserter::Result& result, std::ostream* out) {
    *out << static_cast<int>(result.kind) << " " << result.detail << " pid " << result.pid.value_or(-1);
}

// The kind prints as its number; the detail is what tells two verdicts of one kind apart, such as
// "ax" and "axAtRelease".
void PrintTo(const DictationInsertVerdict& verdict, std::ostream* out) {
    *out << static_cast<int>(verdict.kind) << " " << verdict.detail;
}

namespace {

using namespace std::chrono_literals;
using Inserter = DictationTextInserter;
using Result = Inserter::Result;
using Verdict = Inserter::AXWriteVerdict;
using Subrole = DictationFocusSnapshot::Subrole;
using SimSubrole = sim::SimulatedAccessibilityElements::Subrole;
using Write = sim::SimulatedAccessibilityElements::Write;
using FieldRef = sim::SimulatedAccessibilityElements::FieldRef;

// Two different process ids, so focus going from a field of one to a field of the other reads as a
// change of app, while two fields of kNotes can differ by window alone.
constexpr std::int32_t kNotes = 601;
constexpr std::int32_t kMail = 602;

// Repeats a whole byte sequence, so a piece may be a multi-byte letter, an emoji or a letter with
// its combining mark, which the count-and-char constructor of std::string cannot do. A count of
// zero gives an empty string.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Leaving out the window gives the snapshot with no window key, which the guard treats differently
// from a key that does not match.
DictationFocusSnapshot snapshot(std::optional<std::int32_t> pid, Subrole subrole,
                                std::optional<std::size_t> window = std::nullopt) {
    return {pid, std::move(subrole), window, std::nullopt};
}

// The order of the rules is what counts here: password now, password at release, app, then window.
// Secure input stays off and its holder unknown, so the two snapshots alone decide.
TEST(DictationInsertGuard, FirstMatchingRuleDecides) {
    const auto plain = Subrole::readable("AXTextField");
    const auto secure = Subrole::readable("AXSecureTextField");
    struct Case {
        const char* name;
        std::optional<DictationFocusSnapshot> expected;
        DictationFocusSnapshot now;
        DictationInsertVerdict verdict;
    };
    // The first row also changes app and window, so it passes only if the password check runs
    // before the focus checks. The "another app" row keeps window 10 on both sides, so the pid
    // alone has to decide. A value missing on either side counts as no evidence of a move, and the
    // text goes in.
    const Case cases[] = {
        {"secure now, even though the app changed", snapshot(1, plain, 10), snapshot(2, secure, 20),
         DictationInsertVerdict::passwordField("ax")},
        {"secure at release, plain now", snapshot(1, secure, 10), snapshot(1, plain, 10),
         DictationInsertVerdict::passwordField("axAtRelease")},
        {"another app", snapshot(1, plain, 10), snapshot(2, plain, 10),
         DictationInsertVerdict::focusMoved("app")},
        {"same app, another window", snapshot(1, plain, 10), snapshot(1, plain, 11),
         DictationInsertVerdict::focusMoved("window")},
        {"a window key missing is no move", snapshot(1, plain), snapshot(1, plain, 11),
         DictationInsertVerdict::insert()},
        {"a pid missing is no move", snapshot(std::nullopt, plain, 10), snapshot(2, plain, 10),
         DictationInsertVerdict::insert()},
        {"no snapshot at release", std::nullopt, snapshot(2, plain, 10), DictationInsertVerdict::insert()},
        {"same field", snapshot(1, plain, 10), snapshot(1, plain, 10), DictationInsertVerdict::insert()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DictationInsertGuard::decide(c.expected, c.now, false, std::nullopt), c.verdict) << c.name;
}

// Secure input hides which field holds it; only a subrole that names a plain field lets text through
// while the holder is the focused process or unknown.
TEST(DictationInsertGuard, SecureInputWithholdsUnlessTheSubroleProvesAPlainField) {
    // Rows that name this pid as the holder mean that the focused process itself holds secure
    // input; 99 stands for some other process.
    constexpr std::int32_t focused = 7;
    const Subrole subroles[] = {Subrole::readable("AXSecureTextField"), Subrole::readable("AXTextField"),
                                Subrole::readable(std::nullopt), Subrole::unavailable()};
    const auto insert = DictationInsertVerdict::insert();
    const auto ax = DictationInsertVerdict::passwordField("ax");
    // The detail tells which evidence withheld the text: "ax" for a secure subrole, "secureInput"
    // for the keyboard state with no subrole to clear it.
    const auto held = DictationInsertVerdict::passwordField("secureInput");
    struct Case {
        bool enabled;
        std::optional<std::int32_t> holder;
        // For the subroles secure, plain, nil, unavailable.
        DictationInsertVerdict verdicts[4];
    };
    // Read a row across the four subroles. With secure input on and held by process 7, the secure
    // field gives "ax", the plain field gets the text, and the nil and unavailable subroles are
    // withheld. With holder 99 the secure input belongs elsewhere, so the last two get the text
    // again, just as when it is off.
    const Case cases[] = {
        {false, focused, {ax, insert, insert, insert}},
        {false, 99, {ax, insert, insert, insert}},
        {false, std::nullopt, {ax, insert, insert, insert}},
        {true, focused, {ax, insert, held, held}},
        {true, 99, {ax, insert, insert, insert}},
        {true, std::nullopt, {ax, insert, held, held}},
    };
    // No snapshot from the release is passed, so neither the app nor the window can affect these
    // verdicts.
    for (const auto& c : cases)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(DictationInsertGuard::decide(std::nullopt, snapshot(focused, subroles[i]), c.enabled,
                                                   c.holder),
                      c.verdicts[i])
                << "enabled " << c.enabled << ", holder " << c.holder.value_or(-1) << ", subrole " << i;
    // An empty subrole names nothing either.
    EXPECT_EQ(
        DictationInsertGuard::decide(std::nullopt, snapshot(focused, Subrole::readable("")), true, focused),
        held);
}

// The limit of 100 counts characters as a reader sees them, not bytes or UTF-16 units: 100 letters
// with a combining accent are 200 code points and 400 bytes of UTF-8, and are still typed. A line
// break or a missing process means paste at any length.
TEST(DictationTextInserterRoute, LengthLineBreaksAndTargetDecide) {
    using Route = Inserter::Route;
    struct Case {
        std::string name;
        std::string text;
        bool hasPid;
        Route route;
    };
    // The CR LF row matters because the two form a single grapheme cluster that equals neither CR
    // nor LF, so a search comparing whole characters with single line breaks would miss it.
    std::vector<Case> cases{
        {"100 characters", std::string(100, 'a'), true, Route::typing},
        {"101 characters", std::string(101, 'a'), true, Route::paste},
        {"100 emoji of two units each", repeated("😀", 100), true, Route::typing},
        {"100 letters with combining marks", repeated("е\u0301", 100), true, Route::typing},
        {"101 Cyrillic letters", repeated("ж", 101), true, Route::paste},
        {"no process", "привет", false, Route::paste},
        {"CR LF is one character", "a\r\nb", true, Route::paste},
    };
    // Each of these texts is 8 characters long, far below the limit, so the line break alone must
    // be what sends it to paste.
    for (const char* lineBreak : {"\n", "\v", "\f", "\r", "\u0085", "\u2028", "\u2029"})
        cases.push_back({"line break U+" + std::to_string(text::toUtf32(lineBreak).front()),
                         std::string("до") + lineBreak + "после", true, Route::paste});
    for (const auto& c : cases)
        EXPECT_EQ(Inserter::route(c.text, c.hasPid), c.route) << c.name;
}

// The verdict compares the field before and after the write. The numbers of a probe read as
// character count, selection start and selection length, in UTF-16 units, followed by the text
// seen around the caret; what could not be read stays empty.
TEST(DictationTextInserterAX, ProbeVerdictTable) {
    using Probe = Inserter::AXFieldProbe;
    const std::string text = "мир"; // 3 UTF-16 units
    struct Case {
        const char* name;
        std::optional<Probe> before;
        std::optional<Probe> after;
        Verdict verdict;
    };
    // Replacing 8 selected units of 10 with the 3 of the text leaves 10 - 8 + 3 = 5, so a falling
    // count proves a landing just as a growing one does. Replacing 3 units with 3 keeps the count
    // at 5, and only the window text can then settle it. If the window already held the same word,
    // nothing visible changes even on success, hence inconclusive and not unchanged.
    const Case cases[] = {
        {"no before probe", std::nullopt, Probe{3}, Verdict::inconclusive},
        {"no after probe", Probe{3}, std::nullopt, Verdict::inconclusive},
        {"count grew", Probe{3, 3, 0}, Probe{6, 6, 0}, Verdict::landed},
        {"count fell (a longer selection replaced)", Probe{10, 0, 8, "0123456789"}, Probe{5},
         Verdict::landed},
        {"same count, selection of the text's length", Probe{5, 0, 3}, Probe{5, 3, 0}, Verdict::inconclusive},
        {"same count, nothing replaced", Probe{5, 5, 0}, Probe{5, 5, 0}, Verdict::unchanged},
        {"a count missing, no windows", Probe{std::nullopt, 0, 0}, Probe{5}, Verdict::inconclusive},
        {"after window missing", Probe{5, 5, 0, "hello"}, Probe{5, 5, 0}, Verdict::inconclusive},
        {"before window missing, after shows the text", Probe{5}, Probe{5, 0, 0, "мир"}, Verdict::landed},
        {"before window missing, after lacks the text", Probe{5}, Probe{5, 0, 0, "hello"},
         Verdict::inconclusive},
        {"windows differ", Probe{5, 0, 3, "abcde"}, Probe{5, 3, 0, "мирde"}, Verdict::landed},
        {"windows equal, text absent: a lie", Probe{5, 5, 0, "hello"}, Probe{5, 5, 0, "hello"},
         Verdict::unchanged},
        {"windows equal, text there already", Probe{5, 0, 3, "мирab"}, Probe{5, 3, 0, "мирab"},
         Verdict::inconclusive},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Inserter::axProbeVerdict(text, c.before, c.after), c.verdict) << c.name;

    // The status returned by the write decides only while the probes are inconclusive. A firm
    // verdict overrides it both ways: success with an unchanged field is not a delivery, and an
    // error with the text in place is one. Getting this wrong would lose the text or enter it
    // twice.
    EXPECT_TRUE(Inserter::axDelivered(true, Verdict::inconclusive));
    EXPECT_FALSE(Inserter::axDelivered(true, Verdict::unchanged));
    EXPECT_TRUE(Inserter::axDelivered(false, Verdict::landed));
    EXPECT_FALSE(Inserter::axDelivered(false, Verdict::inconclusive));
}

// Each chunk is sent as a key event of its own, so a pair cut in two would send half a character
// in each.
TEST(DictationTextInserterTyping, ChunksNeverSplitASurrogatePair) {
    struct Case {
        const char* name;
        std::string text;
        int size;
        std::vector<std::size_t> lengths;
    };
    // In the first emoji row the pair takes units 20 and 21, so a cut at 20 would split it; the
    // chunk ends at 19 and the rest is 2 + 1 = 3 units. With one letter less the pair ends exactly
    // at 20 and stays in the first chunk. A size of 1 could never hold a pair, so it is raised to
    // 2.
    const Case cases[] = {
        {"empty", "", 20, {}},
        {"emoji on the border moves whole", repeated("a", 19) + "😀" + "b", 20, {19, 3}},
        {"emoji ends exactly at the border", repeated("a", 18) + "😀" + "b", 20, {20, 1}},
        {"emoji only", repeated("😀", 11), 20, {20, 2}},
        {"size below two counts as two", repeated("😀", 3), 1, {2, 2, 2}},
        {"Cyrillic", repeated("ж", 45), 20, {20, 20, 5}},
    };
    for (const auto& c : cases) {
        const auto chunks = Inserter::utf16Chunks(c.text, c.size);
        std::vector<std::size_t> lengths;
        std::u16string joined;
        for (const auto& chunk : chunks) {
            lengths.push_back(chunk.size());
            joined += chunk;
            // A chunk ending in a lead surrogate has lost its other half. Calling back() needs a
            // non-empty chunk, and the empty text yields no chunks at all, so the loop does not
            // run for it.
            EXPECT_FALSE(U16_IS_LEAD(chunk.back())) << c.name;
        }
        EXPECT_EQ(lengths, c.lengths) << c.name;
        // Lengths alone would not show a unit repeated or swapped, so the joined chunks are turned
        // back into UTF-8 and compared with the input.
        EXPECT_EQ(
            icutext::fromIcu(icu::UnicodeString(joined.data(), static_cast<std::int32_t>(joined.size()))),
            c.text)
            << c.name;
    }
}

// Passes every call on to the simulated tree and notes each call on an element whose messaging time-out
// was not set to 1 s since it was handed out.
class TimeoutCheckingElements final : public AccessibilityElements {
public:
    explicit TimeoutCheckingElements(AccessibilityElements& inner)
        : inner_(inner) {}

    AXElement systemWide() override { return inner_.systemWide(); }
    // The value is noted whatever status the inner tree returns, and a later call replaces it, so
    // check() compares against the latest time-out set.
    int setMessagingTimeout(const AXElement& element, double seconds) override {
        timeouts_[element.node()] = seconds;
        return inner_.setMessagingTimeout(element, seconds);
    }
    AXRead copyAttribute(const AXElement& element, std::string_view attribute) override {
        check(element, attribute);
        AXRead read = inner_.copyAttribute(element, attribute);
        // An element returned by a read counts as new even if the same node was given a time-out
        // earlier. Without this erase, a second read of the focused element would be covered by
        // the first one's time-out and a missing call would go unnoticed.
        if (const auto* handedOut = std::get_if<AXElement>(&read.value))
            timeouts_.erase(handedOut->node());
        return read;
    }
    AXRead copyParameterizedAttribute(const AXElement& element, std::string_view attribute,
                                      const AXValue& parameter) override {
        check(element, attribute);
        return inner_.copyParameterizedAttribute(element, attribute, parameter);
    }
    std::pair<int, bool> isAttributeSettable(const AXElement& element, std::string_view attribute) override {
        check(element, attribute);
        return inner_.isAttributeSettable(element, attribute);
    }
    int setAttribute(const AXElement& element, std::string_view attribute, const AXValue& value) override {
        check(element, attribute);
        return inner_.setAttribute(element, attribute, value);
    }
    // The calls from here on name no attribute and are passed on without a time-out check.
    std::pair<int, std::int32_t> pid(const AXElement& element) override { return inner_.pid(element); }
    std::size_t hash(const AXElement& element) override { return inner_.hash(element); }
    std::optional<std::int32_t> frontmostApplicationPid() override {
        return inner_.frontmostApplicationPid();
    }

    // Attribute names in the order of the offending calls, repeats included, so a failing test
    // shows which reads or writes were unbounded.
    std::vector<std::string> unbounded;

private:
    // An element with no time-out and one with a different time-out are noted alike. The exact
    // comparison of doubles works because the value is stored unchanged.
    void check(const AXElement& element, std::string_view attribute) {
        const auto found = timeouts_.find(element.node());
        if (found == timeouts_.end() || found->second != Inserter::messagingTimeout)
            unbounded.emplace_back(attribute);
    }

    // Held by reference, so the wrapped tree must outlive this object.
    AccessibilityElements& inner_;
    std::map<const void*, double> timeouts_;
};

// One delivery stack on mock time: the accessibility tree with two applications, the keyboard's secure
// input, typing to processes and the clipboard paste into the front application.
class DictationTextInserterTest : public ::testing::Test {
protected:
    // The active lease is reached through a static function, so one left open by a test could
    // outlive the fixture's pasteboard and queues. It is settled here, and the work it posted is
    // run, while those members still exist.
    void TearDown() override {
        DictationClipboardLease::settleActiveNow();
        main.runUntilIdle();
    }

    // A null keys pointer stands for a desktop that cannot type to a process. The queue and the
    // accessibility tree fall back to the simulated ones of the fixture, and everything else is
    // shared, so a replaced inserter works on the same fields and clipboard.
    std::shared_ptr<Inserter> makeInserter(ProcessKeyEvents* keys, Executor* queue = nullptr,
                                           AccessibilityElements* ax = nullptr) {
        return std::make_shared<Inserter>(Inserter::Dependencies{
            .elements = ax ? *ax : elements,
            .watchers = keyboard,
            .processKeys = keys,
            .clipboard =
                {
                    .pasteboard = pasteboard,
                    .keys = front,
                    .defaults = defaults,
                    .leaseQueue = leaseQueue,
                    .restoreQueue = restoreQueue,
                    .pasteKey = [] { return std::uint16_t{9}; },
                },
            .queue = queue ? *queue : insertQueue,
        });
    }

    // Uses whatever inserter the test has put in the member, so replacing it redirects later
    // deliveries.
    Result deliver(Inserter::Delivery delivery) {
        auto handle = spawn(main, inserter->deliverOffMain(std::move(delivery)));
        // The delivery hops between queues and pauses on mock time, so nothing finishes until the
        // clock moves; the handle must be done before its result is taken.
        main.advance(5s);
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }

    std::string textOf(const FieldRef& ref) { return elements.field(ref).text; }

    // Texts then go by typing or pasting.
    void focusEmptyNotesWithoutAXWrites() {
        // With the write refused, the text has to take another route, and with the field emptied
        // its final content is exactly what was typed.
        elements.update(notes, [](auto& field) {
            field.settable = false;
            field.text.clear();
            field.selection = {};
        });
        elements.focus(notes);
    }

    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    // The executors below are references obtained from this scheduler, so it has to be declared
    // before them.
    ManualScheduler main;
    Executor& insertQueue = main.makeExecutor(std::string(Inserter::queueLabel));
    Executor& leaseQueue = main.makeExecutor("com.velnor.dictation.clipboard");
    Executor& restoreQueue = main.makeExecutor("utility");
    Executor& app = main.makeExecutor("front application");
    UserDefaults defaults{"velnor-tests-insert", std::make_shared<InMemoryDefaultsStore>()};
    sim::InMemoryPasteboard pasteboard;
    sim::SimulatedPasteTarget front{app, pasteboard, 20ms};
    // The tree is given a way to move the mock clock, so time spent in a simulated call can pass
    // on the same scheduler as the deliveries.
    sim::SimulatedAccessibilityElements elements{[this](Duration d) { main.advance(d); }, main};
    sim::SimulatedKeyboard keyboard;
    sim::SimulatedProcessKeyEvents keys{elements};
    // Members are initialised in the order of declaration, and makeInserter() binds the tree,
    // keyboard, clipboard target, defaults and queues, so this must stay below them.
    std::shared_ptr<Inserter> inserter = makeInserter(&keys);
    // The caret stands after the sixth letter. Positions are UTF-16 units, not the 12 bytes that
    // the word takes in UTF-8.
    FieldRef notes = elements.addField(kNotes, 0, {.text = "Привет", .selection = {6, 0}});
    // Same process but another window, for a move of focus that the pid alone does not reveal.
    FieldRef notesOtherWindow = elements.addField(kNotes, 1, {});
    FieldRef mail = elements.addField(kMail, 0, {});
    FieldRef password = elements.addField(kMail, 0, {.subrole = SimSubrole::secure});
};

// Each way a field takes the accessibility write, and where the text then goes.
TEST_F(DictationTextInserterTest, TheWriteIsVerifiedAndFallsThroughWhenItDidNotLand) {
    const std::string longText = repeated("слово ", 17); // 102 characters
    struct Case {
        const char* name;
        sim::SimulatedAccessibilityElements::Field field;
        std::string text;
        std::string method;
        std::string fieldAfter;
        std::vector<std::string> records;
    };
    // In the second row the write reports success but the count stays at 7, so the verdict is
    // unchanged and the text is typed. In the replaced word row 3 units go for 3 with no text
    // readable, so the probes are inconclusive and the reported success stands. In the last row
    // the count stays at 3 with nothing selected, which proves the lie without any text. The
    // pasted row expects an empty field because the paste is recorded by the front application
    // instead.
    const Case cases[] = {
        {"normal write", {.text = "Привет ", .selection = {7, 0}}, "мир", "ax", "Привет мир", {}},
        {"the field lies, the text is typed",
         {.text = "Привет ", .selection = {7, 0}, .write = Write::lies},
         "мир",
         "pidUnicode",
         "Привет мир",
         {"dictationAXLie"}},
        {"error, yet the text landed",
         {.text = "Привет ", .selection = {7, 0}, .write = Write::errorButLands},
         "мир",
         "ax",
         "Привет мир",
         {"dictationAXSetError"}},
        {"cannot complete: typed, nothing else logged",
         {.text = "Привет ", .selection = {7, 0}, .write = Write::cannotComplete},
         "мир",
         "pidUnicode",
         "Привет мир",
         {}},
        {"not settable and long: pasted", {.text = "", .settable = false}, longText, "cmdv", "", {}},
        {"a word replaced by one of its length, nothing readable back",
         {.text = "мор", .selection = {0, 3}, .charactersReadable = false},
         "мир",
         "ax",
         "мир",
         {}},
        {"the lie seen by the count alone",
         {.text = "abc", .selection = {3, 0}, .charactersReadable = false, .write = Write::lies},
         "de",
         "pidUnicode",
         "abcde",
         {"dictationAXLie"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing over the cases, so only records from this index on belong to the
        // current one.
        const auto before = log.events().size();
        const FieldRef field = elements.addField(kNotes, 2, c.field);
        elements.focus(field);
        EXPECT_EQ(deliver({.text = c.text}), Result::inserted(c.method, kNotes));
        EXPECT_EQ(textOf(field), c.fieldAfter);
        std::vector<std::string> records;
        const auto all = log.events();
        // The delivery's own record and the clipboard records, matched by prefix, are left out;
        // what remains are the notes about a write that went wrong.
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].event != "dictationInsert" && all[i].event.rfind("dictationClipboard", 0) != 0)
                records.push_back(all[i].event);
        EXPECT_EQ(records, c.records);
        const auto insert = log.events("dictationInsert").back();
        EXPECT_EQ(insert.context->at("method"), c.method);
        // Counted in characters, so "мир" is logged as 3 although it takes 6 bytes.
        EXPECT_EQ(insert.context->at("chars"), std::to_string(text::graphemeCount(c.text)));
        // Only the paste borrows the clipboard; a written or typed text must leave it alone.
        EXPECT_EQ(insert.context->at("clipboard"),
                  c.method == "cmdv" ? "promiseRestoreOnReceipt" : "untouched");
    }
    EXPECT_EQ(front.pastes(), std::vector<std::string>{longText});
    EXPECT_EQ(log.events("dictationAXSetError").back().context,
              (VelLog::Context{{"error", "-25200"}, {"landed", "1"}}));
    // The first lie carried the three characters of "мир"; the later one carried two, so front()
    // and back() are not interchangeable here.
    EXPECT_EQ(log.events("dictationAXLie").front().context, (VelLog::Context{{"chars", "3"}}));
    EXPECT_FALSE(log.mentions("мир")) << "the log carries counts, never the text";
}

TEST_F(DictationTextInserterTest, WithoutTheAccessibilityWriteShortTextIsTypedAndTheRestPasted) {
    elements.update(notes, [](auto& field) { field.settable = false; });
    elements.focus(notes);
    // Under 100 characters and free of line breaks, so it is typed, yet long enough for several
    // chunks, with an emoji that must arrive whole.
    const std::string typed = " и ещё немного текста, чтобы вышло больше одного куска 😀 из двадцати";
    EXPECT_EQ(deliver({.text = typed}), Result::inserted("pidUnicode", kNotes));
    EXPECT_EQ(textOf(notes), "Привет" + typed);
    const auto posted = keys.posted();
    // One chunk makes two events, so more than two shows that the text was split.
    ASSERT_GT(posted.size(), 2u);
    for (std::size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].pid, kNotes);
        EXPECT_EQ(posted[i].down, i % 2 == 0) << "each chunk goes down, then up";
    }

    // A process that drops synthetic events gets nothing, and nothing says so: typing is not verified.
    keys.refuseSyntheticEvents(kNotes);
    EXPECT_EQ(deliver({.text = "потеряно"}), Result::inserted("pidUnicode", kNotes));
    EXPECT_EQ(textOf(notes), "Привет" + typed);

    // Only 13 characters, so it is the line break that sends it to paste.
    EXPECT_EQ(deliver({.text = "строка\nвторая"}), Result::inserted("cmdv", kNotes));
    EXPECT_EQ(front.pastes(), std::vector<std::string>{"строка\nвторая"});

    // Where the desktop cannot type to a process, a short text is pasted too.
    inserter = makeInserter(nullptr);
    EXPECT_EQ(deliver({.text = "коротко"}), Result::inserted("cmdv", kNotes));
}

TEST_F(DictationTextInserterTest, APasswordFieldGetsNothingAndMovedFocusOnlyTheClipboard) {
    // A known clipboard content shows the difference between the two refusals: a password field
    // must leave it as it was, while moved focus replaces it with the dictated text.
    pasteboard.writeItems({{{std::string(Pasteboard::plainText), "user"}}});
    elements.focus(notes);
    // Taken while the notes field has focus and reused below, so each later delivery that passes
    // it is compared with this same starting point.
    const auto atRelease = DictationFocusProbe(elements).capture();

    elements.focus(password);
    // Focus has also moved to another app here, but the password verdict comes first. Otherwise
    // the text would be left on the clipboard, as it is for moved focus.
    EXPECT_EQ(deliver({.text = "секрет", .expected = atRelease}), Result::passwordField("ax"));
    EXPECT_TRUE(keys.posted().empty());
    EXPECT_TRUE(front.posted().empty());
    EXPECT_EQ(pasteboard.string(), "user");
    EXPECT_EQ(textOf(password), "");
    EXPECT_EQ(log.only("dictationPasswordField")->context, (VelLog::Context{{"source", "ax"}}));

    // Secure input held by the focused process, whose field names no subrole.
    elements.update(mail, [](auto& field) { field.subrole = SimSubrole::absent; });
    elements.focus(mail);
    keyboard.setSecureInput({true, std::nullopt});
    // No snapshot from the release is passed, so a move of focus cannot be the reason for
    // withholding.
    EXPECT_EQ(deliver({.text = "секрет"}), Result::passwordField("secureInput"));
    EXPECT_EQ(textOf(mail), "");
    // The mail field still has no subrole, so secure input left on could turn the next delivery
    // into a password verdict and hide the focus check.
    keyboard.setSecureInput({});

    EXPECT_EQ(deliver({.text = "письмо", .expected = atRelease}), Result::focusMoved("app"));
    EXPECT_EQ(textOf(mail), "");
    // The text is not lost: it waits on the clipboard for the user to paste it where it belongs.
    EXPECT_EQ(pasteboard.string(), "письмо");
    EXPECT_EQ(log.only("dictationFocusMoved")->context, (VelLog::Context{{"reason", "app"}}));

    elements.focus(notesOtherWindow);
    EXPECT_EQ(deliver({.text = "окно", .expected = atRelease}), Result::focusMoved("window"));
    EXPECT_EQ(textOf(notesOtherWindow), "");
    // None of the deliveries above sent a paste to the front application, even those that put
    // their text on the clipboard.
    EXPECT_TRUE(front.posted().empty());
}

TEST_F(DictationTextInserterTest, AFollowUpGetsOneSpaceUnlessTheCaretFollowsASpaceOrStartsTheField) {
    struct Case {
        const char* name;
        std::string text;
        AXTextRange selection;
        bool followUp;
        std::string after;
        const char* separatorFlag;
    };
    // The last column is the logged followUp value, which tells whether a space was added and not
    // whether the delivery was a follow-up: the row after a space is a follow-up and still logs
    // "0".
    const Case cases[] = {
        {"after a letter", "Привет", {6, 0}, true, "Привет мир", "1"},
        {"after a space", "Привет ", {7, 0}, true, "Привет мир", "0"},
        {"after a line break", "Привет\n", {7, 0}, true, "Привет\nмир", "0"},
        {"at the start", "", {0, 0}, true, "мир", "0"},
        {"not a follow-up", "Привет", {6, 0}, false, "Приветмир", "0"},
    };
    for (const auto& c : cases) {
        elements.update(notes, [&](auto& field) {
            field.text = c.text;
            field.selection = c.selection;
        });
        elements.focus(notes);
        EXPECT_EQ(deliver({.text = "мир", .followUp = c.followUp}), Result::inserted("ax", kNotes)) << c.name;
        EXPECT_EQ(textOf(notes), c.after) << c.name;
        const auto record = log.events("dictationInsert").back();
        EXPECT_EQ(record.context->at("followUp"), c.separatorFlag) << c.name;
        // The added space is not counted: "Привет мир" gains four characters, but the record says
        // 3.
        EXPECT_EQ(record.context->at("chars"), "3") << c.name;
    }

    const auto records = log.events("dictationInsert").size();
    // Empty text succeeds with the method "none" and leaves no insert record.
    EXPECT_EQ(deliver({.text = ""}), Result::inserted("none", kNotes));
    EXPECT_EQ(log.events("dictationInsert").size(), records);
}

// An application that stops answering holds a delivery up for seconds at most.
TEST_F(DictationTextInserterTest, EveryAccessibilityCallCarriesTheOneSecondTimeOut) {
    TimeoutCheckingElements checking(elements);
    inserter = makeInserter(&keys, nullptr, &checking);
    // A lying field takes the delivery through the longest path: the look at what precedes the
    // caret, the write, the probes around it and then typing, so more of the accessibility calls
    // are checked.
    elements.update(notes, [](auto& field) { field.write = Write::lies; });
    elements.focus(notes);
    EXPECT_EQ(deliver({.text = "мир", .followUp = true}), Result::inserted("pidUnicode", kNotes));
    EXPECT_EQ(textOf(notes), "Привет мир");
    // Compared with an empty list instead of testing empty(), so a failure prints the attribute
    // names.
    EXPECT_EQ(checking.unbounded, std::vector<std::string>{});
}

// Two texts handed in back to back: the second waits until the first, typed in three chunks with pauses
// between them, is complete.
TEST_F(DictationTextInserterTest, DeliveriesLandOneAtATimeInTheOrderHandedIn) {
    focusEmptyNotesWithoutAXWrites();
    // 45 letters make chunks of 20, 20 and 5, which leaves pauses in which a later text could slip
    // in if deliveries were not serialised.
    const std::string first = repeated("а", 45);
    const std::string second = "бв";
    // Spawning does not wait for a delivery, so all three are pending before the clock is
    // advanced.
    auto one = spawn(main, inserter->deliverOffMain({.text = first}));
    auto two = spawn(main, inserter->deliverOffMain({.text = second}));
    auto three = spawn(main, inserter->deliverOffMain({.text = "г"}));
    main.advance(5s);
    EXPECT_EQ(one.get(), Result::inserted("pidUnicode", kNotes));
    EXPECT_EQ(two.get(), Result::inserted("pidUnicode", kNotes));
    EXPECT_EQ(three.get(), Result::inserted("pidUnicode", kNotes));
    EXPECT_EQ(textOf(notes), first + second + "г");
}

// Texts handed in from several threads at once, on a real insert queue: each lands whole.
TEST_F(DictationTextInserterTest, DeliveriesFromSeveralThreadsNeverInterleave) {
    focusEmptyNotesWithoutAXWrites();
    // This queue runs on real time, while the clipboard queues stay on the mock clock that nobody
    // advances here. The texts must therefore be short and without line breaks, so that they are
    // typed and need no clipboard.
    SerialQueue queue(std::string(Inserter::queueLabel), Priority::userInitiated);
    inserter = makeInserter(&keys, &queue);
    // Each block is one letter repeated 45 times, 90 bytes in UTF-8. The equal sizes are what
    // allows the result to be cut up again below.
    const std::vector<std::string> blocks{repeated("а", 45), repeated("б", 45), repeated("в", 45),
                                          repeated("г", 45)};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own slot and the vector is never
    // reallocated under them.
    std::vector<std::optional<Result>> results(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = syncWait(inserter->deliverOffMain({.text = blocks[i]}), 10s); });
    // The threads use the blocks, results and inserter by reference, so they must finish before
    // anything is read or goes out of scope.
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, Result::inserted("pidUnicode", kNotes));
    const std::string landed = textOf(notes);
    // The order in which the threads get their turn is open, so the pieces are compared as a set.
    // Cutting every 90 bytes gives back the four blocks only if each landed whole; one foreign
    // chunk inside a block would produce a mixed piece.
    std::set<std::string> seen;
    for (std::size_t at = 0; at < landed.size(); at += blocks[0].size())
        seen.insert(landed.substr(at, blocks[0].size()));
    EXPECT_EQ(seen, std::set<std::string>(blocks.begin(), blocks.end())) << landed;
}

} // namespace
} // namespace velnor
