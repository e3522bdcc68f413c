/*
 * Tests the general settings tab as a whole, on top of a storage controller fixture and the rig of
 * simulated collaborators. The tab is created, shown and drawn on the main queue; tests act on
 * nodes of the drawn tree and then read the settings or draw again. What the tab receives at
 * construction, such as the microphone list, needs a rebuild through makeTab() to take effect,
 * while published values and notifications reach the living tab.
 */
#include "Platform/BundleInfo.hpp"
#include "Platform/ShellWindow.hpp"
#include "Support/Fixtures/SettingsRig.hpp"
#include "Support/Fixtures/StorageControllerFixture.hpp"
#include "Views/Fixtures/GeneralTabRig.hpp"
#include "Views/GeneralTab.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Ids = GeneralTab::Ids;
using State = DictationController::State;

// One base brings the scheduler and the storage controller, the other the simulated collaborators.
// Both are complete before the members below are initialised, so those may use them.
class GeneralTabTest : public StorageControllerFixture, public testing::GeneralTabRig {
protected:
    // The constructor body runs after all members are initialised, so the tab finds the settings
    // rig ready.
    GeneralTabTest() { makeTab(); }
    // Takes the tab down on the main queue while the settings and both bases still exist. Leaving
    // it to member destruction would skip disappear() and run outside onMain().
    ~GeneralTabTest() override {
        onMain([&] {
            if (tab)
                tab->disappear();
            tab.reset();
        });
    }

    GeneralTab::Dependencies dependencies() {
        // The qualified name is needed: this method hides the rig's method of the same name.
        return GeneralTabRig::dependencies(scheduler, rig.settings, controller, rig.client);
    }
    void makeTab() {
        onMain([&] {
            // Destroys the old tab first, so that two tabs never listen to the same settings and
            // notifications at once.
            tab.reset();
            tab = std::make_unique<GeneralTab>(dependencies());
            tab->appear();
        });
    }
    ViewNode body() {
        return onMain([&] { return tab->body(); });
    }
    // Reads just the node's own text, not that of its children. An absent node gives none, which
    // differs from an empty text, so the result also serves as a check for presence.
    std::optional<std::string> textOf(std::string_view id) {
        const ViewNode root = body();
        const ViewNode* node = findNode(root, id);
        if (!node)
            return std::nullopt;
        return node->text;
    }

    // The settings store and the tab are the main queue's.
    Executor::RunningScope mainScope{&scheduler};
    // Declared after the main queue scope and before the tab, so it is created inside that scope
    // and outlives the tab that uses it.
    testing::SettingsRig rig{scheduler};
    std::unique_ptr<GeneralTab> tab;
};

TEST_F(GeneralTabTest, EightSectionsInOrderAndUpdatesOnlyWithAController) {
    const std::vector<std::string> expected = {"Пользователь", "Запуск",   "Аудио",     "Разрешения",
                                               "Диктовка",     "Хранение", "Поддержка", "О программе"};
    for (const bool withUpdates : {false, true}) {
        SCOPED_TRACE(withUpdates);
        updatesSection = withUpdates ? std::function<ViewNode()>([] {
            return ViewNode::styledText("обновления").withId("updates");
        })
                                     : nullptr;
        // Needed on each pass, since the updates content is handed over when the tab is
        // constructed.
        makeTab();
        const ViewNode root = body();
        std::vector<std::string> sections;
        for (const auto& child : root.children) {
            EXPECT_EQ(child.kind, ViewNode::Kind::section);
            sections.push_back(child.label);
        }
        EXPECT_EQ(sections, expected);
        // The updates node is looked up in the whole tree while the list of sections stays at
        // eight, so it has to appear inside an existing section and not as a ninth.
        EXPECT_EQ(findNode(root, "updates") != nullptr, withUpdates);
        EXPECT_EQ(textOf(Ids::version), "3.1.4 (сборка 159)");
    }
}

TEST_F(GeneralTabTest, VersionTextGivesAQuestionMarkForEachMissingKey) {
    struct Case {
        std::optional<BundleInfo::Dictionary> info;
        std::string text;
    };
    // In the third row the build number is the integer 318 instead of text, and it counts as
    // missing. No dictionary at all gives the same result as an empty one.
    const std::vector<Case> cases = {
        {BundleInfo::Dictionary{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "318"}},
         "2.4.1 (сборка 318)"},
        {BundleInfo::Dictionary{{"CFBundleShortVersionString", "2.4.1"}}, "2.4.1 (сборка ?)"},
        {BundleInfo::Dictionary{{"CFBundleShortVersionString", "2.4.1"},
                                {"CFBundleVersion", std::int64_t{318}}},
         "2.4.1 (сборка ?)"},
        {BundleInfo::Dictionary{}, "? (сборка ?)"},
        {std::nullopt, "? (сборка ?)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GeneralTab::appVersion(BundleInfo("/nowhere", c.info)), c.text);
}

TEST_F(GeneralTabTest, MicrophonePickerListsTheDevicesAndWarnsOfAMissingOne) {
    struct Case {
        const char* name;
        std::optional<std::string> selected;
        std::string selection;
        bool missingLine;
    };
    // The unplugged device stays selected and brings up the warning. Empty text selects the system
    // default just as an unset value does, and raises no warning.
    const std::vector<Case> cases = {
        {"system default", std::nullopt, "", false},
        {"a present device", "headset", "headset", false},
        {"an unplugged device", "gone-mic", "gone-mic", true},
        {"empty text", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] { rig.settings.selectedMicrophone().set(c.selected); });
        const ViewNode root = body();
        const ViewNode* picker = findNode(root, Ids::microphone);
        ASSERT_TRUE(picker);
        // The list is the same in all cases: a missing device is not added to the choices even
        // though it is the current selection.
        EXPECT_EQ(picker->choices,
                  (std::vector<ViewNode::Choice>{
                      {"", "По умолчанию"}, {"usb-1", "USB Mic"}, {"headset", "Гарнитура"}}));
        EXPECT_EQ(picker->selection, c.selection);
        const ViewNode* line = findNode(root, Ids::microphoneMissing);
        EXPECT_EQ(line != nullptr, c.missingLine);
        if (line) {
            EXPECT_EQ(line->text, GeneralTab::missingMicrophoneText);
            EXPECT_EQ(line->tint, ViewNode::Tint::orange);
        }
        EXPECT_EQ(rig.settings.selectedMicrophone().get(), c.selected) << "the setting keeps its value";
    }
    onMain([&] { EXPECT_TRUE(chooseIn(tab->body(), Ids::microphone, "usb-1")); });
    EXPECT_EQ(rig.settings.selectedMicrophone().get(), std::optional<std::string>("usb-1"));
    onMain([&] { EXPECT_TRUE(chooseIn(tab->body(), Ids::microphone, "")); });
    // Choosing the default entry removes the stored value rather than storing its empty id.
    EXPECT_EQ(rig.settings.selectedMicrophone().get(), std::nullopt);

    microphones.clear();
    makeTab();
    EXPECT_EQ(findNode(body(), Ids::microphone)->choices,
              (std::vector<ViewNode::Choice>{{"", "По умолчанию"}}));
}

TEST_F(GeneralTabTest, NameIsStoredAsTypedAndPermissionsButtonAsksForTheWindow) {
    // The spaces at both ends are part of the check: the field must not trim what the user types.
    onMain([&] { EXPECT_TRUE(typeInto(tab->body(), Ids::userName, "  Алекс ")); });
    EXPECT_EQ(rig.settings.userName().get(), "  Алекс ");
    int asked = 0;
    // The subscription is kept in a local so that it is still in force when the button is pressed.
    // The tab only posts a request; opening the window is left to whoever observes it.
    Subscription observer = center.addObserver(std::string(GeneralTab::openPermissionsWindowNotification),
                                               nullptr, [&](const Notification&) { ++asked; });
    onMain([&] { EXPECT_TRUE(pressNode(tab->body(), Ids::permissions)); });
    EXPECT_EQ(asked, 1);
}

TEST_F(GeneralTabTest, RetentionNoticeGoesOnAcknowledgementOrAChangeAndStaysGone) {
    for (const bool byChange : {false, true}) {
        SCOPED_TRACE(byChange);
        // Runs on both passes because the first one dismisses the notice. It sets the stored flag
        // as well as the live setting, so the check of the reopened store below cannot pass merely
        // because nothing was stored.
        onMain([&] {
            rig.settings.defaults().set("audioRetentionNoticePending", true);
            rig.settings.audioRetentionNoticePending().set(true);
        });
        ASSERT_TRUE(textOf(Ids::retentionNotice));
        onMain([&] {
            if (byChange)
                EXPECT_TRUE(chooseIn(tab->body(), Ids::retention, "days90"));
            else
                EXPECT_TRUE(pressNode(tab->body(), Ids::retentionAcknowledge));
        });
        EXPECT_FALSE(textOf(Ids::retentionNotice));
        // A store read anew, as at the next opening, has no notice to show.
        testing::SettingsRig reopened{scheduler, rig.defaultsStore};
        // The second rig shares the same store but reads it from the start, so this shows that the
        // dismissal was saved and not just held in memory.
        EXPECT_FALSE(reopened.settings.audioRetentionNoticePending().get());
    }
    // Set by the second pass, where picking 90 days both changed the setting and dismissed the
    // notice.
    EXPECT_EQ(rig.settings.audioRetention().get(), AudioRetention::days90);
    EXPECT_EQ(textOf(Ids::retentionExplanation), explanation(AudioRetention::days90));
    const ViewNode root = body();
    std::vector<std::string> titles;
    for (const auto& choice : findNode(root, Ids::retention)->choices)
        titles.push_back(choice.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"7 дней", "30 дней (по умолчанию)", "90 дней", "Всегда",
                                                "Не хранить после обработки"}));
}

TEST_F(GeneralTabTest, AudioNoteFollowsTheServersRecognitionAtOnce) {
    EXPECT_EQ(textOf(Ids::audioNote), "Аудио сохраняется локально, на сервер не отправляется.");
    // The revision is compared before and after because the text alone would not prove a redraw:
    // textOf() draws a new tree in any case.
    std::uint64_t before = tab->revision().get();
    serverAsr.set(true);
    EXPECT_GT(tab->revision().get(), before) << "the tab redraws";
    EXPECT_EQ(textOf(Ids::audioNote), "Аудио отправляется на ваш сервер для распознавания.");
}

TEST_F(GeneralTabTest, ReactionsToTheWorldAroundTheTab) {
    // Refers into the current tab, so makeTab() must not be called while it is in use.
    auto& dictation = tab->dictation();
    // A dictation state value refreshes the permissions.
    accessibilityGranted = false;
    // Changing the field above tells the section nothing; this value is what makes it ask for the
    // permissions again. The rig's microphone is authorized throughout, so accessibility is the
    // one permission missing.
    dictationState.set(State::off);
    EXPECT_EQ(dictation.liveDictationState(), State::off);
    EXPECT_EQ(dictation.missingPermissions(),
              std::vector<DictationPermission>{DictationPermission::accessibility});
    // So does the application's activation.
    accessibilityGranted = true;
    // Covers a permission granted in the system settings: no dictation state arrives then, and
    // returning to the application is the signal.
    center.post(std::string(GeneralTab::didBecomeActiveNotification));
    EXPECT_TRUE(dictation.missingPermissions().empty());

    // Another window closing ends a capture and clears its message.
    onMain([&] {
        // An unrelated window, so the reaction does not depend on which window closes. It is shown
        // first because the test is about a window that was open.
        ShellWindow other("Разрешения", {400, 300}, true, false);
        dictation.startRecording();
        dictation.showRecordMessage("сообщение", std::nullopt);
        other.show();
        other.close();
    });
    EXPECT_FALSE(dictation.recordingKey());
    EXPECT_EQ(dictation.recordMessage(), std::nullopt);
    EXPECT_FALSE(pause.paused());

    // A key change clears the message unless a capture runs.
    onMain([&] {
        dictation.showRecordMessage("старое", std::nullopt);
        rig.settings.dictationHotkey().set(DictationHotkey::fn());
    });
    EXPECT_EQ(dictation.recordMessage(), std::nullopt);
    onMain([&] {
        dictation.startRecording();
        dictation.showRecordMessage("во время записи", std::nullopt);
        // Uses a key other than the one set just before, so this is a real change. The running
        // capture is the one difference from the step above, where the message went.
        rig.settings.dictationHotkey().set(DictationHotkey::rightCommand());
    });
    EXPECT_EQ(dictation.recordMessage(), std::optional<std::string>("во время записи"));

    // Leaving the tab ends the capture but keeps its message; coming back clears it.
    onMain([&] { tab->disappear(); });
    // The capture started before the key change was still running until the tab disappeared, so
    // this result comes from leaving the tab.
    EXPECT_FALSE(dictation.recordingKey());
    EXPECT_TRUE(dictation.recordMessage());
    onMain([&] { tab->appear(); });
    EXPECT_EQ(dictation.recordMessage(), std::nullopt);
}

} // namespace
} // namespace velnor
