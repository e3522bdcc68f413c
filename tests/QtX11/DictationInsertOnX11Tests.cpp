// Dictated text delivered into another application on a private X11 desktop: the Qt tests' Xvfb, a
// session bus, the accessibility bus and a Qt application with a plain and a password field, each
// started here and ended by its process id. The inserter is made as the application makes it, on the
// desktop's own hosts: AT-SPI, XTest typing, the Qt clipboard and the XTest paste chord.

#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/DictationFocus.hpp"
#include "Dictation/DictationTextInserter.hpp"
#include "Platform/Fixtures/AccessibleDesktop.hpp"
#include "Platform/Host/AtspiAccessibilityElements.hpp"
#include "Platform/Host/LinuxKeyboardWatchers.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11KeyEventTaps.hpp"
#include "Platform/Host/X11ProcessKeyEvents.hpp"
#include "Platform/Host/X11SessionKeys.hpp"
#include "Platform/Qt/QtPasteboard.hpp"
#include "QtX11/Fixtures/ClipboardClient.hpp"
#include "QtX11/Fixtures/QtX11TestApp.hpp"
#include "Support/Async.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace velnor {

void PrintTo(const DictationTextInserter::Result& result, std::ostream* out) {
    *out << static_cast<int>(result.kind) << " " << result.detail << " pid " << result.pid.value_or(-1);
}

namespace {

using namespace std::chrono_literals;
using Inserter = DictationTextInserter;
using Result = Inserter::Result;

// The accessibility interface with every write of the focused text refused, as an application that
// does not take them: reads still answer.
class WritesRefused final : public AccessibilityElements {
public:
    explicit WritesRefused(AccessibilityElements& inner)
        : inner_(inner) {}

    AXElement systemWide() override { return inner_.systemWide(); }
    int setMessagingTimeout(const AXElement& element, double seconds) override {
        return inner_.setMessagingTimeout(element, seconds);
    }
    AXRead copyAttribute(const AXElement& element, std::string_view attribute) override {
        return inner_.copyAttribute(element, attribute);
    }
    AXRead copyParameterizedAttribute(const AXElement& element, std::string_view attribute,
                                      const AXValue& parameter) override {
        return inner_.copyParameterizedAttribute(element, attribute, parameter);
    }
    std::pair<int, bool> isAttributeSettable(const AXElement&, std::string_view) override {
        return {AXStatus::success, false};
    }
    int setAttribute(const AXElement&, std::string_view, const AXValue&) override {
        return AXStatus::attributeUnsupported;
    }
    std::pair<int, std::int32_t> pid(const AXElement& element) override { return inner_.pid(element); }
    std::size_t hash(const AXElement& element) override { return inner_.hash(element); }
    std::optional<std::int32_t> frontmostApplicationPid() override {
        return inner_.frontmostApplicationPid();
    }

private:
    AccessibilityElements& inner_;
};

// The desktop, once for the program: libatspi connects to one accessibility bus per process.
struct Desktop {
    AccessibleDesktop bus;
    std::shared_ptr<X11Connection> display;
    std::unique_ptr<AtspiAccessibilityElements> elements;

    bool start() {
        if (!bus.start(testing::qtX11Display()))
            return false;
        display = X11Connection::open(testing::qtX11Display());
        elements = std::make_unique<AtspiAccessibilityElements>(display);
        return display != nullptr;
    }
};

class DictationInsertOnX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::qtX11TestApp();
        desktop = new Desktop;
        started = desktop->start();
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << desktop->bus.log(); }
    void TearDown() override {
        DictationClipboardLease::settleActiveNow();
        main.runUntilIdle();
    }

    // Made as the composition root makes it; the paste key is read on the test's thread, which is Qt's.
    std::shared_ptr<Inserter> makeInserter(AccessibilityElements& elements) {
        return Inserter::make({
            .elements = elements,
            .watchers = watchers,
            .processKeys = &typing,
            .pasteboard = pasteboard,
            .keys = *pasteKeys.keys,
            .layout = *pasteKeys.layout,
            .mainQueue = main,
            .defaults = defaults,
            .insertQueue = main,
            .leaseQueue = leaseQueue,
            .restoreQueue = restoreQueue,
        });
    }

    // Started, and its field focused as the accessibility bus shows it.
    void startApp(std::unique_ptr<FieldsApp>& app, const std::string& focused) {
        app = std::make_unique<FieldsApp>(desktop->bus, focused);
        ASSERT_TRUE(app->says("ready")) << app->output();
        DictationFocusProbe probe(*desktop->elements);
        ASSERT_TRUE(PrivateBus::waitUntil([&] {
            const DictationFocusSnapshot now = probe.capture();
            return now.elementKey.has_value() && now.pid == app->pid();
        }));
    }

    // Mock time paces the typing and the clipboard's steps; Qt's events answer the field reading our
    // clipboard.
    Result deliver(Inserter& inserter, Inserter::Delivery delivery) {
        auto handle = spawn(main, inserter.deliverOffMain(std::move(delivery)));
        EXPECT_TRUE(pump([&] {
            main.advance(5ms);
            return handle.isDone();
        }));
        return handle.isDone() ? handle.get() : Result::focusMoved("not delivered");
    }

    static bool pump(const std::function<bool()>& done) { return testing::processEventsUntil(done, 30s); }

    ManualScheduler main;
    Executor& leaseQueue = main.makeExecutor("com.velnor.dictation.clipboard");
    Executor& restoreQueue = main.makeExecutor("com.velnor.dictation.utility");
    UserDefaults defaults{"velnor-tests-x11-insert", std::make_shared<InMemoryDefaultsStore>()};
    LinuxKeyboardWatchers watchers;
    QtPasteboard pasteboard;
    X11ProcessKeyEvents typing{desktop->display};
    X11KeyEventTaps taps{testing::qtX11Display()};
    X11PasteKeys pasteKeys = makeX11PasteKeys(desktop->display, taps);
    std::unique_ptr<FieldsApp> app;

    static Desktop* desktop;
    static bool started;
};

Desktop* DictationInsertOnX11Test::desktop = nullptr;
bool DictationInsertOnX11Test::started = false;

// Written through AT-SPI and verified by reading the field back; follow-ups go in after an emoji,
// whose offsets AT-SPI counts in characters and the platform in UTF-16 units.
TEST_F(DictationInsertOnX11Test, TextWrittenThroughTheAccessibilityBusLandsAndIsVerified) {
    startApp(app, "plain");
    const auto inserter = makeInserter(*desktop->elements);
    const std::int32_t pid = app->pid();

    EXPECT_EQ(deliver(*inserter, {.text = "Привет, мир"}), Result::inserted("ax", pid));
    EXPECT_TRUE(app->says("text:Привет, мир")) << app->output();
    EXPECT_EQ(deliver(*inserter, {.text = "😀 ok", .followUp = true}), Result::inserted("ax", pid));
    EXPECT_TRUE(app->says("text:Привет, мир 😀 ok")) << app->output();
    EXPECT_EQ(deliver(*inserter, {.text = "и 👍🏽 ещё", .followUp = true}),
              Result::inserted("ax", pid));
    EXPECT_TRUE(app->says("text:Привет, мир 😀 ok и 👍🏽 ещё")) << app->output();
    // Nothing went twice: a write judged as not landed would have been typed as well.
    EXPECT_FALSE(app->hasLine("text:Привет, мир 😀 ok и 👍🏽 ещё и 👍🏽 ещё"))
        << app->output();

    // The field as the platform counts it: UTF-16 units on both sides of the emoji.
    AccessibilityElements& elements = *desktop->elements;
    const AXElement system = elements.systemWide();
    elements.setMessagingTimeout(system, Inserter::messagingTimeout);
    const AXRead focused = elements.copyAttribute(system, "AXFocusedUIElement");
    const auto* field = std::get_if<AXElement>(&focused.value);
    ASSERT_NE(field, nullptr);
    elements.setMessagingTimeout(*field, Inserter::messagingTimeout);
    // "Привет, мир " 12, "😀" 2, " ok и " 6, "👍🏽" 4, " ещё" 4.
    EXPECT_EQ(elements.copyAttribute(*field, "AXNumberOfCharacters").value, AXValue(std::int64_t{28}));
    EXPECT_EQ(elements.copyAttribute(*field, "AXSelectedTextRange").value, AXValue(AXTextRange{28, 0}));
    EXPECT_EQ(elements.copyParameterizedAttribute(*field, "AXStringForRange", AXTextRange{12, 2}).value,
              AXValue(std::string("😀")));
    EXPECT_EQ(elements.copyParameterizedAttribute(*field, "AXStringForRange", AXTextRange{14, 10}).value,
              AXValue(std::string(" ok и 👍🏽")));
}

// Where the application takes no accessibility write: a short text is typed through XTest (Cyrillic
// on keys borrowed for the moment), a long one goes by the paste chord, and the user's clipboard
// comes back after the field read ours.
TEST_F(DictationInsertOnX11Test, WithoutWritesShortTextIsTypedAndLongTextPastedWithTheClipboardGivenBack) {
    startApp(app, "plain");
    WritesRefused refusing(*desktop->elements);
    const auto inserter = makeInserter(refusing);
    const std::int32_t pid = app->pid();

    EXPECT_EQ(deliver(*inserter, {.text = "Щука и ёж"}), Result::inserted("pidUnicode", pid));
    EXPECT_TRUE(app->says("text:Щука и ёж")) << app->output();

    testing::ClipboardClient user(testing::qtX11Display());
    const int before = pasteboard.changeCount();
    user.own("текст пользователя");
    ASSERT_TRUE(pump([&] { return pasteboard.changeCount() > before; }));
    std::string longText;
    for (int i = 0; i < 17; ++i)
        longText += " слово"; // 102 characters
    EXPECT_EQ(deliver(*inserter, {.text = longText, .followUp = false}), Result::inserted("cmdv", pid));
    EXPECT_TRUE(app->says("text:Щука и ёж" + longText, pump)) << app->output();
    ASSERT_TRUE(pump([&] {
        main.advance(10ms);
        return DictationClipboardLease::active() == nullptr;
    }));
    EXPECT_EQ(testing::ClipboardClient(testing::qtX11Display()).read(pump), "текст пользователя");
}

// The password field gets nothing, by any route.
TEST_F(DictationInsertOnX11Test, ThePasswordFieldReceivesNothing) {
    startApp(app, "password");
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writes taken" : "writes refused");
        WritesRefused refusing(*desktop->elements);
        const auto inserter = makeInserter(writable ? static_cast<AccessibilityElements&>(*desktop->elements)
                                                    : static_cast<AccessibilityElements&>(refusing));
        EXPECT_EQ(deliver(*inserter, {.text = "секрет"}), Result::passwordField("ax"));
        std::string longText(120, 'x');
        EXPECT_EQ(deliver(*inserter, {.text = longText}), Result::passwordField("ax"));
    }
    // The field's own change lines would show anything that reached it.
    testing::processEventsUntil([&] { return app->output().find("secret:") != std::string::npos; }, 500ms);
    EXPECT_EQ(app->output().find("secret:"), std::string::npos) << app->output();
}

} // namespace
} // namespace velnor
