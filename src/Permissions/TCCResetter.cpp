/*
 * Runs the reset command once per service and turns what goes wrong into a message for the user.
 * reset() checks the bundle identifier before any command starts, then awaits the runner for one
 * service after another. A thrown error is worded by describe() and a non-zero exit by
 * failureDetail(), and both end up in failureText(). Services reset before a failure stay reset;
 * nothing is rolled back.
 */
#include "Permissions/TCCResetter.hpp"

#include "Support/Error.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <exception>

namespace velnor {

std::string_view serviceName(TCCService service) {
    switch (service) {
    case TCCService::accessibility:
        return "Accessibility";
    case TCCService::microphone:
        return "Microphone";
    case TCCService::audioCapture:
        return "AudioCapture";
    case TCCService::appleEvents:
        break;
    }
    return "AppleEvents";
}

bool TCCResetter::isValidBundleIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 155)
        return false;
    // Plain range tests do not depend on the locale, and they also reject the bytes of non-ASCII
    // letters, which may be negative as char.
    return std::ranges::all_of(identifier, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-';
    });
}

std::string TCCResetter::failureText(TCCService service, std::string_view detail) {
    return "Не получилось сбросить «" + std::string(serviceName(service)) + "»: " + std::string(detail) +
           ". Откройте настройки, выберите Velnor в списке "
           "и удалите его кнопкой «–» вручную — затем выдайте разрешение заново.";
}

std::string TCCResetter::failureDetail(const CommandResult& result) {
    const std::string output = text::trimmed(result.output);
    if (output.empty())
        return "код выхода " + std::to_string(result.exitCode);
    // Cuts between whole visible characters, so a multi-byte letter is not split and the message
    // stays valid text.
    return text::graphemePrefix(output, maxDetailCharacters);
}

namespace {

// Rethrowing is the way to get the type back; `error` must not be null.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Outside the coroutine: GCC 12 miscompiles braced lists in a coroutine frame.
std::vector<std::string> resetArguments(TCCService service, const std::string& identifier) {
    return {"reset", std::string(serviceName(service)), identifier};
}

} // namespace

// The list is taken by value because the coroutine reads it across waits. An empty list succeeds
// without running anything.
Task<TCCResetOutcome> TCCResetter::reset(std::vector<TCCService> services) {
    if (!isValidBundleIdentifier(bundleIdentifier_))
        co_return TCCResetOutcome::failed(std::string(noIdentifierText));
    for (const TCCService service : services) {
        // After the try exactly one of these two is set, so `result` may be dereferenced once
        // `error` has been ruled out.
        std::optional<CommandResult> result;
        std::exception_ptr error;
        try {
            result = co_await runner_.run(executable_, resetArguments(service, bundleIdentifier_));
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            co_return TCCResetOutcome::failed(failureText(service, describe(error)));
        if (result->exitCode != 0)
            co_return TCCResetOutcome::failed(failureText(service, failureDetail(*result)));
    }
    co_return TCCResetOutcome::success();
}

} // namespace velnor
