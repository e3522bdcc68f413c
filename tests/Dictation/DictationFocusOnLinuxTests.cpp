// The focus probe and typing on a private Linux desktop: Xvfb, a session bus, the accessibility bus
// and a Qt application with a plain and a password field, each started here and ended by its process
// id.

#include "Dictation/DictationFocus.hpp"
#include "Platform/Fixtures/AccessibleDesktop.hpp"
#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Host/AtspiAccessibilityElements.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11ProcessKeyEvents.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// The desktop, once for the suite: its own X server under the accessible desktop.
struct Desktop {
    XServer x;
    AccessibleDesktop bus;
    std::shared_ptr<X11Connection> display;
    std::unique_ptr<AtspiAccessibilityElements> elements;

    bool start() {
        if (!x.start() || !bus.start(x.display()))
            return false;
        display = X11Connection::open(x.display());
        elements = std::make_unique<AtspiAccessibilityElements>(display);
        return display != nullptr;
    }
};

class DictationFocusOnLinuxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop = new Desktop;
        started = desktop->start();
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << desktop->x.log() << desktop->bus.log(); }

    // The app's focused element as the probe sees it, once the app lists it on the bus.
    DictationFocusSnapshot focusOf(const FieldsApp& app) {
        DictationFocusProbe probe(*desktop->elements);
        DictationFocusSnapshot snapshot;
        PrivateBus::waitUntil([&] {
            snapshot = probe.capture();
            return snapshot.elementKey.has_value() && snapshot.pid == app.pid();
        });
        return snapshot;
    }

    // The focused element itself, with the probe's time-out.
    AXElement focusedElement() {
        AccessibilityElements& elements = *desktop->elements;
        const AXElement system = elements.systemWide();
        elements.setMessagingTimeout(system, DictationFocusProbe::messagingTimeout);
        const AXRead read = elements.copyAttribute(system, "AXFocusedUIElement");
        const auto* element = std::get_if<AXElement>(&read.value);
        if (!element)
            return {};
        elements.setMessagingTimeout(*element, DictationFocusProbe::messagingTimeout);
        return *element;
    }

    static Desktop* desktop;
    static bool started;
};

Desktop* DictationFocusOnLinuxTest::desktop = nullptr;
bool DictationFocusOnLinuxTest::started = false;

TEST_F(DictationFocusOnLinuxTest, CaptureNamesTheProcessItsWindowAndTheKindOfField) {
    struct Case {
        std::string focused;
        DictationFocusSnapshot::Subrole subrole;
    };
    const Case cases[] = {
        {"plain", DictationFocusSnapshot::Subrole::readable(std::nullopt)},
        {"password", DictationFocusSnapshot::Subrole::readable("AXSecureTextField")},
    };
    std::optional<std::size_t> plainField;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focused);
        FieldsApp app(desktop->bus, c.focused);
        ASSERT_TRUE(app.says("ready")) << app.output();
        const DictationFocusSnapshot snapshot = focusOf(app);
        EXPECT_EQ(snapshot.pid, app.pid());
        EXPECT_EQ(desktop->elements->frontmostApplicationPid(), app.pid());
        EXPECT_EQ(snapshot.subrole, c.subrole);
        EXPECT_EQ(snapshot.isSecureField(), c.focused == "password");
        EXPECT_TRUE(snapshot.windowKey.has_value());
        EXPECT_NE(snapshot.windowKey, snapshot.elementKey);
        // The key names the element: the same field gives the same key, the other field another.
        EXPECT_EQ(DictationFocusProbe(*desktop->elements).capture().elementKey, snapshot.elementKey);
        if (c.focused == "plain")
            plainField = snapshot.elementKey;
        else
            EXPECT_NE(snapshot.elementKey, plainField);
    }
}

TEST_F(DictationFocusOnLinuxTest, TextWrittenThroughTheAccessibilityBusLandsAndReadsBack) {
    FieldsApp app(desktop->bus, "plain");
    ASSERT_TRUE(app.says("ready")) << app.output();
    ASSERT_TRUE(focusOf(app).elementKey);
    AccessibilityElements& elements = *desktop->elements;
    const AXElement field = focusedElement();
    ASSERT_TRUE(field);
    EXPECT_EQ(elements.pid(field), std::make_pair(AXStatus::success, std::int32_t(app.pid())));
    EXPECT_EQ(elements.isAttributeSettable(field, "AXSelectedText"), std::make_pair(AXStatus::success, true));
    EXPECT_EQ(DictationFocusProbe(elements).cursorContext(), DictationCursorContext::atStart());

    ASSERT_EQ(elements.setAttribute(field, "AXSelectedText", std::string("Привет, мир")), AXStatus::success);
    EXPECT_TRUE(app.says("text:Привет, мир")) << app.output();
    // Offsets and counts in UTF-16 units; the caret after the written text.
    EXPECT_EQ(elements.copyAttribute(field, "AXValue").value, AXValue(std::string("Привет, мир")));
    EXPECT_EQ(elements.copyAttribute(field, "AXNumberOfCharacters").value, AXValue(std::int64_t{11}));
    EXPECT_EQ(elements.copyAttribute(field, "AXSelectedTextRange").value, AXValue(AXTextRange{11, 0}));
    EXPECT_EQ(elements.copyParameterizedAttribute(field, "AXStringForRange", AXTextRange{8, 3}).value,
              AXValue(std::string("мир")));
    EXPECT_EQ(elements.copyParameterizedAttribute(field, "AXStringForRange", AXTextRange{8, 4}).status,
              AXStatus::illegalArgument);
    EXPECT_EQ(DictationFocusProbe(elements).cursorContext(), DictationCursorContext::after("р"));

    // A second write goes in at the caret.
    ASSERT_EQ(elements.setAttribute(field, "AXSelectedText", std::string("!")), AXStatus::success);
    EXPECT_TRUE(app.says("text:Привет, мир!")) << app.output();
}

TEST_F(DictationFocusOnLinuxTest, TypedTextLandsOnlyInTheTargetProcess) {
    FieldsApp app(desktop->bus, "plain");
    ASSERT_TRUE(app.says("ready")) << app.output();
    X11ProcessKeyEvents typing(desktop->display);
    // Another process: X11 cannot post to it, so nothing is typed.
    EXPECT_FALSE(typing.postUnicode(app.pid() + 1, u"no", true));
    // Keys of the keyboard map (with and without Shift) and borrowed ones for Cyrillic and an emoji
    // (a surrogate pair).
    const std::u16string text = u"Щука ok! \U0001F600";
    ASSERT_TRUE(typing.postUnicode(app.pid(), text, true));
    EXPECT_TRUE(typing.postUnicode(app.pid(), text, false));
    EXPECT_TRUE(app.says("text:Щука ok! 😀")) << app.output();
    EXPECT_EQ(typing.skippedCharacters(), 0u);

    // A lone surrogate and a control character have no key symbol: skipped and counted, the rest
    // typed.
    const std::u16string broken{u'я', char16_t(0xD83D), u'\x01', u'ю'};
    ASSERT_TRUE(typing.postUnicode(app.pid(), broken, true));
    EXPECT_TRUE(app.says("text:Щука ok! 😀яю")) << app.output();
    EXPECT_EQ(typing.skippedCharacters(), 2u);
}

TEST_F(DictationFocusOnLinuxTest, AnApplicationThatStopsAnsweringCostsOnlyTheTimeOut) {
    FieldsApp app(desktop->bus, "plain");
    ASSERT_TRUE(app.says("ready")) << app.output();
    ASSERT_TRUE(focusOf(app).elementKey);
    AccessibilityElements& elements = *desktop->elements;
    const AXElement field = focusedElement();
    ASSERT_TRUE(field);

    app.pause();
    // Two callers at once: each gets its answer, neither waits for the application.
    AXRead fromOtherThread;
    std::thread other([&] { fromOtherThread = elements.copyAttribute(field, "AXSelectedTextRange"); });
    EXPECT_EQ(elements.copyAttribute(field, "AXValue").status, AXStatus::cannotComplete);
    EXPECT_EQ(elements.setAttribute(field, "AXSelectedText", std::string("x")), AXStatus::cannotComplete);
    other.join();
    EXPECT_EQ(fromOtherThread.status, AXStatus::cannotComplete);
    EXPECT_EQ(DictationFocusProbe(elements).cursorContext(), DictationCursorContext::unreadable());
    // The display still answers for the frontmost application.
    EXPECT_EQ(elements.frontmostApplicationPid(), app.pid());

    app.resume();
    EXPECT_TRUE(PrivateBus::waitUntil(
        [&] { return elements.copyAttribute(field, "AXValue").status == AXStatus::success; }));
    // The refused write never reached the field.
    EXPECT_EQ(app.output().find("text:x"), std::string::npos) << app.output();
}

} // namespace
} // namespace velnor
