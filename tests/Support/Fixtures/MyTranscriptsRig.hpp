#pragma once

// A my-transcripts sync on a private home and the fake file system, with a scripted server, for the
// tests of the sync and of the menu built on it. Header-only.

#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"
#include "Services/Server/MyTranscriptsServing.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velnor {

// The server's side of the download: a list answer and a Markdown body per id, with failures staged
// per call. Answers at once.
class ScriptedMyTranscriptsServer final : public MyTranscriptsServing {
public:
    Task<MyTranscriptsPage> listMyTranscripts(Date since, std::int64_t limit) override {
        ++listCalls;
        lastSince = since;
        lastLimit = limit;
        if (listError)
            std::rethrow_exception(listError);
        co_return page;
    }
    Task<std::string> myTranscriptMarkdown(std::int64_t id) override {
        fetched.push_back(id);
        if (!markdownErrors.empty()) {
            std::exception_ptr error = markdownErrors.front();
            markdownErrors.erase(markdownErrors.begin());
            if (error)
                std::rethrow_exception(error);
        }
        co_return bodies.contains(id) ? bodies[id] : "# " + std::to_string(id) + "\n";
    }

    void add(std::int64_t id, std::optional<std::string> title, std::string startedAt,
             std::string updatedAt) {
        page.items.push_back(
            MyTranscript{id, std::move(title), std::move(startedAt), std::move(updatedAt), 60});
    }

    MyTranscriptsPage page;
    std::map<std::int64_t, std::string> bodies;
    std::exception_ptr listError;
    // One entry per Markdown call, in order; null lets that call succeed.
    std::vector<std::exception_ptr> markdownErrors;
    std::vector<std::int64_t> fetched;
    int listCalls = 0;
    Date lastSince{};
    std::int64_t lastLimit = 0;
};

// The sync as the application builds it (the providers of MyTranscriptsSync), on `scheduler`, with the
// ledger of one server address. Probe threads are released and waited for before the file system goes.
class MyTranscriptsRig {
public:
    explicit MyTranscriptsRig(ManualScheduler& scheduler, std::optional<Date> notBefore = std::nullopt)
        : scheduler(scheduler)
        , locations(
              StorageLocations::standardLayout(home.folders(), false, "", "Velnor", defaults, files, volumes))
        , sync(make(server, notBefore)) {}

    ~MyTranscriptsRig() {
        sync->shutDown();
        files.releaseHung();
        locations.waitUntilNoProbes(std::chrono::seconds(30));
        scheduler.runUntilIdle();
    }

    std::shared_ptr<MyTranscriptsSync> make(MyTranscriptsServing& through, std::optional<Date> notBefore) {
        return MyTranscriptsSync::create({
            .server = through,
            .queue = queue,
            .storage = locations,
            .ledgerURL =
                MyTranscriptsSync::ledgerURLProvider(locations, [] { return std::string("https://srv"); }),
            .folderProvider = MyTranscriptsSync::folderProvider(locations),
            .notBefore = notBefore,
            .clock = scheduler,
            .timeZone = TimeZone::utc(),
        });
    }

    std::filesystem::path copies() const { return locations.defaultRecordingsDirectory() / "Расшифровки"; }

    ManualScheduler& scheduler;
    TempHome home;
    sim::FakeFileSystem files;
    sim::FakeVolumeRoots volumes;
    UserDefaults defaults{"my-transcripts-tests", std::make_shared<InMemoryDefaultsStore>()};
    StorageLocations locations;
    Executor& queue = scheduler.makeExecutor("com.velnor.app.myTranscripts");
    ScriptedMyTranscriptsServer server;
    std::shared_ptr<MyTranscriptsSync> sync;
};

} // namespace velnor
