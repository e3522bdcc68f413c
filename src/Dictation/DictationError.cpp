/*
 * Builds dictation errors from a fixed kind, or from an exception thrown elsewhere, so that a
 * caller can handle a single type. The stored code is the kind's ordinal: of(Kind::noInputDevice)
 * carries 2.
 */
#include "Dictation/DictationError.hpp"

namespace velnor {

namespace {
std::string text(DictationError::Kind kind) {
    using Kind = DictationError::Kind;
    switch (kind) {
    case Kind::engineStartFailed:
        return "микрофон не запустился";
    case Kind::alreadyRecording:
        return "Диктовка уже идёт";
    case Kind::noInputDevice:
        return "Микрофон не найден";
    case Kind::modelNotReady:
        return "Модель распознавания не загружена";
    case Kind::microphoneDenied:
        return "Нет доступа к микрофону";
    case Kind::accessibilityDenied:
        return "Нет разрешения Универсального доступа";
    case Kind::disarmed:
        // Falls to the final return, which also answers a value outside the enumeration.
        break;
    }
    return "Диктовка выключена";
}
} // namespace

DictationError::DictationError(Kind kind, std::string description, std::int64_t code)
    : Error(std::move(description), "DictationError", code, nullptr, "DictationError")
    , kind_(kind) {}

// The domain is dropped and the passed code appears only inside the text; the error's own code
// stays the kind's, 0.
DictationError DictationError::engineStartFailed(std::string, std::int64_t code) {
    return {Kind::engineStartFailed, "микрофон не запустился (код " + std::to_string(code) + ")",
            static_cast<std::int64_t>(Kind::engineStartFailed)};
}

// The pointer must hold an exception, since rethrowing a null one is undefined. DictationError is
// caught before its base Error, or its kind would be lost.
DictationError DictationError::wrapping(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DictationError& known) {
        return known;
    } catch (const Error& other) {
        return engineStartFailed(other.domain(), other.code());
    } catch (...) {
        return engineStartFailed(std::string(ErrorDomain::velnor), 0);
    }
}

DictationError DictationError::of(Kind kind) {
    return {kind, text(kind), static_cast<std::int64_t>(kind)};
}

} // namespace velnor
