#pragma once

#include "Support/Clock.hpp"
#include "Updates/UpdateDownloading.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace velnor {

class HttpTransport;

// Downloads an update archive over the platform's URL session into "velnor-update-<UUID>.<ext>" in the
// user's private temporary folder. Every download is bounded, whatever `restrictsToOrigin` says: a
// redirect is followed only to the origin asked for, and a body larger than `maxBytes` (written or
// announced) is refused; which hosts may be asked at all is the URL rules' decision. Failures:
// downloadFailed ("сервер ответил кодом N", "пустой ответ"), downloadRefused ("сервер перенаправил на
// другой адрес", "файл больше допустимых N МБ"), or the transport's or file system's error as it is
// (CancellationError when the awaiting task is cancelled). A failed download leaves no file.
class URLSessionUpdateDownloader final : public UpdateDownloading {
public:
    static constexpr std::int64_t defaultMaxBytes = 1'073'741'824;

    // `session` must outlive the downloads.
    URLSessionUpdateDownloader(HttpTransport& session, std::filesystem::path temporaryFolder,
                               bool restrictsToOrigin, std::int64_t maxBytes = defaultMaxBytes);

    Task<std::filesystem::path> download(Url url) override;

    // "velnor-update-" + a fresh UUID + "." + the extension of the URL's last path segment as written
    // (before percent-decoding) when it is 1 to 8 ASCII letters or digits, else "dmg".
    static std::filesystem::path keptFileURL(const Url& url, const std::filesystem::path& temporaryFolder);

    bool restrictsToOrigin() const { return restrictsToOrigin_; }
    std::int64_t maxBytes() const { return maxBytes_; }

    // How long the transfer may go without a byte moving; the platform's request time-out.
    Duration idleTimeout = std::chrono::seconds(60);

private:
    HttpTransport& session_;
    std::filesystem::path temporaryFolder_;
    bool restrictsToOrigin_;
    std::int64_t maxBytes_;
};

} // namespace velnor
