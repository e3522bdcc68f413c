/*
 * Builds the application's errors and turns caught exceptions back into plain data. The
 * constructors end in one that stores domain and code, and userDescription relies on errorInfo for
 * its text.
 */
#include "Support/Error.hpp"

#include <cstring>
#include <system_error>
#include <utility>

namespace velnor {

Error::Error(std::string description, std::string domain, std::int64_t code, std::exception_ptr underlying,
             std::string typeName)
    : description_(std::move(description))
    , domain_(std::move(domain))
    , code_(code)
    , underlying_(std::move(underlying))
    , typeName_(std::move(typeName)) {}

// The enumerator's number becomes the code, so dateFormatterUnavailable is stored as 5 in the
// "Velnor" domain.
Error::Error(std::string description, VelnorErrorCode code, std::exception_ptr underlying,
             std::string typeName)
    : Error(std::move(description), std::string(ErrorDomain::velnor), static_cast<std::int64_t>(code),
            std::move(underlying), std::move(typeName)) {}

CancellationError::CancellationError()
    : Error("Операция отменена", "Swift.CancellationError", 1, nullptr, "CancellationError") {}

TimeoutError::TimeoutError(std::string what)
    : Error(std::move(what), VelnorErrorCode::timedOut, nullptr, "TimeoutError") {}

Error posixError(int errnoValue, std::string_view context) {
    std::string text(context);
    if (!text.empty())
        text += ": ";
    text += std::strerror(errnoValue);
    // This is a plain Error, so handlers recognise it by domain and code, not by a C++ type.
    return Error(std::move(text), std::string(ErrorDomain::posix), errnoValue, nullptr, "POSIXError");
}

ErrorInfo errorInfo(const std::exception_ptr& error) {
    if (!error)
        return {};
    try {
        // Rethrowing is the way to learn the type inside an exception_ptr. Error and system_error
        // derive from std::exception, so their handlers must stay ahead of it.
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return {e.typeName(), e.domain(), e.code(), e.description()};
    } catch (const std::system_error& e) {
        return {"std::system_error", e.code().category().name(), e.code().value(), e.what()};
    } catch (const std::exception& e) {
        return {"std::exception", "", 0, e.what()};
    } catch (...) {
        return {"unknown", "", 0, ""};
    }
}

std::string userDescription(const std::exception_ptr& error, std::string_view fallback) {
    auto info = errorInfo(error);
    // Null and exceptions of foreign types arrive here with an empty description.
    if (info.description.empty())
        return std::string(fallback);
    return info.description;
}

// Decides by C++ type alone; a cancellation held as another error's underlying cause does not
// count.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace velnor
