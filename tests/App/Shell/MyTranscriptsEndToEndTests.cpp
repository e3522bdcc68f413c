// A transcript the server prepared, from the poll task to the copy, the banner and the submenu, on the
// simulated Mac in mock time against the loopback test server.

#include "App/Shell/AppDelegateFixture.hpp"
#include "App/Shell/MyTranscriptsMenu.hpp"
#include "App/Shell/StatusMenu.hpp"
#include "Platform/Sim/SimulatedNotificationCenter.hpp"
#include "Services/MyTranscripts/MyTranscriptCopies.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/FileURL.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MyTranscriptsEndToEnd : public DelegateApp {
protected:
    AppDelegate& launch() {
        build();
        server.setPublicConfig(R"({"instance_mode":"закрытый"})");
        AppDelegate& delegate = makeDelegate();
        SettingsManager& settings = delegate.settings();
        auto stored = spawn(clock(), settings.storeDeviceToken("device-token"));
        EXPECT_TRUE(settle([&] { return stored.isDone(); }, 5s));
        settings.userName().set("Анна");
        settings.setupCompleted().set(true);
        delegate.applicationDidFinishLaunching();
        return delegate;
    }
    fs::path copies() const { return environment->storage().defaultRecordingsDirectory() / "Расшифровки"; }
    std::shared_ptr<Menu> submenu(AppDelegate& delegate) const {
        return delegate.statusMenu().items().myTranscriptsItem->submenu();
    }
    std::vector<std::string> openedPaths() const {
        std::vector<std::string> out;
        for (const Url& url : simulated.opener.openedURLs()) {
            std::string path = FileURL::decode(url.toString()).value_or("?").string();
            if (path.size() > 1 && path.ends_with('/'))
                path.pop_back();
            out.push_back(path);
        }
        return out;
    }
};

TEST_F(MyTranscriptsEndToEnd, AReadyTranscriptBecomesAReadOnlyCopyWithABannerAndAMenuItem) {
    const Date started = ManualScheduler::defaultStart() - 2h;
    server.addMyTranscript(
        {.id = 5,
         .title = "Планёрка: итоги",
         .startedAt = ServerClient::permissiveISO8601(started, false),
         .updatedAt = ServerClient::permissiveISO8601(ManualScheduler::defaultStart() - 1h, false),
         .durationSeconds = 1800,
         .markdown = "# Планёрка\n"});
    server.addPollTask("transcript_ready", R"({"transcript_id": 5})");
    AppDelegate& delegate = launch();
    const fs::path copy = copies() / mytranscripts::fileName(started, "Планёрка: итоги",
                                                             environment->myTranscripts().timeZone());

    // Not before 30 s after the sync was built.
    pass(25s);
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(settle([&] { return fs::exists(copy); }, 10s));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0444);

    ASSERT_TRUE(settle(
        [&] { return submenu(delegate)->items().size() == 3 && submenu(delegate)->items()[2]->isEnabled(); },
        5s));
    const auto item = submenu(delegate)->items()[2];
    EXPECT_TRUE(item->title().ends_with(" — Планёрка: итоги")) << item->title();
    EXPECT_EQ(item->toolTip(), copy.filename().string());

    sim::SimulatedNotificationCenter* center = environment->desktopNotificationCenter();
    ASSERT_NE(center, nullptr);
    ASSERT_TRUE(settle(
        [&] {
            for (const auto& request : center->addLog())
                if (request.identifier.find("my-transcripts-ready") != std::string::npos)
                    return true;
            return false;
        },
        5s));

    item->perform();
    fs::permissions(copy.parent_path(), fs::perms::owner_all);
    fs::remove(copy);
    item->perform();
    EXPECT_EQ(openedPaths(), (std::vector<std::string>{copy.string(), copies().string()}));
}

} // namespace
} // namespace velnor
