#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velnor {

// Error domains the application branches on; values match the platform's own names.
namespace ErrorDomain {
inline constexpr std::string_view cocoa = "NSCocoaErrorDomain";
inline constexpr std::string_view posix = "NSPOSIXErrorDomain";
inline constexpr std::string_view url = "NSURLErrorDomain";
inline constexpr std::string_view osStatus = "NSOSStatusErrorDomain";
inline constexpr std::string_view velnor = "Velnor";
} // namespace ErrorDomain

// The failures of our own domain (ErrorDomain::velnor), one code each and all of them here, so that a
// domain and code in a log line or a report name one failure. New codes go at the end; none is reused.
// Errors of the platform's domains keep the platform's codes; an error type with a domain of its own
// ("Velnor.KeychainError") numbers its kinds itself.
enum class VelnorErrorCode : std::int64_t {
    timedOut = 1,                 // a bounded wait ran out (TimeoutError)
    brokenPromise,                // an operation ended without giving its answer
    syncWaitOnOwnExecutor,        // syncWait called on the executor it would wait for
    cryptoFailure,                // the crypto library failed
    dateFormatterUnavailable,     // no date formatter could be made
    invalidDefaultsSuite,         // a user-defaults suite name that cannot be used
    missingDefaultsStore,         // user defaults without a store
    invalidBundleIdentifier,      // the single-instance rule got an identifier it cannot use
    instanceAlreadyClaimed,       // the running-instances object holds another identifier
    runtimeFolderNotPrivate,      // the runtime folder is not the user's private folder
    invalidMultipartText,         // a form part's name or file name with a quote or a line break
    queueFileUnreadable,          // an older queue file to adopt cannot be read
    currentQueueFileUnreadable,   // the current queue file cannot be read: adoption waits
    relocationSameFile,           // RelocationError: source and destination are one file
    relocationDifferentFileThere, // RelocationError: another file has the name at the destination
    relocationCopyMismatch,       // RelocationError: the copy differs from the original
    testServerAlreadyRunning,     // the test server was started twice
    testServerPortUnavailable,    // the test server could not listen
};

// Base of every error the application throws: a user-facing (Russian) description, the error's
// domain and code as the platform would report them, an optional underlying error, and the name of
// the error type for logs.
class Error : public std::exception {
public:
    Error(std::string description, std::string domain, std::int64_t code,
          std::exception_ptr underlying = nullptr, std::string typeName = "Error");
    // An error of our own domain.
    Error(std::string description, VelnorErrorCode code, std::exception_ptr underlying = nullptr,
          std::string typeName = "Error");

    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }
    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::string& typeName() const noexcept { return typeName_; }

private:
    std::string description_;
    std::string domain_;
    std::int64_t code_;
    std::exception_ptr underlying_;
    std::string typeName_;
};

// Thrown by cancelled tasks at their cancellation checks and by cancelled sleeps.
class CancellationError : public Error {
public:
    CancellationError();
};

// Whether `error` holds a CancellationError.
bool isCancellation(const std::exception_ptr& error);

// A bounded wait ran out of time.
class TimeoutError : public Error {
public:
    explicit TimeoutError(std::string what = "Превышено время ожидания");
};

// An error in the POSIX domain carrying errno.
Error posixError(int errnoValue, std::string_view context);

// Cocoa file error codes the application relies on.
namespace CocoaFileError {
inline constexpr std::int64_t noSuchFile = 4;
inline constexpr std::int64_t readNoSuchFile = 260;
inline constexpr std::int64_t writeOutOfSpace = 640;
inline constexpr std::int64_t fileWriteNoPermission = 513;
inline constexpr std::int64_t fileWriteFileExists = 516;
} // namespace CocoaFileError

// Describes any caught exception for logs: "<type> <domain> <code>: <description>" when it is ours.
struct ErrorInfo {
    std::string typeName;
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};
ErrorInfo errorInfo(const std::exception_ptr& error);

// The text a user is shown for a caught error: its description, or `fallback` when it has none.
std::string userDescription(const std::exception_ptr& error, std::string_view fallback);

} // namespace velnor
