/*
 * Takes the status menu through one scene after another, from plain inputs to a picture. For each
 * scene a fresh menu model is built, the rendered state is applied to it and to a status item, and
 * a QtMenu is made from the result. The visible Qt actions must then match the model's unhidden
 * rows in text and order. The picture is saved for a person to look at; only its size is checked.
 */
#include "App/Shell/MyTranscriptsMenu.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "Platform/Qt/QtImages.hpp"
#include "Platform/Qt/QtMenu.hpp"
#include "Platform/StatusItem.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/ManualScheduler.hpp"
#include "Views/MenuBarIcon.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using testing::qtTestApp;
using testing::saveRender;
using Stage = ProcessingJob::Stage;
using Kind = RecordBlockReason::Kind;

ProcessingJob jobAt(Stage stage, double progress = 0) {
    ProcessingJob job;
    job.stage = stage;
    job.transcriptionProgress = progress;
    return job;
}

// One state of the status line, as the shell renders it.
struct Scene {
    // Serves three uses: the trace label, the suffix of the saved picture's name, and the key by
    // which the test decides whether the status line is clickable. A renamed scene needs the
    // test's comparison changed too.
    std::string name;
    StatusMenu::RenderInputs inputs;
    // Kept apart from the inputs because the render step does not take it; the test puts it on the
    // menu itself.
    std::optional<std::string> lastFailure;
};

std::vector<Scene> scenes() {
    const std::string header = StatusMenu::headerTitle("Офис");
    const auto at = [&](MeetingCoordinator::State state, std::vector<ProcessingJob> jobs, bool paused,
                        double seconds, RecordBlockReason reason, bool canRecord) {
        return StatusMenu::RenderInputs{.state = std::move(state),
                                        .jobs = std::move(jobs),
                                        .paused = paused,
                                        .recordedSeconds = seconds,
                                        .blockReason = reason,
                                        .canRecord = canRecord,
                                        .headerTitle = header,
                                        .customerEdition = false};
    };
    const auto none = RecordBlockReason::of(Kind::none);
    // The elapsed time is passed separately from the start date: 754 seconds is 12 min 34 s, and
    // 75 * 60 + 3 is 4503, or 1 h 15 min 3 s, so one scene lies below an hour and one above.
    const Date started{};
    return {
        {"idle", at(MeetingCoordinator::State::idle(), {}, false, 0, none, true), std::nullopt},
        {"recording", at(MeetingCoordinator::State::recording(started), {}, false, 754, none, true),
         std::nullopt},
        {"paused",
         at(MeetingCoordinator::State::recording(started),
            std::vector<ProcessingJob>(3, jobAt(Stage::queued)), true, 75 * 60 + 3, none, true),
         std::nullopt},
        {"processing",
         at(MeetingCoordinator::State::idle(), {jobAt(Stage::transcribing, 0.429), jobAt(Stage::queued)},
            false, 0, none, true),
         std::nullopt},
        {"error",
         at(MeetingCoordinator::State::error("Нет доступа к микрофону"), {jobAt(Stage::sending)}, false, 0,
            none, true),
         "Нет доступа к микрофону"},
        {"blocked",
         at(MeetingCoordinator::State::idle(), {}, false, 0, RecordBlockReason::of(Kind::nameMissing), false),
         std::nullopt},
        {"not-paired",
         at(MeetingCoordinator::State::idle(), {}, false, 0, RecordBlockReason::of(Kind::notPaired), false),
         std::nullopt},
    };
}

// The status item's picture at twice its size above the open menu, as the user sees them together.
QImage picture(const StatusItem& statusItem, QMenu& menu) {
    menu.adjustSize();
    const QImage rows = menu.grab().toImage();
    const QImage icon = QtImages::render(statusItem.image(), statusItem.badge(), 2);
    // Leaves 4 pixels above and below the icon. With a 36 x 36 icon and 240 x 200 rows the canvas
    // is 240 x 244: the icon starts at 4, the rows at 44.
    QImage out(std::max(rows.width(), icon.width() + 8), rows.height() + icon.height() + 8,
               QImage::Format_ARGB32_Premultiplied);
    // A QImage made from a size starts with undefined pixels, so the background must be filled
    // before anything is drawn over it.
    out.fill(QColor(236, 236, 236));
    QPainter painter(&out);
    painter.drawImage(4, 4, icon);
    painter.drawImage(0, icon.height() + 8, rows);
    painter.end();
    return out;
}

TEST(StatusMenuRender, EachStateOfTheBuiltMenuIsDrawn) {
    qtTestApp();
    // Declared outside the loop so that it outlives every QtMenu built on it.
    ManualScheduler main;
    for (const Scene& scene : scenes()) {
        SCOPED_TRACE(scene.name);
        auto items = StatusMenu::makeItems({.headerTitle = scene.inputs.headerTitle,
                                            .myTranscriptsItem = MyTranscriptsMenu::makeMenuItem()});
        StatusItem statusItem;
        statusItem.setMenu(items.menu);
        StatusMenu::apply(StatusMenu::render(scene.inputs), items, statusItem, [](MenuItem&) {});
        // Done after apply, so nothing that call writes can replace the failure row or the badge.
        if (scene.lastFailure) {
            items.lastFailureMenuItem->setAction([](MenuItem&) {});
            items.lastFailureMenuItem->setTitle(StatusMenu::lastFailureTitle(*scene.lastFailure));
            items.lastFailureMenuItem->setHidden(false);
            statusItem.setBadge(MenuBarIcon::errorBadge(MenuBarIcon::statusBarSize));
        }
        // The model's actions are the delegate's; here every row is given one so it draws enabled.
        for (const auto& item : items.menu->items())
            if (!item->isSeparator() && !item->hasAction() && item != items.statusMenuItem)
                item->setAction([](MenuItem&) {});
        const bool clickable = scene.name == "blocked" || scene.name == "not-paired";
        // The loop above skips the status line, so its enabled state still comes from the render
        // and apply steps alone.
        EXPECT_EQ(items.statusMenuItem->isEnabled(), clickable) << "only a line with an action is clickable";

        QtMenu menu(items.menu, main);
        std::vector<std::string> drawn;
        for (QAction* action : menu.widget()->actions())
            if (action->isVisible() && !action->isSeparator())
                drawn.push_back(action->text().toStdString());
        std::vector<std::string> expected;
        for (const auto& item : items.menu->items())
            if (!item->isHidden() && !item->isSeparator())
                expected.push_back(item->title());
        EXPECT_EQ(drawn, expected);
        // An assertion rather than an expectation, because front() on an empty list is undefined;
        // failing here ends the whole test, later scenes included.
        ASSERT_GE(drawn.size(), 4u);
        EXPECT_EQ(drawn.front(), items.statusMenuItem->title());

        const QImage image = picture(statusItem, *menu.widget());
        EXPECT_GT(image.width(), 200);
        EXPECT_GT(image.height(), 100);
        saveRender(image, "menu-" + scene.name);
    }
}

} // namespace
} // namespace velnor
