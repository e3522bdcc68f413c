#pragma once

#include "Notifications/FakeNotificationCenter.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Support/Dates.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::notiftest {

// Short names for the tables' presentation columns.
constexpr auto passive = InterruptionLevel::passive;
constexpr auto active = InterruptionLevel::active;
constexpr auto timeSensitive = InterruptionLevel::timeSensitive;
constexpr auto standard = NotificationSound::standard;
constexpr auto silent = NotificationSound::none;

// One row of a banner table: the operation and the request it must hand to the centre.
struct BannerCase {
    const char* name;
    std::function<void(NotificationManager&)> post;
    std::string identifier;
    std::string topic;
    std::string title;
    std::string body;
    std::optional<InterruptionLevel> level;
    NotificationSound sound;
    std::string category = {};
};

// The request is shown at once with the row's identifier and presentation.
inline void expectBanner(const BannerCase& row, const NotificationRequest& request) {
    EXPECT_EQ(request.identifier, row.identifier);
    EXPECT_FALSE(request.trigger);
    EXPECT_EQ(request.content.title, row.title);
    EXPECT_EQ(request.content.body, row.body);
    EXPECT_EQ(request.content.interruptionLevel, row.level);
    EXPECT_EQ(request.content.sound, row.sound);
    EXPECT_EQ(request.content.categoryIdentifier, row.category);
}

// A manager over the in-memory centre on mock time, with the shell's two flags behind its providers
// and the structured log captured.
struct NotificationManagerTest : ::testing::Test {
    ManualScheduler scheduler{referenceDate() + std::chrono::seconds(800'000'000)};
    FakeNotificationCenter center;
    std::shared_ptr<InMemoryDefaultsStore> backing = std::make_shared<InMemoryDefaultsStore>();
    UserDefaults defaults{"velnor-tests-notif-throttle", backing};
    TempFolder logFolder;
    tokentest::LogCapture log{logFolder / "velnor.log"};
    std::atomic<bool> busy{false};
    std::atomic<bool> recording{false};
    std::vector<std::string> debugLines;
    sim::RecordingWorkspace workspace;
    // Whether the desktop has an application for a file.
    std::atomic<bool> fileHasApplication{true};
    std::shared_ptr<NotificationManager> manager = makeManager();

    std::shared_ptr<NotificationManager> makeManager() {
        auto made = NotificationManager::create(
            {center,
             defaults,
             scheduler,
             scheduler,
             [] { return *TimeZone::named("Europe/Moscow"); },
             [this](std::string_view line) { debugLines.emplace_back(line); },
             &workspace,
             {},
             [this](const std::filesystem::path&) { return fileHasApplication.load(); }});
        made->isQuietPeriod.set([this] { return busy.load(); });
        made->isRecordingActive.set([this] { return recording.load(); });
        return made;
    }

    Date now() const { return scheduler.now(); }

    // Identifiers handed to the centre, in order.
    std::vector<std::string> added() const {
        std::vector<std::string> ids;
        for (const auto& request : center.addLog)
            ids.push_back(request.identifier);
        return ids;
    }

    const NotificationContent& last() const { return center.addLog.back().content; }

    // The topics of the structured-log records of one event.
    std::vector<std::string> topicsOf(std::string_view event) {
        std::vector<std::string> topics;
        for (const auto& record : log.events(event))
            topics.push_back(record.context ? record.context->at("topic") : std::string());
        return topics;
    }
};

} // namespace velnor::notiftest
