/*
 * Builds update errors whose Russian message, numeric code and payload are all fixed at
 * construction. The constructor is private, so callers use a named factory for a kind with a text,
 * or of() for a kind without one. The constructor asks describe() for the message and gives it to
 * the base class, then keeps the kind and payload for comparison. describe(), carriesText() and
 * kindName() each have their own switch over the kinds, so a new kind must be considered in all
 * three.
 */
#include "Updates/UpdateInstallError.hpp"

#include <stdexcept>

namespace velnor {

namespace {
using Kind = UpdateInstallError::Kind;

// Kinds without a payload ignore the empty fallback text. The others append theirs to a fixed
// opening: downloadFailed("404") reads "Не удалось скачать обновление: 404".
std::string describe(Kind kind, const std::optional<std::string>& text) {
    const std::string payload = text.value_or("");
    switch (kind) {
    case Kind::extractFailed:
        return "Не удалось распаковать обновление: " + payload;
    case Kind::signatureInvalid:
        return "Подпись обновления не прошла проверку: " + payload;
    // No opening here, because UpdateSigningPolicy::refusal() already passes complete sentences.
    case Kind::signerMismatch:
        return payload;
    case Kind::downloadFailed:
        return "Не удалось скачать обновление: " + payload;
    case Kind::downloadRefused:
        return "Обновление не скачано: " + payload;
    case Kind::versionMismatch:
        return "Версия обновления не совпала с предложенной: " + payload;
    case Kind::swapFailed:
        return "Не удалось заменить программу: " + payload;
    case Kind::hashMismatch:
        return "Файл обновления повреждён или подменён — контрольная сумма не совпала";
    case Kind::missingHash:
        return "Сервер не указал контрольную сумму — устанавливать нельзя";
    case Kind::busy:
        return "Идёт запись — обновление подождёт её окончания";
    case Kind::notInApplications:
        return "Обновление ставится только в программу из папки «Программы»";
    case Kind::notWritable:
        return "Нет прав на запись в папку программы";
    case Kind::noKeptBundle:
        return "Предыдущая версия не сохранена";
    }
    // Reached only by a value outside the enumeration. Having no default case lets compilers warn
    // when a kind has no message.
    return payload;
}

// A kind missing from this list counts as having no text, so of() would accept it and create the
// error without a payload.
bool carriesText(Kind kind) {
    switch (kind) {
    case Kind::extractFailed:
    case Kind::signatureInvalid:
    case Kind::signerMismatch:
    case Kind::downloadFailed:
    case Kind::downloadRefused:
    case Kind::versionMismatch:
    case Kind::swapFailed:
        return true;
    default:
        return false;
    }
}
} // namespace

// The code is the enumerator's position, from 0 for extractFailed to 12 for noKeptBundle, so
// inserting or reordering kinds changes the codes of those after them. The base is initialised
// before the members, so describe() reads the text before it is moved into text_.
UpdateInstallError::UpdateInstallError(Kind kind, std::optional<std::string> text)
    : Error(describe(kind, text), "Velnor.UpdateInstallError", static_cast<std::int64_t>(kind), nullptr,
            "UpdateInstallError")
    , kind_(kind)
    , text_(std::move(text)) {}

UpdateInstallError UpdateInstallError::extractFailed(std::string text) {
    return {Kind::extractFailed, std::move(text)};
}
UpdateInstallError UpdateInstallError::signatureInvalid(std::string text) {
    return {Kind::signatureInvalid, std::move(text)};
}
UpdateInstallError UpdateInstallError::signerMismatch(std::string text) {
    return {Kind::signerMismatch, std::move(text)};
}
UpdateInstallError UpdateInstallError::downloadFailed(std::string text) {
    return {Kind::downloadFailed, std::move(text)};
}
UpdateInstallError UpdateInstallError::downloadRefused(std::string text) {
    return {Kind::downloadRefused, std::move(text)};
}
UpdateInstallError UpdateInstallError::versionMismatch(std::string text) {
    return {Kind::versionMismatch, std::move(text)};
}
UpdateInstallError UpdateInstallError::swapFailed(std::string text) {
    return {Kind::swapFailed, std::move(text)};
}

// Refusing payload kinds keeps the rule that text() is empty for exactly the kinds whose message
// needs no detail.
UpdateInstallError UpdateInstallError::of(Kind kind) {
    if (carriesText(kind))
        throw std::invalid_argument("UpdateInstallError::of: this kind carries a text");
    return {kind, std::nullopt};
}

// Returns string literals, so the pointer stays valid for the whole run and nothing has to be
// freed.
const char* UpdateInstallError::kindName(Kind kind) noexcept {
    switch (kind) {
    case Kind::extractFailed:
        return "extractFailed";
    case Kind::signatureInvalid:
        return "signatureInvalid";
    case Kind::signerMismatch:
        return "signerMismatch";
    case Kind::downloadFailed:
        return "downloadFailed";
    case Kind::downloadRefused:
        return "downloadRefused";
    case Kind::versionMismatch:
        return "versionMismatch";
    case Kind::swapFailed:
        return "swapFailed";
    case Kind::hashMismatch:
        return "hashMismatch";
    case Kind::missingHash:
        return "missingHash";
    case Kind::busy:
        return "busy";
    case Kind::notInApplications:
        return "notInApplications";
    case Kind::notWritable:
        return "notWritable";
    case Kind::noKeptBundle:
        return "noKeptBundle";
    }
    return "unknown";
}

} // namespace velnor
