/*
 * Decides what one transfer ends with. The redirect, progress and finish callbacks record a
 * refusal, a kept file or a move error in fields under the lock, and the completion turns these
 * into a single outcome. A refusal outranks the transport's error, which outranks a kept file.
 */
#include "Updates/BoundedUpdateDownload.hpp"

#include "Services/Server/SameOriginRedirectGuard.hpp"
#include "Support/Files.hpp"

#include <algorithm>
#include <string>

namespace velnor {

namespace {

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

UpdateInstallError statusError(int status) {
    return UpdateInstallError::downloadFailed("сервер ответил кодом " + std::to_string(status));
}

void removeQuietly(const std::filesystem::path& file) {
    // The error-code overload keeps a failed clean-up from throwing over the real outcome.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace

BoundedUpdateDownload::BoundedUpdateDownload(Url origin, std::int64_t maxBytes,
                                             std::filesystem::path keptFile)
    : origin_(std::move(origin))
    , maxBytes_(maxBytes)
    , keptPath_(std::move(keptFile)) {}

// Takes the lock itself, and the mutex is not recursive, so callers must have released it.
void BoundedUpdateDownload::refuse(UpdateInstallError error) {
    std::lock_guard guard(lock_);
    if (!refusal_)
        refusal_ = std::move(error);
}

bool BoundedUpdateDownload::allowsRedirect(const Url& target) {
    if (SameOriginRedirectGuard::allowsRedirect(origin_, target))
        return true;
    refuse(UpdateInstallError::downloadRefused("сервер перенаправил на другой адрес"));
    return false;
}

bool BoundedUpdateDownload::allowsProgress(std::uint64_t written, std::optional<std::uint64_t> expected) {
    // A negative cap counts as 0; cast directly it would wrap to a huge number and let everything
    // through.
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes_, 0));
    // An announced size over the cap stops the transfer before that many bytes arrive; without an
    // announcement only the written count decides.
    if (written <= cap && (!expected || *expected <= cap))
        return true;
    refuse(UpdateInstallError::downloadRefused("файл больше допустимых " +
                                               std::to_string(maxBytes_ / 1'048'576) + " МБ"));
    return false;
}

void BoundedUpdateDownload::finished(const std::filesystem::path& file, int status) {
    {
        // The block ends the lock before the file work and before refuse(), which would otherwise
        // deadlock.
        std::lock_guard guard(lock_);
        if (refusal_) {
            removeQuietly(file);
            return;
        }
    }
    if (!isSuccess(status)) {
        removeQuietly(file);
        refuse(statusError(status));
        return;
    }
    std::error_code size;
    // A failed size query returns the largest value, not 0, so such a file goes on to the move,
    // whose error is then kept.
    if (std::filesystem::file_size(file, size) == 0 && !size) {
        // Nothing arrived: no file, so the completion says "пустой ответ".
        removeQuietly(file);
        return;
    }
    try {
        // Moved without the lock, and recorded only afterwards, so the completion never hands out
        // a path whose move failed.
        moveNoReplace(file, keptPath_);
        std::lock_guard guard(lock_);
        keptFile_ = keptPath_;
    } catch (...) {
        removeQuietly(file);
        std::lock_guard guard(lock_);
        moveError_ = std::current_exception();
    }
}

std::optional<BoundedUpdateDownload::Outcome> BoundedUpdateDownload::complete(std::exception_ptr error,
                                                                              std::optional<int> status) {
    // Copied under the lock so that deleting the file and building the outcome happen outside it.
    std::optional<UpdateInstallError> refusal;
    std::optional<std::filesystem::path> kept;
    std::exception_ptr moveError;
    {
        std::lock_guard guard(lock_);
        if (done_)
            return std::nullopt;
        done_ = true;
        refusal = refusal_;
        kept = keptFile_;
        moveError = moveError_;
    }
    // Stopping a refused transfer may itself cause a transport error; the refusal goes first so
    // that the real reason is shown.
    if (refusal || error) {
        if (kept)
            removeQuietly(*kept);
        return Outcome(std::in_place_type<std::exception_ptr>,
                       refusal ? std::make_exception_ptr(*refusal) : error);
    }
    if (!kept) {
        // Reached with a status such as 404 when finished() was not called, as it would have
        // recorded a refusal. The status is checked before falling back to the empty answer.
        if (status && !isSuccess(*status))
            return Outcome(std::in_place_type<std::exception_ptr>,
                           std::make_exception_ptr(statusError(*status)));
        if (moveError)
            return Outcome(std::in_place_type<std::exception_ptr>, moveError);
        return Outcome(std::in_place_type<std::exception_ptr>,
                       std::make_exception_ptr(UpdateInstallError::downloadFailed("пустой ответ")));
    }
    return Outcome(std::in_place_type<std::filesystem::path>, *kept);
}

} // namespace velnor
