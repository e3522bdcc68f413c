// The permissions screen's view model as tables, and the window controller against a scripted window
// and confirmation.

#include "Permissions/PermissionsView.hpp"
#include "Permissions/PermissionsWindowController.hpp"
#include "Support/Fixtures/PermissionsRig.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Kind = PermissionKind;
using Status = PermissionStatus;
using Tint = ViewNode::Tint;
using Badge = PermissionsView::Badge;
using testing::PermissionsRig;

// Visits a parent before its children, so the collected nodes stand in drawing-tree order.
void collect(const ViewNode& node, std::vector<const ViewNode*>& out) {
    out.push_back(&node);
    for (const ViewNode& child : node.children)
        collect(child, out);
}

// The pointers lead into the tree passed in and are valid only while it lives.
std::vector<const ViewNode*> flatten(const ViewNode& root) {
    std::vector<const ViewNode*> nodes;
    collect(root, nodes);
    return nodes;
}

// Returns the first button with exactly this title, or null if there is none. When the root is a
// temporary, the result must be used within the same expression.
const ViewNode* button(const ViewNode& root, std::string_view title) {
    for (const ViewNode* node : flatten(root))
        if (node->kind == ViewNode::Kind::button && node->text == title)
            return node;
    return nullptr;
}

// Compares the whole text of a node, so a fragment of a longer line does not match.
bool hasText(const ViewNode& root, std::string_view text) {
    for (const ViewNode* node : flatten(root))
        if (node->kind == ViewNode::Kind::text && node->text == text)
            return true;
    return false;
}

class PermissionsViewTest : public ::testing::Test {
protected:
    PermissionsModel& model() { return *rig.model; }
    // Settles before returning, so that views built afterwards show the new snapshot.
    void read(const PermissionsSnapshot& snapshot) {
        rig.answer = snapshot;
        model().refresh();
        rig.settle();
    }
    PermissionsRig rig;
};

TEST_F(PermissionsViewTest, BadgesFollowTheReadingTheCheckAndTheStatus) {
    // Until a first reading arrives a badge says that checking is under way, whatever the default
    // status is.
    for (const Kind kind : allPermissionKinds)
        EXPECT_EQ(PermissionsView::badge(model(), kind),
                  (Badge{"проверяем…", std::nullopt, Tint::secondary}));
    PermissionsSnapshot snapshot = PermissionsRig::allGranted();
    snapshot.microphone = Status::denied;
    snapshot.systemAudio = Status::notChecked;
    snapshot.notifications = Status::notChecked;
    read(snapshot);
    EXPECT_EQ(PermissionsView::badge(model(), Kind::microphone),
              (Badge{"не выдано", "xmark.circle.fill", Tint::red}));
    EXPECT_EQ(PermissionsView::badge(model(), Kind::accessibility),
              (Badge{"выдано", "checkmark.circle.fill", Tint::green}));
    // The same unchecked status is worded by kind: system audio is "not checked", while
    // notifications below were "not asked".
    EXPECT_EQ(PermissionsView::badge(model(), Kind::systemAudio),
              (Badge{"не проверено", std::nullopt, Tint::secondary}));
    EXPECT_EQ(PermissionsView::badge(model(), Kind::notifications),
              (Badge{"не спрашивали", std::nullopt, Tint::secondary}));

    // Leaves the check unanswered, so the row can be inspected while it runs.
    rig.systemAudio.holdChecks = true;
    // For unchecked system audio the action performed is the check, not a request.
    model().perform(Kind::systemAudio);
    rig.settle();
    EXPECT_EQ(PermissionsView::badge(model(), Kind::systemAudio),
              (Badge{"проверяем…", std::nullopt, Tint::secondary}));
    // Kept in a local because the button lookups return pointers into it.
    const ViewNode row = PermissionsView::row(model(), Kind::systemAudio);
    ASSERT_TRUE(button(row, "Проверить"));
    EXPECT_FALSE(button(row, "Проверить")->enabled) << "disabled while its check runs";

    EXPECT_EQ(PermissionsView::browserBadge({"b", "B", Status::notChecked}),
              (Badge{"не спрашивали", std::nullopt, Tint::secondary}));
    // A denied browser shows its icon alone, with empty text.
    EXPECT_EQ(PermissionsView::browserBadge({"b", "B", Status::denied}),
              (Badge{"", "xmark.circle.fill", Tint::red}));
}

TEST_F(PermissionsViewTest, RowsOfferTheirButtonHintAndResetLinkByStatus) {
    PermissionsSnapshot snapshot = PermissionsRig::allGranted();
    snapshot.microphone = Status::denied;
    snapshot.notifications = Status::denied;
    snapshot.browsers = {};
    read(snapshot);
    struct Case {
        Kind kind;
        // Null means that the row must have no action button at all.
        const char* action;
        bool resetLink;
    };
    const Case cases[] = {
        {Kind::microphone, "Открыть настройки", true},
        {Kind::accessibility, nullptr, false},
        {Kind::automation, nullptr, false},
        {Kind::notifications, "Открыть настройки", false},
    };
    for (const Case& c : cases) {
        const ViewNode row = PermissionsView::row(model(), c.kind);
        int buttons = 0;
        // The reset link is itself a button node, so it is left out of the count and checked
        // separately below.
        for (const ViewNode* node : flatten(row))
            buttons += node->kind == ViewNode::Kind::button && node->text != PermissionsView::resetLinkTitle;
        EXPECT_EQ(buttons, c.action ? 1 : 0) << toString(c.kind);
        if (c.action) {
            EXPECT_TRUE(button(row, c.action)) << toString(c.kind);
        }
        EXPECT_EQ(button(row, PermissionsView::resetLinkTitle) != nullptr, c.resetLink) << toString(c.kind);
    }
    EXPECT_TRUE(hasText(PermissionsView::row(model(), Kind::automation),
                        "Сейчас не запущен ни один браузер: откройте его — он появится здесь."));
    EXPECT_TRUE(hasText(PermissionsView::row(model(), Kind::microphone),
                        "обязательно · Запись вашего голоса — встреч и диктовки."));
    EXPECT_TRUE(
        hasText(PermissionsView::row(model(), Kind::notifications),
                "рекомендуется · Баннер «Обнаружен звонок — записать?» и сообщения о записи. Без уведомлений "
                "они не покажутся."));

    // A reset in progress disables the row's button and link, and no other row's.
    rig.resetter.outcome = TCCResetOutcome::success();
    // The access request is swallowed and its completion is not called. The reset must finish all
    // the same, as the last check shows.
    model().hooks().requestMicrophoneAccess = [](std::function<void(bool)>) {};
    // Holding the reads keeps the reset in progress long enough to look at the rows.
    rig.holdReads = true;
    auto reset = spawn(rig.scheduler, model().performReset(Kind::microphone));
    rig.settle();
    const ViewNode busy = PermissionsView::row(model(), Kind::microphone);
    EXPECT_FALSE(button(busy, "Открыть настройки")->enabled);
    EXPECT_FALSE(button(busy, PermissionsView::resetLinkTitle)->enabled);
    // Notifications are denied too, so their button is there to show that the busy state stays
    // with the microphone.
    EXPECT_TRUE(button(PermissionsView::row(model(), Kind::notifications), "Открыть настройки")->enabled);
    // Answering a read can let another begin, so the held reads are drained until none is left.
    while (!rig.heldReads.empty()) {
        rig.answerRead();
        rig.settle();
    }
    EXPECT_TRUE(reset.isDone());
}

TEST_F(PermissionsViewTest, FootersByModeAndTheListHeight) {
    PermissionsSnapshot snapshot = PermissionsRig::allGranted();
    // Unchecked system audio is not a missing permission, so the wizard still offers to continue.
    snapshot.systemAudio = Status::notChecked;
    read(snapshot);
    int continued = 0;
    const ViewNode wizard =
        PermissionsView::body(model(), PermissionsView::Mode::wizard, [&] { ++continued; });
    ASSERT_TRUE(button(wizard, "Продолжить →"));
    EXPECT_FALSE(button(wizard, "Перезапустить Velnor"));
    EXPECT_TRUE(hasText(wizard, PermissionsView::wizardExplanation));
    // Runs the button's stored action directly, as a click would, and so proves that it is wired
    // to the callback.
    button(wizard, "Продолжить →")->action();
    EXPECT_EQ(continued, 1);
    // A refused microphone is missing, which turns the wizard's button from continuing into
    // skipping.
    snapshot.microphone = Status::denied;
    read(snapshot);
    EXPECT_TRUE(button(PermissionsView::body(model(), PermissionsView::Mode::wizard, [] {}), "Пропустить"));

    bool restartable = false;
    // Captures the flag by reference, so the answer can be changed later without replacing the
    // hook.
    model().hooks().canRestart = [&restartable] { return restartable; };
    const ViewNode window = PermissionsView::body(model(), PermissionsView::Mode::window, [] {});
    EXPECT_FALSE(button(window, "Перезапустить Velnor")->enabled);
    EXPECT_TRUE(button(window, "Готово"));
    EXPECT_TRUE(hasText(window, PermissionsView::helpLine));
    EXPECT_TRUE(hasText(window, PermissionsView::windowExplanation));
    restartable = true;
    // A view tree is a finished value: the one built above keeps its disabled button, so a new
    // body is built to see the changed answer.
    EXPECT_TRUE(
        button(PermissionsView::body(model(), PermissionsView::Mode::window, [] {}), "Перезапустить Velnor")
            ->enabled);

    // The list does not simply get the given height less a fixed margin: 1000 gives 660, a
    // difference of 340, while 600 gives 280, a difference of 320. Without a height the result is
    // 460.
    EXPECT_EQ(PermissionsView::maxListHeight(600.0), 280);
    EXPECT_EQ(PermissionsView::maxListHeight(1000.0), 660);
    EXPECT_EQ(PermissionsView::maxListHeight(std::nullopt), 460);
}

class PermissionsWindowTest : public PermissionsViewTest {
protected:
    // Prepares the answer for the first reading, which happens once a test shows the window. The
    // refused microphone provides a row with a reset link.
    PermissionsWindowTest() {
        rig.answer = PermissionsRig::allGranted();
        rig.answer.microphone = Status::denied;
    }
    int activations = 0;
    std::vector<std::string> confirmations;
    // An index into the button titles: 1 is cancel, the default here, and 0 confirms the reset.
    std::size_t confirmAnswer = 1;
    // Declared after the members its callbacks use, so it is built after them and destroyed before
    // them.
    PermissionsWindowController controller{
        *rig.model, rig.scheduler, [this] { ++activations; },
        [this](std::string title, std::string, std::vector<std::string> buttons) -> Task<std::size_t> {
            // Records the title alone; the explanatory message is ignored.
            confirmations.push_back(title);
            EXPECT_EQ(buttons, (std::vector<std::string>{"Сбросить и выдать заново", "Отмена"}));
            co_return confirmAnswer;
        }};
};

TEST_F(PermissionsWindowTest, ShowBuildsOnceLiveWhileOnScreenAndAnOldNoticeGoesWithAHiddenWindow) {
    controller.show();
    rig.settle();
    ShellWindow* window = controller.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "Разрешения Velnor");
    EXPECT_EQ(window->contentSize(), (ShellWindow::Size{480, 520}));
    EXPECT_TRUE(window->isClosable());
    EXPECT_TRUE(controller.isVisible());
    EXPECT_TRUE(model().isLive());
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(model().hasRead().get());

    (void)model().restart(); // leaves no notice: allowed
    // Taken after a restart that left no notice, so the later increase comes from the refused one.
    const auto revision = controller.contentRevision().get();
    // Refusing the restart is what makes the model leave a notice.
    model().hooks().canRestart = [] { return false; };
    (void)model().restart();
    ASSERT_TRUE(model().notice().get());
    EXPECT_GT(controller.contentRevision().get(), revision) << "the drawing follows the model";
    controller.show();
    EXPECT_TRUE(model().notice().get()) << "a window already on screen keeps its notice";
    // The second show reuses the window and activates the application again.
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(activations, 2);

    // "Готово" closes it, as the close box would.
    const ViewNode content = controller.content();
    // The content is held in a local, so the button and its action outlive the closing they cause.
    button(content, "Готово")->action();
    EXPECT_FALSE(controller.isVisible());
    EXPECT_FALSE(model().isLive());

    controller.show();
    // The notice seen before closing must not greet the user when the window returns.
    EXPECT_EQ(model().notice().get(), std::nullopt);
    EXPECT_TRUE(model().isLive());
    // Closing through the controller ends live updates just as the button did.
    controller.close();
    EXPECT_FALSE(model().isLive());
}

TEST_F(PermissionsWindowTest, AnAnsweredPromptBringsOnlyAVisibleWindowForward) {
    controller.show();
    rig.settle();
    // Showing the window may itself ask for the front, so the test compares with this starting
    // value.
    const auto fronts = controller.window()->frontRequests();
    // The controller has installed this hook on the model; the test calls it in the model's place.
    model().hooks().onPromptAnswered();
    EXPECT_EQ(controller.window()->frontRequests(), fronts + 1);
    // One activation came from showing the window and one from the answered prompt.
    EXPECT_EQ(activations, 2);
    controller.close();
    // The hook stays installed after closing and has to check visibility itself.
    model().hooks().onPromptAnswered();
    EXPECT_EQ(controller.window()->frontRequests(), fronts + 1);
    EXPECT_EQ(activations, 2);
}

TEST_F(PermissionsWindowTest, TheResetLinkAsksForConfirmationAndOnlyTheDestructiveButtonResets) {
    controller.show();
    rig.settle();
    // The microphone is the one refused permission in this fixture, so the first reset link found
    // is its own. The action runs within the expression, while the temporary content still exists.
    button(controller.content(), PermissionsView::resetLinkTitle)->action();
    // The confirmation is a task, so the scheduler must run before its answer takes effect.
    rig.settle();
    EXPECT_EQ(confirmations, std::vector<std::string>{"Сбросить «Микрофон» и выдать заново?"});
    EXPECT_EQ(model().resetCandidate().get(), std::nullopt) << "cancelled";
    // Cancelling must clear the candidate without any call reaching the resetter.
    EXPECT_TRUE(rig.resetter.resets.empty());

    confirmAnswer = 0;
    button(controller.content(), PermissionsView::resetLinkTitle)->action();
    rig.settle();
    // The outer list holds the calls and the inner one the services of a call: one reset, for the
    // microphone alone.
    EXPECT_EQ(rig.resetter.resets, std::vector<std::vector<TCCService>>{{TCCService::microphone}});
    // The candidate is cleared after a confirmed reset too, so the next link starts afresh.
    EXPECT_EQ(model().resetCandidate().get(), std::nullopt);
}

} // namespace
} // namespace velnor
