#pragma once

#include "Support/Url.hpp"
#include "Updates/UpdateInstallError.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>

namespace velnor {

// The rules of one update transfer: redirects only to the origin that was asked for, a byte cap checked
// against what was written and what was announced, the finished body moved to the kept file, and one
// outcome. The first reason to stop is final: a later one never replaces it, and a refused transfer
// never yields a file. The transfer's callbacks may come from the transport's thread; the lock is held
// only while the fields are touched.
class BoundedUpdateDownload {
public:
    // The file or the error the transfer ends with.
    using Outcome = std::variant<std::filesystem::path, std::exception_ptr>;

    // `keptFile` is where a finished body goes.
    BoundedUpdateDownload(Url origin, std::int64_t maxBytes, std::filesystem::path keptFile);

    const Url& origin() const { return origin_; }

    // Whether to follow a redirect to `target`; a refusal is recorded when not.
    bool allowsRedirect(const Url& target);
    // Whether the transfer may go on with `written` bytes received and `expected` announced; a refusal is
    // recorded when not. A body of exactly the cap passes.
    bool allowsProgress(std::uint64_t written, std::optional<std::uint64_t> expected);
    // The finished body of an answer with `status`: moved to the kept file, unless a refusal is
    // recorded (nothing happens) or the status is not 2xx (refused). An empty body is no file.
    void finished(const std::filesystem::path& file, int status);
    // The end of the transfer with the transport's error, if any, and the last answer's status. Answers
    // the outcome the first time and none after: a second completion changes nothing. The kept file of
    // a refused or failed transfer is deleted.
    std::optional<Outcome> complete(std::exception_ptr error, std::optional<int> status);

    // Records `error` unless a refusal is recorded already.
    void refuse(UpdateInstallError error);

private:
    std::mutex lock_;
    const Url origin_;
    const std::int64_t maxBytes_;
    const std::filesystem::path keptPath_;
    std::optional<UpdateInstallError> refusal_;
    std::optional<std::filesystem::path> keptFile_;
    std::exception_ptr moveError_;
    bool done_ = false;
};

} // namespace velnor
