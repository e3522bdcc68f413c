#pragma once

#include "Platform/HttpTransport.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velnor {

// The URL session over libcurl. One multi handle, driven by the transport's own thread, carries every
// request, so any number run side by side without a thread each, and connections to a server are
// reused between requests. TLS peer and host verification is always on and has no switch; redirects
// are never followed; proxies are taken from the environment as libcurl reads it.
//
// The idle time-out is kept by the transport itself, to the millisecond, from the last byte that moved
// in either direction (connecting included), since libcurl's low-speed check counts whole seconds
// only. The whole-transfer time-out is libcurl's. File and streamed bodies are read a little at a time as
// the upload proceeds and never held in memory whole.
//
// libcurl is loaded, and the transport's thread started, by the first request: most launches send
// none for a while, and the library brings a dozen others. When it cannot be loaded every request
// fails with an UrlError naming it.
//
// Downloads stream the answer body into a file created exclusively with mode 0600; nothing is kept
// between requests (no cookie engine, no cache, no .netrc), so a download carries no stored state.
class CurlHttpTransport final : public HttpTransport {
public:
    struct Options {
        // A PEM file of certificate authorities trusted besides the system's store (a private
        // organisation's, or the tests' own); none: the system's store alone. Verification stays on.
        std::optional<std::filesystem::path> extraTrustedAuthority;
        // The libcurl to load, by file name or path; empty: the one we were built against, loaded once
        // for the process.
        std::string library;
    };

    CurlHttpTransport();
    // Throws Error when the extra authority cannot be read or holds no certificate.
    explicit CurlHttpTransport(Options options);
    // Stops the transport's thread; requests still running fail with UrlError cancelled.
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

    Task<HttpResponse> send(HttpRequest request) override;
    Task<HttpDownloadResponse> download(HttpDownloadRequest request) override;

private:
    class Engine;
    // The engine, made by the first call; throws UrlError when libcurl cannot be loaded.
    std::shared_ptr<Engine> engine();

    class Authorities;

    std::string library_;
    std::shared_ptr<Authorities> authorities_;
    std::mutex engineMutex_;
    std::shared_ptr<Engine> engine_;
};

} // namespace velnor
