#pragma once

// The model behind the setup wizard: the user's name, how the server hands out codes, the six-digit
// code, the pairing itself, the wait for an administrator's approval, and storing the device token.
// With it: the Russian texts about pairing (PairingText) and whether the wizard opens at launch
// (OnboardingOnLaunch).

#include "Services/Settings/PairingMethod.hpp"
#include "Services/Tokens/DeviceTokenState.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/Url.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class ClientDiagnostics;
class Executor;
class PairingSettings;
class PollWorker;
class ServerClient;
class Workspace;

// Texts about pairing that depend on how codes are handed out or on the server's refusal.
namespace PairingText {

std::string tooManyAttempts(PairingMethod method);
std::string enterCodeTitle(PairingMethod method);
std::string waitingApprovalTitle(PairingMethod method);
std::string waitingApprovalBody(PairingMethod method);
std::string requiresPairingHint(PairingMethod method);
std::string settingsSectionTitle(PairingMethod method);
std::string setupRequiredPaired(PairingMethod method);
std::string setupRequiredUnnamed(PairingMethod method);

// The server's text when it is fit to show: trimmed of separators, not empty, at most 300 characters,
// without control characters (so on one line).
std::optional<std::string> displayableServerText(const std::optional<std::string>& text);
// U+0400 to U+04FF.
bool isCyrillic(char32_t scalar);
// What a refused pairing shows for `status` and the server's `detail`.
std::string pairFailure(int status, const std::optional<std::string>& detail, PairingMethod method);
// What a pairing that got no answer shows, for a URL error code and its description.
std::string networkFailure(std::int64_t urlErrorCode, std::string_view localizedDescription);

inline constexpr std::string_view approvalTimedOut = "Время ожидания одобрения истекло. Попробуйте ещё раз.";

} // namespace PairingText

// Whether the setup wizard is shown at launch, and where it starts.
struct OnboardingOnLaunch {
    enum class Kind { noWizard, fullSetup, nameOnly, resumeAtPermissions };

    // No wizard while the token state is unavailable or unknown; the whole setup without a token; with
    // one, the name alone when it is blank, else the permissions until the setup is marked complete.
    static Kind decide(const DeviceTokenState& token, bool setupCompleted, std::string_view userName);
};

std::string_view toString(OnboardingOnLaunch::Kind kind);

// Lives on the main queue: every member is called there, and its tasks run there. Made with create(),
// because the tasks it starts (other than the approval polling) keep it alive until they end.
class PairingFlow : public std::enable_shared_from_this<PairingFlow> {
public:
    struct Step {
        enum class Kind {
            enterName,
            openBot,
            enterCode,
            pairing,
            waitingApproval,
            permissions,
            done,
            failed
        };

        Kind kind = Kind::enterName;
        // The Russian text of failed; empty otherwise.
        std::string message;

        static Step enterName() { return {Kind::enterName, {}}; }
        static Step openBot() { return {Kind::openBot, {}}; }
        static Step enterCode() { return {Kind::enterCode, {}}; }
        static Step pairing() { return {Kind::pairing, {}}; }
        static Step waitingApproval() { return {Kind::waitingApproval, {}}; }
        static Step permissions() { return {Kind::permissions, {}}; }
        static Step done() { return {Kind::done, {}}; }
        static Step failed(std::string message) { return {Kind::failed, std::move(message)}; }

        friend bool operator==(const Step&, const Step&) = default;
    };

    // The pause before each request for the approval, and how many requests are made at most.
    static constexpr Duration approvalPollInterval = std::chrono::seconds(5);
    static constexpr std::uint32_t approvalPollRounds = 17280;

    using DeviceName = std::function<std::string()>;
    using OpenURL = std::function<void(const Url&)>;

    // What the flow runs on and talks to besides the client and the settings. Everything must outlive
    // the flow and its tasks.
    struct Environment {
        Executor& mainQueue;
        // Where the device-name callback runs (a user-initiated pool in the application).
        Executor& background;
        PollWorker& pollWorker;
        ClientDiagnostics& diagnostics;
        // Opens the bot link unless openURL is replaced.
        Workspace& workspace;
    };

    // `deviceName` is called off the main queue; by default the Mac's model identifier.
    static std::shared_ptr<PairingFlow> create(ServerClient& serverClient, PairingSettings& settings,
                                               Environment environment, DeviceName deviceName = {});
    ~PairingFlow();
    PairingFlow(const PairingFlow&) = delete;
    PairingFlow& operator=(const PairingFlow&) = delete;

    // Observable fields. step may be set directly (the wizard moves between permissions and done);
    // userName is the wizard's name field.
    Published<Step>& step() { return step_; }
    Published<std::string>& userName() { return userName_; }
    const Published<std::string>& pairingCode() const { return pairingCode_; }
    const Published<PairingMethod>& pairingMethod() const { return pairingMethod_; }
    const Published<std::string>& maxBotLink() const { return maxBotLink_; }
    // The read-only fields to observe.
    PublishedView<std::string> observedPairingCode() { return PublishedView<std::string>(pairingCode_); }
    PublishedView<PairingMethod> observedPairingMethod() {
        return PublishedView<PairingMethod>(pairingMethod_);
    }
    PublishedView<std::string> observedMaxBotLink() { return PublishedView<std::string>(maxBotLink_); }

    // The bot link to open for the current method, if there is one fit to open.
    std::optional<Url> maxLinkToOpen() const;

    void setOpenURL(OpenURL openURL) { openURL_ = std::move(openURL); }
    bool isNameOnly() const { return isNameOnly_; }
    void setNameOnly(bool nameOnly) { isNameOnly_ = nameOnly; }
    void setOnComplete(std::function<void()> onComplete) { onComplete_ = std::move(onComplete); }

    // The wizard's actions.
    void submitName();
    void openBotAndContinue();
    // Keeps the first six decimal digits of `text` (of any script), as ASCII digits.
    void updateCode(std::string_view text);
    void submitCode();
    void retry();
    void cancelPolling();
    // The wizard's window closed: the polling stops, and a pairing request still under way that the
    // server only accepts starts none (nobody would see its approval).
    void windowClosed();
    bool isWindowClosed() const { return windowClosed_; }
    void completeSetup();
    // Fetches the server's public configuration and applies it; a failure is only logged.
    Task<void> refreshPublicConfig();

    // Whether an approval polling task is kept (it may have ended already).
    bool hasPollTask() const { return pollTask_.valid(); }

private:
    PairingFlow(ServerClient& serverClient, PairingSettings& settings, Environment environment,
                DeviceName deviceName);

    void applyPairingMethod(PairingMethod method);
    Task<void> attemptPairing();
    void handlePairError(const std::exception_ptr& error);
    Task<void> finishPairing(std::string token);
    void failPairing(int status, const std::optional<std::string>& detail);
    void startPolling(std::string code);
    static Task<void> pollForApproval(std::weak_ptr<PairingFlow> weakFlow, std::string code);
    static Task<std::string> offMain(Executor& background, DeviceName deviceName);
    static Step stepAfterPairing() { return Step::permissions(); }

    ServerClient& serverClient_;
    PairingSettings& settings_;
    Environment environment_;
    DeviceName deviceName_;
    SystemLog logger_;

    Published<Step> step_;
    Published<std::string> userName_;
    Published<std::string> pairingCode_;
    Published<PairingMethod> pairingMethod_;
    Published<std::string> maxBotLink_;
    OpenURL openURL_;
    bool isNameOnly_ = false;
    bool windowClosed_ = false;
    std::function<void()> onComplete_;
    TaskHandle<void> pollTask_;
};

void PrintTo(const PairingFlow::Step& step, std::ostream* out);

} // namespace velnor
