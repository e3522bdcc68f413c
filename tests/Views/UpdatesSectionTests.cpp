// The updates section's states over a controller whose published state the tests set, and its buttons
// and switch driven as a user would.

#include "Services/Server/UpdateFeed.hpp"
#include "Services/Server/UpdateFeedFetching.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/UpdateController.hpp"
#include "Views/UpdatesSection.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace velnor {
namespace {

using Ids = UpdatesSection::Ids;
using Phase = UpdateController::Phase;
using Tint = ViewNode::Tint;

// Answers with 1.4.0, the version the fixture claims to run, and counts the calls so tests can
// tell whether a check was started.
class CountingFeed final : public UpdateFeedFetching {
public:
    int fetches = 0;
    Task<UpdateFeed> fetchVersionFeed(std::string) override {
        ++fetches;
        UpdateFeed feed;
        feed.latest = "1.4.0";
        co_return feed;
    }
};

// Counts what the buttons start; the install and roll-back themselves are tested with the controller.
class CountingController final : public UpdateController {
public:
    using UpdateController::UpdateController;
    int installs = 0;
    std::vector<bool> rollbacks;
    Task<void> installUpdate() override {
        ++installs;
        // Makes the function a coroutine, so it yields a Task that finishes without doing any of
        // the base class's work.
        co_return;
    }
    Task<void> rollback(bool automatic) override {
        // Keeps the argument as well as the call, so a test can tell a user's roll-back (false)
        // from an automatic one.
        rollbacks.push_back(automatic);
        co_return;
    }
};

class UpdatesSectionTest : public ::testing::Test {
protected:
    // Called from the initialiser of `controller`, so the members it reads (scheduler, temp, feed,
    // defaults) must stay declared above that one.
    UpdateController::Dependencies dependencies() {
        UpdateController::Dependencies deps;
        // Main and blocking work share one manual scheduler, so nothing handed to either queue
        // runs until the test drives it.
        deps.mainQueue = &scheduler;
        deps.blockingQueue = &scheduler;
        deps.feed = feed;
        deps.paths = UpdatePaths{temp.path() / "updates"};
        deps.defaults = defaults;
        deps.current = AppVersionInfo{"1.4.0", 6};
        deps.now = [this] { return scheduler.now(); };
        return deps;
    }

    // Builds version 1.5.0 build 7, one step above the running 1.4.0 build 6; just the notes vary
    // between tests.
    static UpdateOffer offer(std::string notes) {
        return UpdateOffer{AppVersionInfo{"1.5.0", 7}, *Url::parse("https://velnor.example.com/v/1.5.0.zip"),
                           std::string(64, 'a'), std::move(notes), false};
    }
    // Publishes the assessment directly, so the section shows an offer without any feed check
    // having run. The `false` is the blocked flag that ABlockedVersionTurnsTheStatusRed sets to
    // true.
    void offerUpdate(std::string notes = "Быстрее запись", RollbackOption rollback = RollbackOption::none()) {
        controller.assessment().set(
            UpdateAssessment{UpdateStatus::available(offer(std::move(notes))), false, std::move(rollback)});
    }
    static RollbackOption keptCopy() { return RollbackOption::local(AppVersionInfo{"1.3.0", 5}); }
    // Puts a kept copy on disk under the updates folder that dependencies() hands to the
    // controller. Its version and build, 1.3.0 and 5, must agree with the "local|1.3.0 (5)" keys
    // used in WarningsAndTheRefusal.
    void keepPrevious() {
        put(temp.path() / "updates" / "previous" / "Velnor.app" / "Contents" / "Info.json", "{}");
        put(temp.path() / "updates" / "previous" / "previous.json", R"({"version":"1.3.0","build":5})");
    }

    // Returns a reference into `body`, so the tree must outlive it; callers that pass a temporary
    // copy the node instead.
    const ViewNode& node(const ViewNode& body, std::string_view id) {
        const ViewNode* found = findNode(body, id);
        EXPECT_TRUE(found) << id;
        // A missing id records a failure and then yields this empty node, so the caller's
        // remaining checks run rather than dereference null.
        static const ViewNode missing;
        return found ? *found : missing;
    }

    ManualScheduler scheduler;
    TempFolder temp;
    UserDefaults defaults{"updates-section-tests", std::make_shared<InMemoryDefaultsStore>()};
    std::shared_ptr<CountingFeed> feed = std::make_shared<CountingFeed>();
    CountingController controller{dependencies()};
    UpdatesSection section{controller, scheduler};
};

TEST_F(UpdatesSectionTest, BeforeTheFirstCheckOnlyTheStatusTheCheckButtonAndTheSwitchShow) {
    const ViewNode body = section.body();
    EXPECT_EQ(visibleTexts(body),
              (std::vector<std::string>{"Обновления", "Обновления ещё не проверялись", "Проверить",
                                        "Проверять обновления автоматически"}));
    EXPECT_EQ(node(body, Ids::status).tint, Tint::secondary);
    EXPECT_TRUE(node(body, Ids::check).enabled);
    EXPECT_TRUE(node(body, Ids::autoCheck).isOn);
    // These nodes must be absent from the tree altogether, not merely disabled.
    for (const auto id : {Ids::notes, Ids::install, Ids::permissionsWarning, Ids::rollback, Ids::progress})
        EXPECT_FALSE(findNode(body, id)) << id;
}

TEST_F(UpdatesSectionTest, TheButtonsFollowThePhase) {
    // With both an offer and a kept copy in place, the install and roll-back buttons exist in each
    // row below.
    offerUpdate("Быстрее запись", keptCopy());
    struct Row {
        Phase phase;
        bool installWhenIdle;
        std::string install;
        bool installEnabled;
        std::string check;
        bool checkEnabled;
        bool rollbackEnabled;
    };
    // A check in progress disables its own button alone, while downloading and installing disable
    // all three. The install-when-idle caption appears in the idle phase; once a download or
    // install runs, the phase's caption wins even with the flag set. A failed phase leaves the
    // buttons as idle does.
    const Row rows[] = {
        {Phase::idle(), false, "Обновить", true, "Проверить", true, true},
        {Phase::idle(), true, "Обновится после записи", true, "Проверить", true, true},
        {Phase::checking(), false, "Обновить", true, "Проверяем…", false, true},
        {Phase::downloading(), true, "Скачиваем…", false, "Проверить", false, false},
        {Phase::installing(), true, "Устанавливаем…", false, "Проверить", false, false},
        {Phase::failed("Не удалось"), false, "Обновить", true, "Проверить", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.install + " " + row.check);
        controller.phase().set(row.phase);
        controller.installWhenIdle().set(row.installWhenIdle);
        const ViewNode body = section.body();
        EXPECT_EQ(node(body, Ids::install).text, row.install);
        EXPECT_EQ(node(body, Ids::install).enabled, row.installEnabled);
        EXPECT_EQ(node(body, Ids::check).text, row.check);
        EXPECT_EQ(node(body, Ids::check).enabled, row.checkEnabled);
        EXPECT_EQ(node(body, Ids::rollback).text, "Откатить на 1.3.0");
        EXPECT_EQ(node(body, Ids::rollback).enabled, row.rollbackEnabled);
    }
}

TEST_F(UpdatesSectionTest, TheProgressLineShowsTheMessageElseTheDownload) {
    struct Row {
        Phase phase;
        std::optional<std::string> message;
        std::optional<std::string> line;
        Tint tint;
    };
    // A message replaces the download line, as "Идёт запись" does while downloading. The colour
    // follows the phase, not the presence of a message: "Сбой" in the failed phase is red, but a
    // message in the idle phase stays secondary.
    const Row rows[] = {
        {Phase::idle(), std::nullopt, std::nullopt, Tint::secondary},
        {Phase::downloading(), std::nullopt, "Скачиваем обновление…", Tint::secondary},
        {Phase::downloading(), "Идёт запись", "Идёт запись", Tint::secondary},
        {Phase::failed("Сбой"), "Сбой", "Сбой", Tint::red},
        {Phase::idle(), "Не удалось проверить обновления", "Не удалось проверить обновления",
         Tint::secondary},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line.value_or("-"));
        controller.phase().set(row.phase);
        controller.message().set(row.message);
        const ViewNode body = section.body();
        const ViewNode* line = findNode(body, Ids::progress);
        // Has to be an ASSERT, because the line is absent in the first row and the checks below
        // need both pointer and expected text.
        ASSERT_EQ(line != nullptr, row.line.has_value());
        if (line) {
            EXPECT_EQ(line->text, *row.line);
            EXPECT_EQ(line->tint, row.tint);
            EXPECT_EQ(line->font, ViewNode::Font::caption);
        }
    }
}

TEST_F(UpdatesSectionTest, TheNotesShowTrimmedAndOnlyWhenTheyHoldText) {
    offerUpdate("\n  Быстрее запись\n\n");
    ViewNode body = section.body();
    // Refers into `body`, so it must not be used once `body` is reassigned further down.
    const ViewNode& notes = node(body, Ids::notes);
    EXPECT_EQ(visibleTexts(notes), (std::vector<std::string>{"Что нового в 1.5.0", "Быстрее запись"}));
    EXPECT_EQ(notes.spacing, 4);
    EXPECT_TRUE(notes.children.at(0).bold);
    EXPECT_TRUE(notes.children.at(1).selectable);

    // Notes of nothing but whitespace trim to empty, which drops the notes block while the offer
    // and its install button remain.
    offerUpdate(" \n\t\n ");
    body = section.body();
    EXPECT_FALSE(findNode(body, Ids::notes));
    EXPECT_TRUE(findNode(body, Ids::install));
}

TEST_F(UpdatesSectionTest, WarningsAndTheRefusal) {
    // The update warning shows only with an offer.
    auto adHoc = dependencies();
    // Set before the controller is built, since the dependencies are moved into it.
    adHoc.runningIsAdHoc = [] { return true; };
    CountingController signedAdHoc{std::move(adHoc)};
    UpdatesSection adHocSection{signedAdHoc, scheduler};
    EXPECT_FALSE(findNode(adHocSection.body(), Ids::permissionsWarning));
    signedAdHoc.assessment().set(
        UpdateAssessment{UpdateStatus::available(offer("")), false, RollbackOption::none()});
    // Copied rather than bound by reference, as the tree returned by body() is gone after this
    // statement.
    const ViewNode warning = node(adHocSection.body(), Ids::permissionsWarning);
    EXPECT_TRUE(warning.text.starts_with("Перед обновлением закройте"));
    EXPECT_EQ(warning.tint, Tint::orange);
    EXPECT_EQ(warning.symbol, "exclamationmark.triangle");

    // The roll-back note: the refusal, unless a permission warning is there to show.
    keepPrevious();
    auto refusals = controller.rollbackRefusals().get();
    // The key names the copy's source, version and build: local, 1.3.0 and 5, matching the copy
    // written by keepPrevious().
    refusals["local|1.3.0 (5)"] = "Подпись не прошла проверку";
    controller.rollbackRefusals().set(refusals);
    EXPECT_EQ(node(section.body(), Ids::rollbackNote).text, "Откатить нельзя: Подпись не прошла проверку");
    EXPECT_FALSE(findNode(section.body(), Ids::rollback)) << "a refused copy is not offered";

    // With the refusal cleared, the verdict stored next under the same key is what turns the note
    // into the orange warning.
    controller.rollbackRefusals().set({});
    controller.rollbackVerdicts().set({{"local|1.3.0 (5)", UpdateSigningVerdict::resetsPermissions}});
    const ViewNode note = node(section.body(), Ids::rollbackNote);
    EXPECT_TRUE(note.text.starts_with("Перед откатом закройте"));
    EXPECT_EQ(note.tint, Tint::orange);
}

TEST_F(UpdatesSectionTest, ABlockedVersionTurnsTheStatusRed) {
    // The blocked flag overrides the status text: the assessment says up to date, yet the section
    // recommends rolling back.
    controller.assessment().set(UpdateAssessment{UpdateStatus::upToDate(), true, RollbackOption::none()});
    const ViewNode status = node(section.body(), Ids::status);
    EXPECT_EQ(status.text, "Эта версия отозвана — рекомендуем откатить");
    EXPECT_EQ(status.tint, Tint::red);
    EXPECT_TRUE(status.trailing);
}

TEST_F(UpdatesSectionTest, TheButtonsStartTheirTasksOnTheMainQueueAndTheSwitchIsStored) {
    offerUpdate("Быстрее запись", keptCopy());
    // Counts changes of the section's revision, which is what tells a view to redraw.
    std::uint64_t redraws = 0;
    auto counting = section.revision().observe([&](std::uint64_t) { ++redraws; });

    ASSERT_TRUE(pressNode(section.body(), Ids::install));
    ASSERT_TRUE(pressNode(section.body(), Ids::rollback));
    ASSERT_TRUE(pressNode(section.body(), Ids::check));
    EXPECT_EQ(controller.installs, 0) << "started on the main queue, not inside the press";
    scheduler.runUntilIdle();
    EXPECT_EQ(controller.installs, 1);
    // One roll-back, with automatic false because a user pressed the button.
    EXPECT_EQ(controller.rollbacks, std::vector<bool>{false});
    EXPECT_EQ(feed->fetches, 1);
    EXPECT_GT(redraws, 0u) << "the check's phase and assessment redraw the section";

    // Starts the count again so that the switch alone is measured; it must cause exactly one
    // redraw.
    redraws = 0;
    // The switch begins on, as the first test shows with an empty store, so one toggle turns it
    // off in the controller, the defaults and the next tree.
    ASSERT_TRUE(toggleNode(section.body(), Ids::autoCheck));
    EXPECT_FALSE(controller.autoCheckEnabled().get());
    EXPECT_EQ(defaults.object("updates.autoCheck"), DefaultsValue(false));
    EXPECT_FALSE(node(section.body(), Ids::autoCheck).isOn);
    EXPECT_EQ(redraws, 1u);

    // A press whose section is gone before the main queue runs it does nothing.
    auto shortLived = std::make_unique<UpdatesSection>(controller, scheduler);
    // The press queues the check but does not run it, so the section can be destroyed while the
    // work is still waiting.
    ASSERT_TRUE(pressNode(shortLived->body(), Ids::check));
    shortLived.reset();
    scheduler.runUntilIdle();
    // Still the single fetch from the earlier press.
    EXPECT_EQ(feed->fetches, 1);
}

} // namespace
} // namespace velnor
