#pragma once

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class Error;
class Executor;

// The client-side failures the server wants to hear about.
enum class ClientErrorCode {
    dictationStartFailed,   // "dictation_start_failed"
    recordingStartFailed,   // "recording_start_failed"
    captureFailed,          // "capture_failed"
    recognitionFailed,      // "recognition_failed"
    emptyRecognitionStreak, // "empty_recognition_streak"
    uploadStuck,            // "upload_stuck"
    pairingFailed,          // "pairing_failed"
    permissionMissing,      // "permission_missing"
    updateFailed,           // "update_failed"
};

inline constexpr std::array<ClientErrorCode, 9> allClientErrorCodes{
    ClientErrorCode::dictationStartFailed,   ClientErrorCode::recordingStartFailed,
    ClientErrorCode::captureFailed,          ClientErrorCode::recognitionFailed,
    ClientErrorCode::emptyRecognitionStreak, ClientErrorCode::uploadStuck,
    ClientErrorCode::pairingFailed,          ClientErrorCode::permissionMissing,
    ClientErrorCode::updateFailed,
};

std::string_view toString(ClientErrorCode code);
// None for a text that names no code.
std::optional<ClientErrorCode> clientErrorCodeFromString(std::string_view text);
// The daily counter of the code: "error_" and its text ("error_capture_failed").
std::string counterName(ClientErrorCode code);

// The events counted per day.
enum class ClientCounter {
    recordings,        // "recordings"
    dictations,        // "dictations"
    emptyRecognitions, // "empty_recognitions"
    transcriptsSent,   // "transcripts_sent"
};

std::string_view counterName(ClientCounter counter);

// Whoever turns a client error into a report and keeps the daily counters (the crash reporter).
// Called on the main queue.
class ClientErrorReporting {
public:
    virtual ~ClientErrorReporting() = default;
    virtual void reportError(ClientErrorCode code, const std::string& message,
                             const std::map<std::string, std::string>& context) = 0;
    virtual void count(ClientCounter /*counter*/, int /*amount*/) {}
};

// The channel through which any part of the application reports a client error, from any thread. It
// does nothing while disabled (the state at start) and drops reports while no reporter is attached; the
// reporter is held weakly, never kept alive, and called on the main queue given with it.
class ClientDiagnostics {
public:
    using Context = std::map<std::string, std::string>;

    ClientDiagnostics();
    ~ClientDiagnostics();
    ClientDiagnostics(const ClientDiagnostics&) = delete;
    ClientDiagnostics& operator=(const ClientDiagnostics&) = delete;

    // The process's facade, as the composition root installed it (SharedInstance).
    static ClientDiagnostics& shared();

    // Whether client error reporting is switched on; false at start.
    bool isEnabled() const;
    void setEnabled(bool enabled);

    // Reports go to `reporter` on `mainQueue` from now on. The queue must outlive this facade.
    void attach(std::weak_ptr<ClientErrorReporting> reporter, Executor& mainQueue);

    // When enabled, hands the report to the attached reporter on the main queue; returns at once and
    // never throws. A report made before attach(), or after the reporter is gone, is dropped.
    void error(ClientErrorCode code, std::string message, Context context = {});
    // Adds `amount` to a daily counter, under the same conditions as error().
    void count(ClientCounter counter, int amount);

    // The text of an error for a report: type name, error domain and code, as the log writes it.
    static std::string describe(const std::exception_ptr& error);
    static std::string describe(const Error& error);

private:
    struct State;
    void toReporter(std::function<void(ClientErrorReporting&)> call);

    std::shared_ptr<State> state_;
};

} // namespace velnor
