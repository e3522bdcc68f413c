// Downloads to files over the libcurl transport, and HTTPS with an authority trusted besides the
// system's store.

#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/HttpTransportScope.hpp"
#include "Support/Async.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SerialQueue.hpp"
#include "test-server/TestCertificates.hpp"
#include "test-server/TestServer.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::Answer;
using testserver::TestCertificates;
using testserver::TestServer;

// An upper bound, not a delay: a wait returns as soon as its task or request is there, so a long
// value costs a passing run nothing.
constexpr Duration kHang = 30s;

// Lists the direct entries of any kind, without descending. The iterator throws for a missing
// folder, so an empty result means the folder exists and holds nothing, not even a part-written
// file.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

// Members are built in declaration order and destroyed in reverse: downloads needs folder before
// it, and the transport goes before the queue its tasks run on, the server and the folder.
class CurlHttpDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(downloads);
        server.start();
    }

    Url url(std::string_view path) const { return *Url::parse(server.urlFor(path)); }

    // Blocks the test's thread until the task has ended on the queue. A failed download throws
    // here and so fails the test that called it.
    HttpDownloadResponse download(HttpDownloadRequest request) {
        return syncWait(queue, transport.download(std::move(request)), kHang);
    }
    // Gives null when the download succeeds. The response is then dropped but its file stays in
    // the folder, where a later filesIn check would find it.
    std::exception_ptr failureOf(HttpDownloadRequest request) {
        try {
            syncWait(queue, transport.download(std::move(request)), kHang);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    TempFolder folder;
    const fs::path downloads = folder / "downloads";
    TestServer server;
    SerialQueue queue{"com.velnor.tests.download"};
    CurlHttpTransport transport;
};

TEST_F(CurlHttpDownloadTest, TheBodyStreamsIntoAPrivateFileWithProgress) {
    // The three bytes over 5 MiB make 5242883, an odd size, so the last piece cannot fill a buffer
    // of even size.
    const std::string content = patternBytes(5 * 1024 * 1024 + 3);
    put(folder / "archive.dmg", content);

    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "chunked");
        server.script("GET", "/archive.dmg", Answer::fileAt(folder / "archive.dmg", declared));
        // The hook may run on a thread other than the test's, so it appends under the lock. The
        // checks below read without it because the download has ended by then.
        std::mutex mutex;
        std::vector<DownloadProgress> steps;
        const auto response = download({.request = {.url = url("/archive.dmg")},
                                        .folder = downloads,
                                        .onProgress = [&](const DownloadProgress& step) {
                                            std::lock_guard lock(mutex);
                                            steps.push_back(step);
                                            // True lets the transfer go on;
                                            // EveryFailureLeavesNoFile covers the hook that
                                            // returns false.
                                            return true;
                                        }});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.file.parent_path(), downloads);
        EXPECT_EQ(response.size, content.size());
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for anyone else.
        EXPECT_EQ(modeOf(response.file) & 0777, 0600u);
        // Comparing digests keeps a mismatch readable, where comparing the contents would print
        // megabytes.
        EXPECT_EQ(crypto::hexEncode(sha256OfFile(response.file)), crypto::sha256Hex(content));

        // Two reports are the least that can show both ends, zero at the headers and the full size
        // at the end. It asserts because front and back need a non-empty vector.
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps.front().written, 0u) << "the headers come first";
        EXPECT_EQ(steps.back().written, content.size());
        // The growth is strict: a closing report that repeated the previous count would fail here.
        for (std::size_t i = 1; i < steps.size(); ++i)
            EXPECT_GT(steps[i].written, steps[i - 1].written);
        for (const auto& step : steps) {
            EXPECT_EQ(step.status, 200);
            // Without a declared length the total stays unknown to the end; it is not filled in
            // once the body is complete.
            EXPECT_EQ(step.expected, declared ? std::optional<std::uint64_t>(content.size()) : std::nullopt);
        }
        fs::remove(response.file);
    }
}

TEST_F(CurlHttpDownloadTest, RedirectsAndErrorStatusesAreAnswersWithoutStoredState) {
    Answer redirect = Answer::redirect(302, "/elsewhere");
    // Path=/ covers every path on the server, so a transport that kept cookies would send this one
    // with the request for /missing below.
    redirect.headers.emplace_back("Set-Cookie", "session=1; Path=/");
    server.script("GET", "/moved", redirect);
    const auto moved = download({.request = {.url = url("/moved")}, .folder = downloads});
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers.value("Location"), "/elsewhere");
    EXPECT_TRUE(fs::exists(moved.file)) << "the file belongs to the caller";

    // An error status does not throw: the body of the 404 lands in a file just as an archive
    // would.
    server.script("GET", "/missing", Answer::json(404, R"({"detail":"Not Found"})"));
    const auto missing = download({.request = {.url = url("/missing")}, .folder = downloads});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(readFile(missing.file), R"({"detail":"Not Found"})");
    EXPECT_FALSE(server.requests("GET", "/missing").at(0).header("Cookie")) << "no cookie was kept";
}

TEST_F(CurlHttpDownloadTest, EveryFailureLeavesNoFile) {
    // The 4 MiB body is larger than the 1 MiB limit used below, so that limit is reached before
    // the body ends.
    server.script("GET", "/big", Answer::oversized(4u << 20));
    server.script("GET", "/truncated", Answer::truncated("partial", 1000));
    server.script("GET", "/stall", Answer::stalled());

    // The hook stops the transfer at the headers, or part-way through the body.
    auto stopAt = [](std::uint64_t limit) {
        // With limit 0 the first report already fails, since 0 < 0 is false, and the transfer
        // stops at the headers. With 1048576 that report passes, and the first one at or above the
        // limit stops it.
        return [limit](const DownloadProgress& step) { return step.written < limit; };
    };
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        auto error =
            failureOf({.request = {.url = url("/big")}, .folder = downloads, .onProgress = stopAt(limit)});
        EXPECT_EQ(urlErrorCode(error), UrlErrorCode::cancelled) << limit;
    }
    EXPECT_EQ(urlErrorCode(failureOf({.request = {.url = url("/truncated")}, .folder = downloads})),
              UrlErrorCode::networkConnectionLost);
    EXPECT_EQ(urlErrorCode(
                  failureOf({.request = {.url = url("/stall"), .idleTimeout = 200ms}, .folder = downloads})),
              UrlErrorCode::timedOut);

    // Earlier cases have already sent requests, so the wait counts on from here. It makes sure
    // that the cancel meets a transfer in flight and not a task that has yet to send.
    const auto sent = server.requests().size();
    auto handle = spawn(queue, transport.download({.request = {.url = url("/stall")}, .folder = downloads}));
    ASSERT_TRUE(server.waitForRequests(sent + 1, kHang));
    handle.cancel();
    ASSERT_TRUE(handle.waitFor(kHang));
    // Cancelling the task gives CancellationError, whereas a hook that returns false gives a URL
    // error with the code cancelled.
    EXPECT_THROW(handle.get(), CancellationError);

    // The failures above share one folder, so a single check at the end covers them all.
    EXPECT_TRUE(filesIn(downloads).empty());
    // A folder that cannot take the file fails before anything is sent.
    const auto before = server.requests().size();
    EXPECT_TRUE(isFileNotFound(failureOf({.request = {.url = url("/big")}, .folder = folder / "none"})));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(CurlHttpDownloadTest, AScopeCarriesDownloadsAndEndsThoseInFlightWhenClosed) {
    server.script("GET", "/ok", Answer::text(200, "archive"));
    server.script("GET", "/stall", Answer::stalled());
    HttpTransportScope scope(transport);
    const auto done =
        syncWait(queue, scope.download({.request = {.url = url("/ok")}, .folder = downloads}), kHang);
    EXPECT_EQ(readFile(done.file), "archive");
    // Removed so that the closing check on the folder speaks for the pending download alone.
    fs::remove(done.file);

    auto pending = spawn(queue, scope.download({.request = {.url = url("/stall")}, .folder = downloads}));
    // The finished /ok request is the first of the two; the second shows that /stall is in flight
    // when the scope closes.
    ASSERT_TRUE(server.waitForRequests(2, kHang));
    scope.close();
    ASSERT_TRUE(pending.waitFor(kHang));
    EXPECT_THROW(pending.get(), CancellationError);
    EXPECT_TRUE(filesIn(downloads).empty());
}

TEST(CurlHttpsTest, AnExtraAuthorityIsTrustedBesidesTheSystemStoreAndNothingElse) {
    TempFolder folder;
    const auto certificates = TestCertificates::create(folder.path());
    TestServer::Options options;
    options.tls = TestServer::Options::Tls{certificates.certificate, certificates.privateKey};
    TestServer server(options);
    server.start();
    // Without this, a server that fell back to plain HTTP would let the requests below pass with
    // no certificate checked.
    ASSERT_EQ(server.baseURL().scheme(), "https");
    server.script("GET", "/ok", Answer::text(200, "secure"));
    SerialQueue queue{"com.velnor.tests.https"};

    CurlHttpTransport trusting({.extraTrustedAuthority = certificates.authority});
    // The same server is reached under two origins, and its certificate has to hold for both.
    for (const auto& address : {server.urlFor("/ok"), server.otherOriginUrlFor("/ok")}) {
        HttpRequest request{.url = *Url::parse(address)};
        EXPECT_EQ(syncWait(queue, trusting.send(request), kHang).body, "secure") << address;
    }
    fs::create_directories(folder / "downloads");
    const auto file = syncWait(queue,
                               trusting.download({.request = {.url = *Url::parse(server.urlFor("/ok"))},
                                                  .folder = folder / "downloads"}),
                               kHang);
    EXPECT_EQ(readFile(file.file), "secure");

    // The system's store alone does not know the test's authority; nor does an unrelated one.
    const auto stranger =
        TestCertificates::create((fs::create_directories(folder / "other"), folder / "other"));
    CurlHttpTransport plain;
    CurlHttpTransport other({.extraTrustedAuthority = stranger.authority});
    // Both transports ask for the address that worked above, so the trusted authority is what
    // makes the difference.
    for (CurlHttpTransport* transport : {&plain, &other}) {
        HttpRequest request{.url = *Url::parse(server.urlFor("/ok"))};
        try {
            syncWait(queue, transport->send(request), kHang);
            ADD_FAILURE() << "an unknown authority was trusted";
        } catch (...) {
            EXPECT_EQ(urlErrorCode(std::current_exception()), UrlErrorCode::serverCertificateUntrusted);
        }
    }
    // A file that holds a private key and no certificate is refused when the transport is made,
    // not at its first request.
    EXPECT_THROW(CurlHttpTransport({.extraTrustedAuthority = certificates.privateKey}), Error);
}

} // namespace
} // namespace velnor
