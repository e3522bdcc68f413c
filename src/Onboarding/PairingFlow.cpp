/*
 * Takes a user from a typed name to a stored device token, publishing each stage through `step_`.
 * `submitName` saves the name and starts fetching the public configuration, which may still change
 * the way codes are obtained; `submitCode` then sends the code. The reply either carries a token,
 * which `finishPairing` stores and puts to use, or starts a polling task that asks until a token
 * arrives, the step changes, the task is cancelled or the rounds run out. `step_` is thus both
 * what the wizard shows and the condition that keeps the polling going.
 */
#include "Onboarding/PairingFlow.hpp"

#include "Diagnostics/ClientDiagnostics.hpp"
#include "Onboarding/PairingSettings.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Server/PairingPayloads.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/MacModel.hpp"
#include "Support/Text.hpp"

#include <ostream>
#include <unicode/uchar.h>
#include <utility>

namespace velnor {

// --- PairingText ---

namespace PairingText {

namespace {

// Counted in graphemes, not bytes: 300 Cyrillic letters take 600 bytes in UTF-8 and still pass.
constexpr std::size_t maxServerTextLength = 300;
// `updateCode` cuts the input to this length and `submitCode` demands exactly it, so both must go
// on sharing one constant.
constexpr std::size_t codeLength = 6;

// Every method other than `max` gets the administrator wording, so a new method would silently use
// it too.
std::string pick(PairingMethod method, std::string_view adminCode, std::string_view max) {
    return std::string(method == PairingMethod::max ? max : adminCode);
}

} // namespace

std::string tooManyAttempts(PairingMethod method) {
    return pick(method, "Слишком много попыток ввода кода. Запросите новый код у администратора.",
                "Слишком много попыток ввода кода. Запросите новый код в боте MAX (/start).");
}

std::string enterCodeTitle(PairingMethod method) {
    return pick(method, "Введите код привязки", "Введите код из MAX");
}

std::string waitingApprovalTitle(PairingMethod method) {
    return pick(method, "Ждём одобрения администратора", "Выберите отдел в боте MAX");
}

std::string waitingApprovalBody(PairingMethod method) {
    return pick(method, "Как только администратор одобрит заявку, приложение подключится автоматически.",
                "Откройте бота в MAX и выберите отдел — ваша заявка уйдёт администратору. Как только он "
                "одобрит, приложение подключится автоматически.");
}

std::string requiresPairingHint(PairingMethod method) {
    return pick(method,
                "Сервер не принимает привязку этого устройства. Откройте мастер настройки и введите новый "
                "код привязки от администратора.",
                "Сервер не принимает привязку этого устройства. Откройте мастер настройки и введите новый "
                "код из бота MAX.");
}

std::string settingsSectionTitle(PairingMethod method) {
    return pick(method, "Привязка устройства", "MAX");
}

// Asks for the code alone, whereas `setupRequiredUnnamed` asks for the name as well.
std::string setupRequiredPaired(PairingMethod method) {
    return pick(method,
                "Устройство не привязано. Откройте настройку и введите код привязки, который выдаст "
                "администратор.",
                "Устройство не привязано. Откройте настройку, получите код в боте MAX и дождитесь одобрения "
                "администратора.");
}

std::string setupRequiredUnnamed(PairingMethod method) {
    return pick(method,
                "Чтобы записывать встречи, завершите настройку: введите имя и код привязки, который выдаст "
                "администратор.",
                "Чтобы записывать встречи, завершите настройку: введите имя, получите код в боте MAX и "
                "дождитесь одобрения администратора.");
}

std::optional<std::string> displayableServerText(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // Trimming comes first, so the checks for emptiness, length and control characters judge the
    // text as it would be shown. A text that fails is dropped whole, never shortened.
    std::string shown = text::trimmed(*text, text::CharacterSet::separators);
    if (shown.empty() || text::graphemeCount(shown) > maxServerTextLength ||
        text::containsAny(shown, text::CharacterSet::controlCharacters))
        return std::nullopt;
    return shown;
}

bool isCyrillic(char32_t scalar) {
    return scalar >= 0x0400 && scalar <= 0x04FF;
}

// The status decides how far the server's text is trusted to be readable. For 429 any displayable
// text is shown, for 5xx only one with a Cyrillic letter, and for other statuses none. So 503 with
// "Bad Gateway" gives the general Russian sentence, and 400 gives "Код не принят (400)" whatever
// the detail says.
std::string pairFailure(int status, const std::optional<std::string>& detail, PairingMethod method) {
    const std::optional<std::string> shown = displayableServerText(detail);
    if (status == 429)
        return shown ? *shown : tooManyAttempts(method);
    if (status >= 500 && status <= 599) {
        if (shown) {
            // One Cyrillic letter is enough, so a Russian sentence containing Latin words or
            // numbers is still shown.
            for (char32_t scalar : text::toUtf32(*shown))
                if (isCyrillic(scalar))
                    return *shown;
        }
        return "Сервер временно недоступен. Попробуйте ещё раз чуть позже.";
    }
    return "Код не принят (" + std::to_string(status) + "). Проверьте код и попробуйте снова.";
}

std::string networkFailure(std::int64_t urlErrorCode, std::string_view localizedDescription) {
    switch (urlErrorCode) {
    case UrlErrorCode::notConnectedToInternet:
    case UrlErrorCode::networkConnectionLost:
        return "Нет интернета. Проверьте подключение и попробуйте ещё раз.";
    case UrlErrorCode::timedOut:
        return "Сервер не отвечает. Попробуйте ещё раз чуть позже.";
    case UrlErrorCode::cannotFindHost:
    case UrlErrorCode::cannotConnectToHost:
        return "Не удаётся связаться с сервером. Проверьте адрес в настройках.";
    // Codes without a sentence of their own show the error's description, in whatever language it
    // comes.
    default:
        return "Сеть: " + std::string(localizedDescription);
    }
}

} // namespace PairingText

// --- OnboardingOnLaunch ---

OnboardingOnLaunch::Kind OnboardingOnLaunch::decide(const DeviceTokenState& token, bool setupCompleted,
                                                    std::string_view userName) {
    // The token state is judged first, and only a present token goes on to the name and the setup
    // flag. A setup marked complete whose token is absent therefore still gets `fullSetup`.
    switch (token.kind) {
    case DeviceTokenState::Kind::unavailable:
    case DeviceTokenState::Kind::unknown:
        return Kind::noWizard;
    case DeviceTokenState::Kind::absent:
        return Kind::fullSetup;
    case DeviceTokenState::Kind::present:
        break;
    }
    // The name is checked before the setup flag: a name made only of spaces gives `nameOnly` even
    // when `setupCompleted` is true.
    if (text::trimmed(userName, text::CharacterSet::whitespaces).empty())
        return Kind::nameOnly;
    return setupCompleted ? Kind::noWizard : Kind::resumeAtPermissions;
}

std::string_view toString(OnboardingOnLaunch::Kind kind) {
    switch (kind) {
    case OnboardingOnLaunch::Kind::noWizard:
        return "noWizard";
    case OnboardingOnLaunch::Kind::fullSetup:
        return "fullSetup";
    case OnboardingOnLaunch::Kind::nameOnly:
        return "nameOnly";
    case OnboardingOnLaunch::Kind::resumeAtPermissions:
        return "resumeAtPermissions";
    }
    return "?";
}

// --- PairingFlow ---

namespace {

// The description users see for any caught error.
std::string localizedDescription(const std::exception_ptr& error) {
    return velnor::userDescription(error, "Неизвестная ошибка");
}

// Both parts are required, and callers dereference the token relying on that. A paired status
// without a token counts as still waiting.
bool isPaired(const std::string& status, const std::optional<std::string>& token) {
    return status == pairedStatus && token.has_value();
}

// The decimal digits of a text, of any script, as ASCII digits, in order. Fractions, circled numbers
// and numerals are left out: a code made of them could never match and would spend an attempt.
std::string decimalDigits(std::string_view text, std::size_t limit) {
    std::string kept;
    for (const char32_t scalar : text::toUtf32(text)) {
        // `kept` holds only ASCII, so its byte size is the number of digits. With a limit of 6,
        // "12-34 567" gives "123456".
        if (kept.size() == limit)
            break;
        const auto character = static_cast<UChar32>(scalar);
        if (u_getIntPropertyValue(character, UCHAR_NUMERIC_TYPE) != U_NT_DECIMAL)
            continue;
        // The filter above leaves only characters whose digit value is 0 to 9, so the sum stays
        // within '0' to '9'; the Arabic-Indic three, for example, becomes '3'.
        kept += static_cast<char>('0' + u_charDigitValue(character));
    }
    return kept;
}

} // namespace

std::shared_ptr<PairingFlow> PairingFlow::create(ServerClient& serverClient, PairingSettings& settings,
                                                 Environment environment, DeviceName deviceName) {
    // An empty callback is replaced here, before construction, so `attemptPairing` can call it
    // without a check.
    if (!deviceName)
        deviceName = [] { return MacModel::hardwareIdentifier(); };
    // The constructor is private, which rules out `std::make_shared`. The flow must be owned by a
    // shared pointer before any action runs, because the actions call `shared_from_this`.
    return std::shared_ptr<PairingFlow>(
        new PairingFlow(serverClient, settings, environment, std::move(deviceName)));
}

PairingFlow::PairingFlow(ServerClient& serverClient, PairingSettings& settings, Environment environment,
                         DeviceName deviceName)
    : serverClient_(serverClient)
    , settings_(settings)
    , environment_(environment)
    , deviceName_(std::move(deviceName))
    , logger_("com.velnor.app", "PairingFlow")
    , step_(Step::enterName())
    , userName_(settings.userName())
    , pairingCode_(std::string())
    , pairingMethod_(settings.pairingMethod())
    , maxBotLink_(settings.serverMaxBotLink().value_or(std::string())) {
    // The callback captures the workspace's address and not the flow, so a copy of it does not
    // depend on the flow, only on the workspace being alive.
    Workspace* workspace = &environment_.workspace;
    openURL_ = [workspace](const Url& url) { (void)workspace->open(url); };
}

// Can run while a polling task is still pending, since that task refers to the flow only weakly.
PairingFlow::~PairingFlow() {
    pollTask_.cancel();
}

std::optional<Url> PairingFlow::maxLinkToOpen() const {
    return maxLink(pairingMethod_.get(), maxBotLink_.get());
}

void PairingFlow::submitName() {
    std::string name = text::trimmed(userName_.get(), text::CharacterSet::whitespaces);
    // A blank name leaves both the settings and the step untouched.
    if (name.empty())
        return;
    settings_.setUserName(std::move(name));
    // With a pairing already in place only the name was missing, so the code steps and the
    // configuration request are skipped.
    if (isNameOnly_ && settings_.isPaired()) {
        step_.set(stepAfterPairing());
        return;
    }
    // The step follows the method known so far, without waiting for the server. When the answer
    // arrives, `applyPairingMethod` corrects the step if needed.
    step_.set(pairingMethod_.get() == PairingMethod::max ? Step::openBot() : Step::enterCode());
    spawn(environment_.mainQueue, [self = shared_from_this()] { return self->refreshPublicConfig(); });
}

Task<void> PairingFlow::refreshPublicConfig() {
    std::optional<PublicConfigWithServer> answer;
    std::exception_ptr failure;
    try {
        answer = co_await serverClient_.fetchPublicConfigWithServer();
    } catch (...) {
        // A handler may not contain `co_await`, so the error is kept and looked at after the
        // cancellation check.
        failure = std::current_exception();
    }
    // Cancelled by an owner that is going away: the settings may be gone with it.
    if (co_await isCancelled())
        co_return;
    if (failure) {
        logger_.error("Could not fetch public-config, using fallback: %s", localizedDescription(failure));
        co_return;
    }
    // The answer goes into the settings first, and the published link and method are then read
    // back from there. The link is set before the method is applied, so an observer told of a move
    // to `openBot` already finds the new link.
    settings_.rememberPublicConfig(answer->config, answer->serverURL);
    maxBotLink_.set(settings_.serverMaxBotLink().value_or(std::string()));
    applyPairingMethod(settings_.pairingMethod());
    logger_.info("public-config applied: pairing method %{public}s", toString(pairingMethod_.get()));
}

// Changes the step only where the user loses nothing. A switch to `adminCode` leaves the bot step,
// which no longer applies. A switch to `max` goes back to the bot step only if the method was
// `adminCode` until now and no digit has been typed: with "12" entered the user stays at the code,
// and so does one who has already passed the bot step.
void PairingFlow::applyPairingMethod(PairingMethod method) {
    const PairingMethod previous = pairingMethod_.get();
    pairingMethod_.set(method);
    const Step::Kind current = step_.get().kind;
    if (method == PairingMethod::adminCode) {
        if (current == Step::Kind::openBot)
            step_.set(Step::enterCode());
    } else if (previous == PairingMethod::adminCode && current == Step::Kind::enterCode &&
               pairingCode_.get().empty()) {
        step_.set(Step::openBot());
    }
}

// Moves on to the code even when there is no link or no callback, so a missing link cannot hold
// the user at the bot step.
void PairingFlow::openBotAndContinue() {
    if (const std::optional<Url> link = maxLinkToOpen(); link && openURL_)
        openURL_(*link);
    step_.set(Step::enterCode());
}

void PairingFlow::updateCode(std::string_view text) {
    pairingCode_.set(decimalDigits(text, PairingText::codeLength));
}

void PairingFlow::submitCode() {
    // `pairingCode_` is only ever empty or filled by `updateCode`, so six graphemes here means six
    // ASCII digits. A shorter code is ignored without a message.
    if (text::graphemeCount(pairingCode_.get()) != PairingText::codeLength)
        return;
    step_.set(Step::pairing());
    spawn(environment_.mainQueue, [self = shared_from_this()] { return self->attemptPairing(); });
}

// Static, with the callback taken by value, so the part that runs on the background executor
// touches no member of the flow.
Task<std::string> PairingFlow::offMain(Executor& background, DeviceName deviceName) {
    co_await resumeOn(background);
    co_return deviceName();
}

Task<void> PairingFlow::attemptPairing() {
    std::string deviceName = co_await offMain(environment_.background, deviceName_);
    // Uses the saved name, not the wizard's field, so edits made since `submitName` are not sent.
    // A blank name is sent as no name at all.
    std::optional<std::string> userName =
        text::trimmed(settings_.userName(), text::CharacterSet::whitespaces);
    if (userName->empty())
        userName.reset();
    std::string code = pairingCode_.get();
    std::optional<std::string> installId = settings_.installId();

    std::string platform = "mac";

    std::optional<PairResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await serverClient_.pair(std::move(code), std::move(deviceName), std::move(userName),
                                               std::move(platform), std::move(installId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        handlePairError(failure);
        co_return;
    }
    // A token in the first reply ends the pairing without any polling, even if the window has been
    // closed meanwhile. Every other successful reply is treated as waiting for approval.
    if (isPaired(response->status, response->deviceToken)) {
        co_await finishPairing(std::move(*response->deviceToken));
        co_return;
    }
    if (response->warning && !response->warning->empty())
        logger_.error("Server warning on pair: %{public}s", *response->warning);
    logger_.info("pairing pending — waiting for admin approval");
    // The step must be set before the polling starts, because the polling task ends at its first
    // check unless it finds `waitingApproval`.
    step_.set(Step::waitingApproval());
    startPolling(pairingCode_.get());
}

// Sorts the error by rethrowing it. The two server refusals and URL errors end here with their own
// texts; every other error, including other kinds of `ServerError`, drops through to the general
// part below.
void PairingFlow::handlePairError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::httpError) {
            // No detail is passed on, so `pairFailure` falls back to its own texts, such as
            // `tooManyAttempts` for 429.
            failPairing(e.status(), std::nullopt);
            return;
        }
        if (e.kind() == ServerError::Kind::pairingRejected) {
            failPairing(e.status(), e.detail());
            return;
        }
    } catch (const UrlError& e) {
        logger_.error("pair network error: %{public}s", e.description());
        const std::int64_t code = e.code();
        // These codes are only logged, while others such as a timeout also go to diagnostics. The
        // user sees a failed step in both cases.
        const bool expected = code == UrlErrorCode::notConnectedToInternet ||
                              code == UrlErrorCode::networkConnectionLost ||
                              code == UrlErrorCode::cancelled || code == UrlErrorCode::dataNotAllowed ||
                              code == UrlErrorCode::internationalRoamingOff;
        if (!expected) {
            ClientDiagnostics::Context context{{"urlError", std::to_string(code)}};
            environment_.diagnostics.error(ClientErrorCode::pairingFailed,
                                           "pair network " + std::to_string(code), std::move(context));
        }
        step_.set(Step::failed(PairingText::networkFailure(code, e.description())));
        return;
    } catch (...) {
    }

    const std::string description = localizedDescription(error);
    logger_.error("pair unexpected error: %{public}s", description);
    // The error is rethrown once more just to recognise a cancellation, which is kept out of
    // diagnostics but still ends in the failed step.
    bool cancelled = false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
    }
    if (!cancelled)
        environment_.diagnostics.error(ClientErrorCode::pairingFailed, ClientDiagnostics::describe(error),
                                       {});
    step_.set(Step::failed("Ошибка: " + description));
}

void PairingFlow::failPairing(int status, const std::optional<std::string>& detail) {
    logger_.error("pair httpError=%ld", status);
    // Statuses below 500, such as a wrong code answered with 400, are logged but not sent to
    // diagnostics.
    if (status >= 500) {
        ClientDiagnostics::Context context{{"status", std::to_string(status)}};
        environment_.diagnostics.error(ClientErrorCode::pairingFailed, "pair http " + std::to_string(status),
                                       std::move(context));
    }
    step_.set(Step::failed(PairingText::pairFailure(status, detail, pairingMethod_.get())));
}

// Storing comes first: if it fails, the client keeps its earlier configuration and no polling of
// the worker is started. After that the client must receive the token before `pollOnce` runs. The
// step changes last, so the wizard stays where it is until that first poll has ended.
Task<void> PairingFlow::finishPairing(std::string token) {
    std::exception_ptr failure;
    try {
        co_await settings_.storeDeviceToken(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        step_.set(Step::failed("Не удалось сохранить токен: " + localizedDescription(failure)));
        co_return;
    }
    serverClient_.configure(AppConstants::serverBaseURL(settings_.serverURL()), token);
    co_await environment_.pollWorker.pollOnce(false);
    environment_.pollWorker.ensureScheduled();
    logger_.info("pairing success");
    step_.set(stepAfterPairing());
}

void PairingFlow::startPolling(std::string code) {
    // Cancelling the earlier task first means that at most one uncancelled polling task belongs to
    // the flow.
    pollTask_.cancel();
    // `windowClosed_` is never set back to false, so a flow whose window has closed does not poll
    // again.
    if (windowClosed_) {
        logger_.info("wizard closed — not waiting for the approval");
        return;
    }
    pollTask_ = spawn(environment_.mainQueue, pollForApproval(weak_from_this(), std::move(code)));
}

Task<void> PairingFlow::pollForApproval(std::weak_ptr<PairingFlow> weakFlow, std::string code) {
    // The flow is held only between the pauses and requests, so closing the wizard ends the polling.
    const auto stillWaiting = [&weakFlow] {
        const std::shared_ptr<PairingFlow> flow = weakFlow.lock();
        return flow && flow->step_.get().kind == Step::Kind::waitingApproval;
    };
    // 17280 rounds with a 5 s pause make 86,400 s, or 24 hours of waiting, plus the time the
    // requests take.
    for (std::uint32_t round = 0;; ++round) {
        if (co_await isCancelled() || !stillWaiting())
            co_return;
        try {
            co_await sleepFor(approvalPollInterval);
        } catch (const CancellationError&) {
            // An interrupted pause is not an error; the check below ends the polling.
        }
        // Checked again because the user may have left the waiting step, or the flow may have been
        // destroyed, during the pause; without this one more request would go out.
        if (co_await isCancelled() || !stillWaiting())
            co_return;

        // Only the client's address is kept across the request, since holding the flow would keep
        // it alive until the answer. The client itself must therefore outlive the request.
        ServerClient* client = nullptr;
        if (const std::shared_ptr<PairingFlow> flow = weakFlow.lock())
            client = &flow->serverClient_;
        if (!client)
            co_return;
        std::optional<PairResultResponse> answer;
        std::exception_ptr failure;
        try {
            // The code is passed without a move because later rounds send it again.
            answer = co_await client->pollPairResult(code);
        } catch (...) {
            failure = std::current_exception();
        }
        // Locked anew after the request. If the flow is gone by now, the answer is dropped, even
        // one that carries a token.
        std::shared_ptr<PairingFlow> flow = weakFlow.lock();
        if (!flow)
            co_return;
        if (failure) {
            // A failed request is not fatal: it uses up its round and the loop goes on to the next
            // pause.
            flow->logger_.error("pollPairResult error: %s", localizedDescription(failure));
        } else if (isPaired(answer->status, answer->deviceToken)) {
            co_await flow->finishPairing(std::move(*answer->deviceToken));
            co_return;
        }

        // `round` starts at 0, so the limit is reached at 17279, after the 17280th request. A
        // cancelled task must not publish the timeout, as it would overwrite the step that `retry`
        // has just set.
        if (round + 1 >= approvalPollRounds) {
            if (!co_await isCancelled())
                flow->step_.set(Step::failed(std::string(PairingText::approvalTimedOut)));
            co_return;
        }
    }
}

void PairingFlow::retry() {
    // The polling is stopped before the step changes, and the old code is cleared so that it
    // cannot be submitted again by accident.
    cancelPolling();
    pairingCode_.set(std::string());
    step_.set(Step::enterCode());
}

void PairingFlow::cancelPolling() {
    pollTask_.cancel();
    // Dropping the handle as well makes `hasPollTask` return false from here on.
    pollTask_ = {};
}

void PairingFlow::windowClosed() {
    windowClosed_ = true;
    cancelPolling();
}

void PairingFlow::completeSetup() {
    // Saved before the callback runs, so `onComplete_` already finds the setup marked complete.
    // The step is left as it is.
    settings_.setSetupCompleted(true);
    if (onComplete_)
        onComplete_();
}

void PrintTo(const PairingFlow::Step& step, std::ostream* out) {
    // Indexed by the numeric value of `Step::Kind`, so the names must keep the order of the
    // enumerators, and a new kind needs its name at the same position.
    static constexpr std::string_view names[] = {"enterName",       "openBot",     "enterCode", "pairing",
                                                 "waitingApproval", "permissions", "done",      "failed"};
    *out << names[static_cast<int>(step.kind)];
    if (step.kind == PairingFlow::Step::Kind::failed)
        *out << "(\"" << step.message << "\")";
}

} // namespace velnor
