/*
 * Fetches an update archive while following redirects itself, one transport request per hop, so
 * that each new address can be checked before it is asked. One BoundedUpdateDownload lives through
 * all hops: it judges progress and redirects, takes the final file, and turns the result into a
 * path or an error. Failures are collected rather than thrown at once, so that they all leave
 * through its complete().
 */
#include "Updates/URLSessionUpdateDownloader.hpp"

#include "Platform/HttpTransport.hpp"
#include "Support/Uuid.hpp"
#include "Updates/BoundedUpdateDownload.hpp"

#include <algorithm>
#include <memory>

namespace velnor {

namespace {

// The extension of the last path segment as written, when it is short and plain; a "%2F" or ".." the
// server put there never reaches a path.
std::string keptExtension(const Url& url) {
    std::string_view path = url.encodedPath();
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    const auto dot = path.rfind('.');
    // A segment that merely starts with its dot, such as ".zip", has no extension; "a.tar.gz"
    // gives "gz".
    if (dot == std::string_view::npos || dot == 0)
        return "dmg";
    const std::string_view extension = path.substr(dot + 1);
    const bool plain = !extension.empty() && extension.size() <= 8 &&
                       std::all_of(extension.begin(), extension.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                       });
    return plain ? std::string(extension) : "dmg";
}

// A file that is already gone or cannot be removed must not stop the redirect from being followed.
void removeQuietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace

URLSessionUpdateDownloader::URLSessionUpdateDownloader(HttpTransport& session,
                                                       std::filesystem::path temporaryFolder,
                                                       bool restrictsToOrigin, std::int64_t maxBytes)
    : session_(session)
    , temporaryFolder_(std::move(temporaryFolder))
    , restrictsToOrigin_(restrictsToOrigin)
    , maxBytes_(maxBytes) {}

std::filesystem::path URLSessionUpdateDownloader::keptFileURL(const Url& url,
                                                              const std::filesystem::path& temporaryFolder) {
    return temporaryFolder / ("velnor-update-" + Uuid::random().toString() + "." + keptExtension(url));
}

// The kept name is chosen once from the address first asked for, so redirects change neither its
// UUID nor its extension.
Task<std::filesystem::path> URLSessionUpdateDownloader::download(Url url) {
    // The progress hook runs on the transport's thread and may outlast this frame's interest in it.
    auto transfer =
        std::make_shared<BoundedUpdateDownload>(url, maxBytes_, keptFileURL(url, temporaryFolder_));
    HttpRequest request{.url = url, .idleTimeout = idleTimeout};
    std::optional<int> lastStatus;
    for (int redirects = 0;; ++redirects) {
        // The request is copied because the original is still needed to work out the redirect from
        // the answer.
        HttpDownloadRequest next{.request = request,
                                 .folder = temporaryFolder_,
                                 .onProgress = [transfer](const DownloadProgress& progress) {
                                     return transfer->allowsProgress(progress.written, progress.expected);
                                 }};
        std::exception_ptr failure;
        std::optional<HttpDownloadResponse> response;
        try {
            response = co_await session_.download(std::move(next));
        } catch (...) {
            // lastStatus keeps the previous hop's status when the transport throws, and stays
            // empty if the first hop fails.
            failure = std::current_exception();
        }
        if (!failure) {
            lastStatus = response->status;
            if (isRedirectStatus(response->status)) {
                // The body of a redirect is not the archive; left in place, each hop would leave a
                // file behind.
                removeQuietly(response->file);
                const HttpResponse answer{
                    .status = response->status, .headers = response->headers, .url = response->url};
                // Without a request to follow, the redirect counts as the final answer and goes to
                // finished() with its own status.
                if (auto redirected = redirectedRequest(request, answer)) {
                    if (!transfer->allowsRedirect(redirected->url)) {
                        failure =
                            std::make_exception_ptr(UrlError(UrlErrorCode::cancelled, "redirect refused"));
                    } else if (redirects >= defaultMaxRedirects) {
                        // The counter holds redirects already followed: if the limit were 3, three
                        // would be followed and the fourth refused.
                        failure = std::make_exception_ptr(UrlError(UrlErrorCode::httpTooManyRedirects));
                    } else {
                        request = std::move(*redirected);
                        continue;
                    }
                }
            }
            if (!failure)
                transfer->finished(response->file, response->status);
        }
        auto outcome = transfer->complete(failure, lastStatus);
        if (const auto* error = std::get_if<std::exception_ptr>(&*outcome))
            std::rethrow_exception(*error);
        co_return std::get<std::filesystem::path>(*outcome);
    }
}

} // namespace velnor
