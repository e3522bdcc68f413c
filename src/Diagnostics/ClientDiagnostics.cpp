#include "Diagnostics/ClientDiagnostics.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Support/SharedInstance.hpp"

#include <utility>

namespace velnor {

namespace {

constexpr std::array<std::string_view, allClientErrorCodes.size()> kRawValues{
    "dictation_start_failed", "recording_start_failed",   "capture_failed",
    "recognition_failed",     "empty_recognition_streak", "upload_stuck",
    "pairing_failed",         "permission_missing",       "update_failed",
};

} // namespace

std::string_view toString(ClientErrorCode code) {
    return kRawValues[static_cast<std::size_t>(code)];
}

std::optional<ClientErrorCode> clientErrorCodeFromString(std::string_view text) {
    for (ClientErrorCode code : allClientErrorCodes)
        if (toString(code) == text)
            return code;
    return std::nullopt;
}

std::string counterName(ClientErrorCode code) {
    return "error_" + std::string(toString(code));
}

std::string_view counterName(ClientCounter counter) {
    switch (counter) {
    case ClientCounter::recordings:
        return "recordings";
    case ClientCounter::dictations:
        return "dictations";
    case ClientCounter::emptyRecognitions:
        return "empty_recognitions";
    case ClientCounter::transcriptsSent:
        return "transcripts_sent";
    }
    return "unknown";
}

// Shared with the work posted to the main queue, so a report in flight never outlives what it reads.
struct ClientDiagnostics::State {
    mutable std::mutex lock;
    bool enabled = false;
    std::weak_ptr<ClientErrorReporting> reporter;
    Executor* mainQueue = nullptr;

    std::shared_ptr<ClientErrorReporting> currentReporter() const {
        std::lock_guard guard(lock);
        return reporter.lock();
    }
};

ClientDiagnostics::ClientDiagnostics()
    : state_(std::make_shared<State>()) {}

ClientDiagnostics::~ClientDiagnostics() = default;

ClientDiagnostics& ClientDiagnostics::shared() {
    return SharedInstance<ClientDiagnostics>::get();
}

bool ClientDiagnostics::isEnabled() const {
    std::lock_guard guard(state_->lock);
    return state_->enabled;
}

void ClientDiagnostics::setEnabled(bool enabled) {
    std::lock_guard guard(state_->lock);
    state_->enabled = enabled;
}

void ClientDiagnostics::attach(std::weak_ptr<ClientErrorReporting> reporter, Executor& mainQueue) {
    std::lock_guard guard(state_->lock);
    state_->reporter = std::move(reporter);
    state_->mainQueue = &mainQueue;
}

void ClientDiagnostics::error(ClientErrorCode code, std::string message, Context context) {
    toReporter([code, message = std::move(message), context = std::move(context)](
                   ClientErrorReporting& reporter) { reporter.reportError(code, message, context); });
}

void ClientDiagnostics::count(ClientCounter counter, int amount) {
    toReporter([counter, amount](ClientErrorReporting& reporter) { reporter.count(counter, amount); });
}

void ClientDiagnostics::toReporter(std::function<void(ClientErrorReporting&)> call) {
    Executor* mainQueue = nullptr;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->enabled)
            return;
        mainQueue = state_->mainQueue;
    }
    // Without a main queue nothing was ever attached, so there is no reporter to hand it to.
    if (!mainQueue)
        return;
    try {
        mainQueue->post([state = state_, call = std::move(call)] {
            // The reporter is looked up on the main queue, so one detached in the meantime is not called.
            if (auto reporter = state->currentReporter())
                call(*reporter);
        });
    } catch (...) {
        // A queue that refuses work (shutting down) drops the report, as a missing reporter does.
    }
}

std::string ClientDiagnostics::describe(const std::exception_ptr& error) {
    return VelLog::describe(error);
}

std::string ClientDiagnostics::describe(const Error& error) {
    return VelLog::describe(error);
}

} // namespace velnor
