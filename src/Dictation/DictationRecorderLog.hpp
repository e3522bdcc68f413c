/*
 * Turns an exception pointer into three string fields by rethrowing it and catching from the most
 * specific type to the most general. Each branch fills all three keys, so callers can read
 * errorText with at().
 */
#pragma once

#include "Support/Error.hpp"

#include <exception>
#include <map>
#include <string>

namespace velnor::recorderlog {

// "errorDomain", "errorCode" and "errorText" of an error, as the recorder's records carry them.
inline std::map<std::string, std::string> errorFields(const std::exception_ptr& error) {
    try {
        // error must not be null.
        std::rethrow_exception(error);
    } catch (const Error& known) {
        return {{"errorDomain", known.domain()},
                {"errorCode", std::to_string(known.code())},
                {"errorText", known.description()}};
    } catch (const std::exception& other) {
        return {{"errorDomain", "Velnor"}, {"errorCode", "0"}, {"errorText", other.what()}};
    } catch (...) {
        return {{"errorDomain", "Velnor"}, {"errorCode", "0"}, {"errorText", "unknown error"}};
    }
}

} // namespace velnor::recorderlog
