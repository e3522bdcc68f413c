#pragma once

// A settings store on a test's scheduler and an in-memory suite, with a server client that never
// sends anything: for views and services that only read and write settings.

#include "Platform/HttpTransport.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <memory>
#include <string>

namespace velnor::testing {

struct SettingsRig {
    class NoTransport final : public HttpTransport {
    public:
        Task<HttpResponse> send(HttpRequest) override { throw Error("no network in these tests", "Test", 1); }
    };

    // `store` lets two stores (two launches) share one suite.
    explicit SettingsRig(ManualScheduler& scheduler, std::shared_ptr<InMemoryDefaultsStore> store =
                                                         std::make_shared<InMemoryDefaultsStore>())
        : defaultsStore(std::move(store))
        , tokenQueue(scheduler.makeExecutor("com.velnor.token-io"))
        , clientQueue(scheduler.makeExecutor("com.velnor.app.ServerClient"))
        , client(AppConstants::unusableServerURL(), std::nullopt, transport, scheduler, clientQueue,
                 ServerClient::Options{.appVersion = std::string("3.1.4 (159)")})
        , settings(UserDefaults("settings-rig", defaultsStore), std::string("https://velnor.example.com"),
                   std::make_shared<tokentest::ScriptedTokenStore>(), false, client, scheduler, tokenQueue,
                   scheduler) {}

    std::shared_ptr<InMemoryDefaultsStore> defaultsStore;
    Executor& tokenQueue;
    Executor& clientQueue;
    NoTransport transport;
    ServerClient client;
    SettingsManager settings;
};

} // namespace velnor::testing
