#include "App/Shell/MyTranscriptsMenu.hpp"
#include "Notifications/FakeNotificationCenter.hpp"
#include "Notifications/NotificationManager.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Support/FileURL.hpp"
#include "Support/Fixtures/MyTranscriptsRig.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RecentFile = MyTranscriptsSync::RecentFile;

TimeZone zone(std::string_view id) {
    return *TimeZone::named(id);
}

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(MyTranscriptsMenuTitle, DayTimeDashAndTheTitleCutAtFortyCharacters) {
    const Date start = *parseDate("2025-03-05 06:05", "yyyy-MM-dd HH:mm", TimeZone::utc());
    const auto title = [&](std::string name, const TimeZone& in = zone("Europe/Moscow")) {
        return MyTranscriptsMenu::menuTitle(RecentFile{1, std::move(name), start, "/c/a.md"}, in);
    };
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"Планёрка", "Планёрка"},
        {repeated("я", 40), repeated("я", 40)},
        {repeated("я", 41), repeated("я", 40) + "…"},
        // Characters as the user sees them: a flag is one, "é" written with a combining accent is one.
        {repeated("🇷🇺", 41), repeated("🇷🇺", 40) + "…"},
        {repeated("e\u0301", 40), repeated("e\u0301", 40)},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(title(c.name), "05.03 09:05 — " + c.shown) << c.name;
    EXPECT_EQ(title("a", zone("America/New_York")), "05.03 01:05 — a");
    EXPECT_EQ(title("a", TimeZone::utc()), "05.03 06:05 — a");
}

class MyTranscriptsMenuTest : public ::testing::Test {
protected:
    struct Shown {
        std::string title;
        bool enabled;
        bool separator;
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown() const {
        std::vector<Shown> out;
        for (const auto& item : menu.submenu()->items())
            out.push_back({item->isSeparator() ? "" : item->title(), item->isEnabled(), item->isSeparator()});
        return out;
    }
    std::shared_ptr<MenuItem> row(std::size_t index) const { return menu.submenu()->items().at(index); }

    // A downloaded record with its copy in the copies folder.
    MyTranscriptRecord copy(std::int64_t id, Date startedAt, std::string title = "t") {
        const std::string name = std::to_string(id) + ".md";
        fs::create_directories(rig.copies());
        std::ofstream(rig.copies() / name) << id;
        return {id,
                name,
                rig.copies().string(),
                std::move(title),
                startedAt,
                startedAt,
                startedAt,
                MyTranscriptRecord::State::downloaded};
    }
    void saveLedger(const std::vector<MyTranscriptRecord>& records) {
        QueueFile::write(records, mytranscripts::ledgerURL(rig.locations.internalDirectory(), "https://srv"),
                         rig.files);
    }
    std::vector<std::string> openedPaths() const {
        std::vector<std::string> out;
        for (const Url& url : workspace.openedURLs()) {
            std::string path = FileURL::decode(url.toString()).value_or("?").string();
            if (path.size() > 1 && path.ends_with('/'))
                path.pop_back();
            out.push_back(path);
        }
        return out;
    }

    ManualScheduler scheduler;
    MyTranscriptsRig rig{scheduler};
    FakeNotificationCenter center;
    std::shared_ptr<NotificationManager> notifications = NotificationManager::create(
        {.center = center,
         .defaults = UserDefaults("banners", std::make_shared<InMemoryDefaultsStore>()),
         .clock = scheduler,
         .mainQueue = scheduler});
    sim::RecordingWorkspace workspace;
    MyTranscriptsMenu menu{{.mainQueue = scheduler,
                            .sync = *rig.sync,
                            .notifications = *notifications,
                            .workspace = workspace,
                            .timeZone = [] { return TimeZone::utc(); }}};
};

TEST_F(MyTranscriptsMenuTest, StartsEmptyAndListsTheNewestCopiesOnRefresh) {
    const std::vector<Shown> empty{
        {"Открыть папку", true, false}, {"", false, true}, {"Пока нет расшифровок", false, false}};
    EXPECT_EQ(menu.menuItem()->title(), "Мои расшифровки");
    EXPECT_EQ(shown(), empty);
    menu.refreshMenu();
    scheduler.runUntilIdle();
    EXPECT_EQ(shown(), empty);

    const Date base = *parseDate("2025-03-05 09:05", "yyyy-MM-dd HH:mm", TimeZone::utc());
    std::vector<MyTranscriptRecord> records;
    for (std::int64_t id = 1; id <= 7; ++id)
        records.push_back(copy(id, base + id * 1h, "Встреча " + std::to_string(id)));
    saveLedger(records);
    menu.refreshMenu();
    ASSERT_TRUE(scheduler.runUntil([&] { return menu.submenu()->items().size() == 7; }, 10s));
    EXPECT_EQ(row(2)->title(), "05.03 16:05 — Встреча 7");
    EXPECT_EQ(row(6)->title(), "05.03 12:05 — Встреча 3");
    EXPECT_TRUE(row(2)->isEnabled());
    EXPECT_EQ(row(2)->toolTip(), "7.md");
    EXPECT_EQ(row(2)->representedText(), (rig.copies() / "7.md").string());
}

TEST_F(MyTranscriptsMenuTest, ChoosingACopyOpensItOrItsFolderOnceItIsGone) {
    const Date start = *parseDate("2025-03-05 09:05", "yyyy-MM-dd HH:mm", TimeZone::utc());
    menu.show({RecentFile{1, "a", start, rig.copies() / "1.md"}});
    saveLedger({copy(1, start)});
    row(2)->perform();
    fs::remove(rig.copies() / "1.md");
    row(2)->perform();
    EXPECT_EQ(openedPaths(),
              (std::vector<std::string>{(rig.copies() / "1.md").string(), rig.copies().string()}));
}

TEST_F(MyTranscriptsMenuTest, OpenFolderMakesTheCopiesFolderEvenWhenTheChosenDiskIsGone) {
    rig.locations.setRecordingsDirectory(fs::path("/Volumes/Backup/Записи"));
    ASSERT_FALSE(fs::exists(rig.copies()));
    row(0)->perform();
    ASSERT_TRUE(scheduler.runUntil([&] { return !workspace.openedURLs().empty(); }, 10s));
    EXPECT_TRUE(fs::is_directory(rig.copies()));
    EXPECT_EQ(openedPaths(), (std::vector<std::string>{rig.copies().string()}));
}

} // namespace
} // namespace velnor
