#pragma once

#include "Platform/Dialogs.hpp"
#include "Platform/ViewNode.hpp"
#include "Services/Delivery/ServerReachability.hpp"
#include "Support/Dates.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"
#include "Views/DiagnosticsSection.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class SettingsManager;

// The settings tab about the server: which one, whether it answers, a poll on request, what to do when
// it no longer accepts this computer, the pairing with its unpair and pair buttons, and the diagnostics
// section. Everything but `checking` is read afresh from the settings store and the poll worker on each
// drawing. Main queue only.
class ConnectionTab {
public:
    struct Ids {
        static constexpr std::string_view serverAddress = "connection.server";
        static constexpr std::string_view serverProblem = "connection.serverProblem";
        static constexpr std::string_view statusDot = "connection.statusDot";
        static constexpr std::string_view statusText = "connection.statusText";
        static constexpr std::string_view check = "connection.check";
        static constexpr std::string_view hint = "connection.hint";
        static constexpr std::string_view openWizard = "connection.openWizard";
        static constexpr std::string_view lastPoll = "connection.lastPoll";
        static constexpr std::string_view pairing = "connection.pairing";
        static constexpr std::string_view unpair = "connection.unpair";
        static constexpr std::string_view pair = "connection.pair";
    };

    static constexpr std::string_view networkHint = "Сервер не отвечает — проверьте интернет, VPN, DNS.";
    static constexpr std::string_view pairCaption = "Откроется мастер настройки с новым 6-значным кодом.";

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        // The poll worker's outcome of the last poll and when the server last answered.
        PublishedView<ServerReachability> reachability;
        PublishedView<std::optional<Date>> lastPolledAt;
        // One poll now, not waiting for the queues to drain.
        std::function<Task<void>()> checkHealth;
        // Runs an application-modal alert; the index of the button that ended it.
        std::function<Task<std::size_t>(Dialogs::Alert)> runAlert;
        // The user asked for a new pairing: the shell shows the pairing-required row and opens the setup
        // wizard, or brings an open one forward.
        std::function<void()> startPairing;
        // The zone "Последний опрос" is shown in; none: the machine's zone at each drawing.
        std::optional<TimeZone> zone;
        DiagnosticsSection::Dependencies diagnostics;
    };

    explicit ConnectionTab(Dependencies dependencies);
    ~ConnectionTab();
    ConnectionTab(const ConnectionTab&) = delete;
    ConnectionTab& operator=(const ConnectionTab&) = delete;

    ViewNode body();
    // "Проверить": one poll; a press while one runs does nothing.
    void check();
    bool checking() const { return checking_; }
    // "Отвязать": asks, then unpairs and opens the pairing.
    void unpair();

    static Dialogs::Alert unpairAlert();
    DiagnosticsSection& diagnostics() { return diagnostics_; }
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

private:
    using Weak = LifetimeToken<ConnectionTab>::Weak;

    static Task<void> runCheck(Weak weak, std::function<Task<void>()> checkHealth);
    static Task<void> runUnpair(Weak weak, std::function<Task<std::size_t>(Dialogs::Alert)> runAlert);
    void startPairing();
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    DiagnosticsSection diagnostics_;
    bool checking_ = false;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<ConnectionTab> self_{this};
};

} // namespace velnor
