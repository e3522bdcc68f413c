// Update archives downloaded over HTTPS with the real transport: whole with their digest, or refused
// with the texts the user reads, and never a file left behind by a failure.

#include "Platform/Host/CurlHttpTransport.hpp"
#include "Support/Async.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Uuid.hpp"
#include "Updates/BoundedUpdateDownload.hpp"
#include "Updates/FileHasher.hpp"
#include "Updates/URLSessionUpdateDownloader.hpp"
#include "test-server/TestCertificates.hpp"
#include "test-server/TestServer.hpp"

#include <gtest/gtest.h>
#include <variant>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::Answer;
using testserver::TestCertificates;
using testserver::TestServer;

// The limit for each wait in these tests, so a transfer that never ends fails the test instead of
// blocking it. It is far above the 3 seconds of idle time that the stalled answer is given.
constexpr Duration kHang = 60s;
constexpr std::int64_t kMiB = 1'048'576;

TestServer::Options httpsOptions(const TestCertificates& certificates) {
    TestServer::Options options;
    options.tls = TestServer::Options::Tls{certificates.certificate, certificates.privateKey};
    return options;
}

// Each test scripts answers on a local HTTPS server, runs a downloader over the curl transport
// into `temporary`, then looks at the returned path or error and at what is left in that folder.
// The server and the transport share one set of certificates: the server presents the certificate,
// the transport trusts its authority.
class UpdateDownloaderTest : public ::testing::Test {
protected:
    UpdateDownloaderTest() {
        // `leftovers()` iterates this folder and would throw if it did not exist, so it is made
        // before any download runs.
        fs::create_directories(temporary);
        server.start();
    }

    Url url(std::string_view path) const { return *Url::parse(server.urlFor(path)); }

    fs::path download(URLSessionUpdateDownloader& downloader, const Url& from) {
        return syncWait(queue, downloader.download(from), kHang);
    }
    // Turns the outcome into a value that can be examined: the exception the download ended with,
    // or null when it succeeded.
    std::exception_ptr failureOf(URLSessionUpdateDownloader& downloader, const Url& from) {
        try {
            syncWait(queue, downloader.download(from), kHang);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(temporary))
            files.push_back(entry.path());
        return files;
    }

    // Declaration order matters. The certificates are written into `folder`, the server and the
    // transport are built from the certificates, and destruction runs in reverse, so the folder
    // goes last.
    TempFolder folder;
    const fs::path temporary = folder / "tmp";
    const TestCertificates certificates = TestCertificates::create(folder.path());
    TestServer server{httpsOptions(certificates)};
    SerialQueue queue{"com.velnor.tests.update-download"};
    CurlHttpTransport transport{{.extraTrustedAuthority = certificates.authority}};
};

TEST_F(UpdateDownloaderTest, AnArchiveArrivesWholeWithItsDigest) {
    // 3 MiB plus 11 bytes is 3,145,739, so the body does not end on a round block and a lost tail
    // would show in the digest.
    const std::string content = patternBytes(3 * kMiB + 11);
    put(folder / "Velnor-2.0.dmg", content);
    URLSessionUpdateDownloader downloader(transport, temporary, true);
    for (const bool declared : {true, false}) {
        server.script("GET", "/downloads/Velnor-2.0.dmg",
                      Answer::fileAt(folder / "Velnor-2.0.dmg", declared));
        const fs::path kept = download(downloader, url("/downloads/Velnor-2.0.dmg"));
        EXPECT_EQ(kept.parent_path(), temporary);
        const std::string name = kept.filename().string();
        ASSERT_TRUE(name.starts_with("velnor-update-") && name.ends_with(".dmg")) << name;
        // The prefix has 14 characters and ".dmg" has 4, so a name of 54 characters leaves the 36
        // of a UUID. The assertion above has to stop the test first, because with a shorter name
        // the subtraction would wrap around.
        EXPECT_TRUE(Uuid::parse(name.substr(14, name.size() - 14 - 4))) << name;
        EXPECT_NO_THROW(FileHasher::verify(kept, crypto::sha256Hex(content)));
        EXPECT_EQ(leftovers(), std::vector<fs::path>{kept}) << "only the kept file remains";
        // The next pass expects its own file to be the only one in the folder, so this one has to
        // go.
        fs::remove(kept);
    }
}

// The refusals and failures, the same whether or not the downloader was built to keep to the origin.
TEST_F(UpdateDownloaderTest, RefusalsAndFailuresCarryTheirTextsAndLeaveNoFile) {
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        Answer answer;
        // Refusals made by the updater are compared as whole errors, text included. Failures of
        // the connection itself keep their URL error code, and only that code is compared.
        std::variant<UpdateInstallError, std::int64_t> expected; // the error, or a URL error code
    };
    // Three times the cap of 1 MiB used below. This one can be refused on its announced size,
    // while the unannounced variant has to be caught by counting the bytes that arrive.
    Answer announced = Answer::oversized(3 * kMiB);
    // The three redirects use different status codes and leave the origin in different ways,
    // through host, scheme and port, yet they must all end in the same text. Port 1 is only named
    // as a target; the refusal has to come before any connection to it.
    const Case cases[] = {
        {"status", Answer::json(404, R"({"detail":"Not Found"})"),
         UpdateInstallError::downloadFailed("сервер ответил кодом 404")},
        {"empty", Answer::text(200, ""), UpdateInstallError::downloadFailed("пустой ответ")},
        {"announced", announced, UpdateInstallError::downloadRefused("файл больше допустимых 1 МБ")},
        {"unannounced", Answer::oversized(3 * kMiB, true),
         UpdateInstallError::downloadRefused("файл больше допустимых 1 МБ")},
        {"other host", Answer::redirect(302, server.otherOriginUrlFor("/a.dmg")),
         UpdateInstallError::downloadRefused("сервер перенаправил на другой адрес")},
        {"other scheme", Answer::redirect(301, "http://127.0.0.1:" + port + "/a.dmg"),
         UpdateInstallError::downloadRefused("сервер перенаправил на другой адрес")},
        {"other port", Answer::redirect(307, "https://127.0.0.1:1/a.dmg"),
         UpdateInstallError::downloadRefused("сервер перенаправил на другой адрес")},
        {"truncated", Answer::truncated("partial", 4096), UrlErrorCode::networkConnectionLost},
        {"stalled", Answer::stalled(), UrlErrorCode::timedOut},
    };
    for (const bool restrictsToOrigin : {true, false}) {
        // The last argument is the cap in bytes. 1,048,576 bytes is what the expected texts show
        // as 1 МБ.
        URLSessionUpdateDownloader downloader(transport, temporary, restrictsToOrigin, kMiB);
        // Long enough for a handshake on a busy machine, short enough for the stalled answer.
        downloader.idleTimeout = 3s;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (restrictsToOrigin ? ", restricted" : ", unrestricted"));
            server.script("GET", "/archive.dmg", c.answer);
            const auto error = failureOf(downloader, url("/archive.dmg"));
            // The kind of expectation picks the comparison. An exception of another type is caught
            // and reported, so one wrong case does not end the whole table.
            if (const auto* expected = std::get_if<UpdateInstallError>(&c.expected)) {
                try {
                    std::rethrow_exception(error);
                } catch (const UpdateInstallError& actual) {
                    EXPECT_EQ(actual, *expected) << actual.description();
                } catch (...) {
                    ADD_FAILURE() << "another error: " << errorInfo(std::current_exception()).description;
                }
            } else {
                EXPECT_EQ(urlErrorCode(error), std::get<std::int64_t>(c.expected));
            }
            EXPECT_TRUE(leftovers().empty());
        }
        // The stalled case leaves an answer hanging on the server in each pass, so it is let go
        // before the next downloader starts or the fixture is torn down.
        server.releaseStalls();
    }
}

TEST_F(UpdateDownloaderTest, SameOriginRedirectsAreFollowedAndACapSizedFilePasses) {
    // Exactly 1,048,576 bytes against a cap of the same number: the cap is the largest size
    // allowed, not the first one refused.
    put(folder / "exact.zip", patternBytes(kMiB));
    server.script("GET", "/files/update.zip", Answer::fileAt(folder / "exact.zip", false));
    // Asked of "localhost": the same host in capitals, and a path of its own.
    server.script("GET", "/latest",
                  Answer::redirect(302, "https://LOCALHOST:" + std::to_string(server.port()) + "/step"));
    server.script("GET", "/step", Answer::redirect(308, "/files/update.zip"));
    URLSessionUpdateDownloader downloader(transport, temporary, true, kMiB);

    // The origin here is the server's other address, so both hops have to stay on that one. The
    // path is /latest, then /step by an absolute address, then /files/update.zip by a relative
    // one.
    const fs::path kept = download(downloader, *Url::parse(server.otherOriginUrlFor("/latest")));
    EXPECT_EQ(kept.extension(), ".dmg") << "named by the address asked for";
    EXPECT_EQ(fs::file_size(kept), static_cast<std::uintmax_t>(kMiB));
    EXPECT_EQ(server.requests("GET", "/files/update.zip").size(), 1u);
}

TEST_F(UpdateDownloaderTest, CancellingTheAwaitingTaskCancelsTheTransfer) {
    server.script("GET", "/archive.dmg", Answer::stalled());
    URLSessionUpdateDownloader downloader(transport, temporary, true);
    auto handle = spawn(queue, downloader.download(url("/archive.dmg")));
    // Cancelling waits until the server has seen the request, so that a running transfer is
    // cancelled and not a task that has yet to start.
    ASSERT_TRUE(server.waitForRequests(1, kHang));
    handle.cancel();
    // The server is still stalling at this point, so the task can only finish in time if the
    // cancellation reaches the transfer. The stall is released at the end of the test for the same
    // reason.
    ASSERT_TRUE(handle.waitFor(kHang));
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_TRUE(leftovers().empty());
    server.releaseStalls();
}

TEST(UpdateKeptFileTest, TheExtensionComesFromThePlainLastSegmentElseDmg) {
    const fs::path temporary = "/tmp/private";
    // Only the text after the last dot of the last path segment counts, with its case kept and the
    // query ignored. Encoded dots or slashes, an ending of nine letters, an empty ending and a
    // name that is nothing but an ending fall back to dmg.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/d/Velnor-2.0.dmg", "dmg"},
        {"https://h/d/update.zip", "zip"},
        {"https://h/d/update.ZIP?x=1.exe", "ZIP"},
        {"https://h/d/latest", "dmg"},
        {"https://h/d/", "dmg"},
        {"https://h/d/archive.tar.gz", "gz"},
        {"https://h/d/x.%2E%2E", "dmg"},
        {"https://h/d/x.zip%2F..%2F..%2Fetc", "dmg"},
        {"https://h/d/x.abcdefghi", "dmg"},
        {"https://h/d/x.", "dmg"},
        {"https://h/d/.zip", "dmg"},
    };
    for (const auto& [address, extension] : cases) {
        const fs::path kept = URLSessionUpdateDownloader::keptFileURL(*Url::parse(address), temporary);
        // This check matters most for the address with encoded "../" parts: whatever the server's
        // name contains, the kept file stays directly inside the given folder.
        EXPECT_EQ(kept.parent_path(), temporary) << address;
        EXPECT_EQ(kept.extension().string(), std::string(".") + extension) << address;
        EXPECT_TRUE(kept.filename().string().starts_with("velnor-update-")) << address;
    }
    // The same address asked for twice gives two names, so downloads of one archive do not
    // overwrite each other.
    EXPECT_NE(URLSessionUpdateDownloader::keptFileURL(*Url::parse("https://h/a.dmg"), temporary),
              URLSessionUpdateDownloader::keptFileURL(*Url::parse("https://h/a.dmg"), temporary));
}

TEST(BoundedUpdateDownloadTest, TheFirstRefusalWinsAndTheOutcomeComesOnce) {
    TempFolder folder;
    const Url origin = *Url::parse("https://updates.example/a.dmg");
    // The cap is 1.5 MiB, or 1,572,864 bytes, chosen between two whole numbers so that the
    // rounding in the refusal's text can be seen.
    BoundedUpdateDownload transfer(origin, kMiB + kMiB / 2, folder / "kept.dmg");

    // Host names compare without regard to case, and 443 is the default port of https, so this is
    // still the same origin.
    EXPECT_TRUE(transfer.allowsRedirect(*Url::parse("https://UPDATES.example:443/b.dmg")));
    EXPECT_TRUE(transfer.allowsProgress(kMiB + kMiB / 2, kMiB + kMiB / 2)) << "exactly the cap passes";
    EXPECT_TRUE(transfer.allowsProgress(0, std::nullopt));
    // This is the first refusal and the one that must be reported. The size breach on the next
    // line is refused as well but must not replace the reason.
    EXPECT_FALSE(transfer.allowsRedirect(*Url::parse("https://updates.example:8443/b.dmg")));
    EXPECT_FALSE(transfer.allowsProgress(kMiB + kMiB / 2 + 1, std::nullopt));

    // A body that still arrives is not kept.
    put(folder / "body", "archive");
    transfer.finished(folder / "body", 200);
    EXPECT_FALSE(fs::exists(folder / "kept.dmg"));
    EXPECT_FALSE(fs::exists(folder / "body"));

    // A cancellation is passed in as the transfer's end, yet the outcome has to be the recorded
    // refusal, so that the user reads why the download was stopped and not merely that it was.
    const auto outcome = transfer.complete(std::make_exception_ptr(CancellationError()), 200);
    ASSERT_TRUE(outcome && std::holds_alternative<std::exception_ptr>(*outcome));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(*outcome));
    } catch (const UpdateInstallError& error) {
        EXPECT_EQ(error, UpdateInstallError::downloadRefused("сервер перенаправил на другой адрес"));
    }
    EXPECT_FALSE(transfer.complete(nullptr, 200)) << "a second completion changes nothing";

    // The cap's text counts whole MiB.
    BoundedUpdateDownload small(origin, kMiB + kMiB / 2, folder / "other.dmg");
    // No byte has arrived, but the announced 2 GiB is over the cap and is enough to refuse.
    // 1,572,864 divided by 1,048,576 is 1.5, which the text gives as 1.
    EXPECT_FALSE(small.allowsProgress(0, std::uint64_t{2} << 30));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(*small.complete(nullptr, 200)));
    } catch (const UpdateInstallError& error) {
        EXPECT_EQ(error, UpdateInstallError::downloadRefused("файл больше допустимых 1 МБ"));
    }

    // A kept file of a transfer that then fails is deleted.
    BoundedUpdateDownload failing(origin, kMiB, folder / "failing.dmg");
    put(folder / "body", "archive");
    // Here nothing was refused, so `finished` moves the body to its kept place before the outcome
    // is known. The error given to `complete` afterwards must therefore remove that file again and
    // come through unchanged.
    failing.finished(folder / "body", 200);
    EXPECT_TRUE(fs::exists(folder / "failing.dmg"));
    const auto failed =
        failing.complete(std::make_exception_ptr(UrlError(UrlErrorCode::networkConnectionLost)), 200);
    EXPECT_EQ(urlErrorCode(std::get<std::exception_ptr>(*failed)), UrlErrorCode::networkConnectionLost);
    EXPECT_FALSE(fs::exists(folder / "failing.dmg"));
}

} // namespace
} // namespace velnor
