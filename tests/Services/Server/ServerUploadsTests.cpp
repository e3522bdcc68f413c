// Audio uploads, diagnostics reports and daily summaries against the loopback test server.

#include "Services/Server/MultipartBody.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/Uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using testserver::Answer;
using namespace std::chrono_literals;

constexpr std::string_view token = "device-token-1";

// Writes `size` pseudo-random bytes to `path`; gives their SHA-256 in hex.
std::string writeRandomFile(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    crypto::Sha256Hasher hasher;
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < count; i += 8) {
            const std::uint64_t word = random();
            std::memcpy(block.data() + i, &word, std::min<std::size_t>(8, count - i));
        }
        out.write(block.data(), static_cast<std::streamsize>(count));
        hasher.update(std::string_view(block.data(), count));
        left -= count;
    }
    return crypto::hexEncode(hasher.finish());
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

class ServerUploads : public ServerFixture {
protected:
    ServerUploads() {
        createOwnerOnlyDirectory(staging);
        client = makeClient(server.baseURL(), std::string(token));
    }

    std::unique_ptr<ServerClient> makeClient(Url base, std::optional<std::string> deviceToken) {
        return ServerFixture::makeClient(std::move(base), std::move(deviceToken), staging);
    }

    const fs::path staging = folder / "staging";
};

// --- The multipart layout ---

TEST(MultipartBody, WritesTheFormLineByLine) {
    TempFolder folder;
    const fs::path track = folder / "meeting mic.caf";
    { std::ofstream(track, std::ios::binary) << std::string("\0\1\2\r\n", 5); }
    MultipartBody body("velnor-B");
    body.addField("client_job_id", "J\r\nK");
    body.addFile("mic", track);
    body.addData("log", "log.gz", "application/gzip", "GZ");

    EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=velnor-B");
    const std::string expected =
        std::string("--velnor-B\r\n"
                    "Content-Disposition: form-data; name=\"client_job_id\"\r\n"
                    "\r\n"
                    "J\r\nK\r\n"
                    "--velnor-B\r\n"
                    "Content-Disposition: form-data; name=\"mic\"; filename=\"meeting mic.caf\"\r\n"
                    "Content-Type: application/octet-stream\r\n"
                    "\r\n") +
        std::string("\0\1\2\r\n", 5) +
        "\r\n"
        "--velnor-B\r\n"
        "Content-Disposition: form-data; name=\"log\"; filename=\"log.gz\"\r\n"
        "Content-Type: application/gzip\r\n"
        "\r\n"
        "GZ\r\n"
        "--velnor-B--\r\n";
    EXPECT_EQ(body.toBytes(), expected);
}

TEST(MultipartBody, BoundariesAreNewAndOfTheAgreedForm) {
    const std::string a = MultipartBody::newBoundary();
    const std::string b = MultipartBody::newBoundary();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 43u);
    EXPECT_TRUE(a.starts_with("velnor-"));
    EXPECT_TRUE(Uuid::parse(a.substr(7)).has_value());
    EXPECT_EQ(a.substr(7), Uuid::parse(a.substr(7))->toString()); // upper case
}

TEST(MultipartBody, RefusesNamesThatWouldBreakOutOfTheirHeader) {
    TempFolder folder;
    for (const std::string bad : {"a\"b", "a\rb", "a\nb", "\"", "mic\r\nContent-Type: text-html"}) {
        SCOPED_TRACE(bad);
        MultipartBody body;
        EXPECT_THROW(body.addField(bad, "value"), MultipartNameError);
        EXPECT_THROW(body.addFile(bad, folder / "mic.caf"), MultipartNameError);
        EXPECT_THROW(body.addFile("mic", folder / ("x" + bad + ".caf")), MultipartNameError);
        EXPECT_THROW(body.addData("log", bad, "application/gzip", ""), MultipartNameError);
        // Values are data, not header text: they go as they are.
        EXPECT_NO_THROW(body.addField("message", bad));
        EXPECT_NE(body.toBytes().find("\r\n\r\n" + bad + "\r\n--"), std::string::npos);
    }
}

TEST(MultipartBody, TheTemporaryFileIsPrivateExactAndGoesAwayWithItsOwner) {
    TempFolder folder;
    const fs::path track = folder / "system.caf";
    writeRandomFile(track, MultipartBody::copyChunkSize * 2 + 17, 7);
    MultipartBody body;
    body.addFile("system", track);

    const ::mode_t previous = ::umask(0);
    fs::path written;
    {
        MultipartTempFile file = body.writeTemporaryFile(folder.path());
        ::umask(previous);
        written = file.path();
        EXPECT_EQ(written.parent_path(), folder.path());
        EXPECT_TRUE(written.filename().string().starts_with("velnor-upload-"));
        EXPECT_TRUE(written.filename().string().ends_with(".multipart"));
        struct stat info {};
        ASSERT_EQ(::lstat(written.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), file.size());
        const std::string contents = readFile(written);
        EXPECT_EQ(contents, body.toBytes());

        MultipartTempFile moved = std::move(file);
        EXPECT_TRUE(fs::exists(written));
    }
    ::umask(previous);
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(filesIn(folder.path()), std::vector<fs::path>{track});
}

TEST(MultipartBody, AFailedWriteLeavesNothingBehind) {
    TempFolder folder;
    const fs::path track = folder / "mic.caf";
    writeRandomFile(track, 1000, 1);
    MultipartBody body;
    body.addField("client_job_id", "J");
    body.addFile("mic", track);

    int calls = 0;
    const WriteFunction fullDisk = [&](int fd, const void* data, std::size_t size) -> ssize_t {
        if (++calls > 3) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    };
    const Error error = caught([&] { body.writeTemporaryFile(folder.path(), fullDisk); });
    EXPECT_TRUE(isOutOfSpace(error));
    EXPECT_EQ(filesIn(folder.path()), std::vector<fs::path>{track});

    // A track that cannot be read fails before its part begins, and leaves nothing either.
    MultipartBody missing;
    missing.addFile("mic", folder / "gone.caf");
    EXPECT_TRUE(isFileNotFound(caught([&] { missing.writeTemporaryFile(folder.path()); })));
    MultipartBody aFolder;
    aFolder.addFile("mic", folder.path());
    EXPECT_EQ(caught([&] { aFolder.writeTemporaryFile(folder.path()); }).code(), EISDIR);
    EXPECT_EQ(filesIn(folder.path()), std::vector<fs::path>{track});
}

// --- Audio uploads ---

TEST_F(ServerUploads, TwoTracksArriveWholeWithTheirFieldsAndHeaders) {
    // Chunk boundaries on both sides: exactly one chunk, and two and a half.
    const fs::path mic = folder / "2026-01-05 10-00-00 mic.caf";
    const fs::path system = folder / "2026-01-05 10-00-00 system.caf";
    const std::uint64_t micSize = MultipartBody::copyChunkSize * 5 / 2;
    const std::uint64_t systemSize = MultipartBody::copyChunkSize;
    const std::string micDigest = writeRandomFile(mic, micSize, 1);
    const std::string systemDigest = writeRandomFile(system, systemSize, 2);

    const AudioUploadResponse answer = run(client->uploadAudio(mic, system, 3600, "JOB-1", std::nullopt));

    const std::vector<testserver::StoredUpload> uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const testserver::StoredUpload& upload = uploads.front();
    EXPECT_EQ(answer, (AudioUploadResponse{upload.transcriptId, "queued"}));
    EXPECT_EQ(upload.fields,
              (std::map<std::string, std::string>{
                  {"client_job_id", "JOB-1"}, {"duration_seconds", "3600"}, {"language", "ru"}}));
    ASSERT_EQ(upload.files.size(), 2u);
    EXPECT_EQ(upload.files[0].name, "mic");
    EXPECT_EQ(upload.files[0].filename, mic.filename().string());
    EXPECT_EQ(upload.files[0].contentType, "application/octet-stream");
    EXPECT_EQ(upload.files[0].size, micSize);
    EXPECT_EQ(upload.files[0].sha256, micDigest);
    EXPECT_EQ(upload.files[1].name, "system");
    EXPECT_EQ(upload.files[1].filename, system.filename().string());
    EXPECT_EQ(upload.files[1].size, systemSize);
    EXPECT_EQ(upload.files[1].sha256, systemDigest);

    const testserver::ReceivedRequest request = server.requests("POST", "/api/v1/audio").at(0);
    std::vector<std::string> order;
    for (const auto& part : request.parts)
        order.push_back(part.name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"client_job_id", "duration_seconds", "language", "mic", "system"}));
    EXPECT_EQ(request.header("X-Device-Token"), std::string(token));
    EXPECT_EQ(request.header("X-App-Version"), std::string(appVersion));
    EXPECT_EQ(request.header("X-Client-Job-Id"), "JOB-1");
    const std::string contentType = request.header("Content-Type").value_or("");
    EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=velnor-")) << contentType;
    EXPECT_EQ(contentType.size(), std::string("multipart/form-data; boundary=").size() + 43);
    EXPECT_TRUE(filesIn(staging).empty());
}

TEST_F(ServerUploads, WithoutASystemTrackOnlyTheMicrophoneGoes) {
    const fs::path mic = folder / "mic.caf";
    {
        std::ofstream touch(mic); // an empty track is still a part
    }
    run(client->uploadAudio(mic, std::nullopt, 0, "JOB-2", "en"));

    const auto request = server.requests("POST", "/api/v1/audio").at(0);
    ASSERT_EQ(request.parts.size(), 4u);
    EXPECT_EQ(request.fields(),
              (std::map<std::string, std::string>{
                  {"client_job_id", "JOB-2"}, {"duration_seconds", "0"}, {"language", "en"}}));
    const testserver::FormPart* part = request.part("mic");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->size, 0u);
    EXPECT_EQ(request.part("system"), nullptr);
}

TEST_F(ServerUploads, TheStagedBodyIsPrivateWhileItTravelsAndGoneAfterAnyEnding) {
    const fs::path mic = folder / "mic.caf";
    writeRandomFile(mic, 100'000, 3);

    enum class Ending { answered, cancelled };
    for (const Ending ending : {Ending::answered, Ending::cancelled}) {
        SCOPED_TRACE(ending == Ending::answered ? "answered" : "cancelled");
        server.clearRequests();
        server.scriptOnce("POST", "/api/v1/audio", Answer::stalled());
        TaskHandle<AudioUploadResponse> upload = spawn(ConcurrentQueue::global(Priority::normal),
                                                       client->uploadAudio(mic, std::nullopt, 5, "J", {}));
        ASSERT_TRUE(server.waitForRequests(1, 60s));

        const std::vector<fs::path> staged = filesIn(staging);
        ASSERT_EQ(staged.size(), 1u);
        struct stat info {};
        ASSERT_EQ(::lstat(staged[0].c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, ::getuid());

        if (ending == Ending::answered)
            server.releaseStalls();
        else
            upload.cancel();
        ASSERT_TRUE(upload.waitFor(60s));
        EXPECT_NE(upload.error(), nullptr);
        EXPECT_TRUE(filesIn(staging).empty());
    }
}

TEST_F(ServerUploads, NothingIsLeftStagedWhateverGoesWrong) {
    const fs::path mic = folder / "mic.caf";
    writeRandomFile(mic, 5000, 4);

    // A refused answer, an answer that does not decode, a track that cannot be read, no server at all.
    server.scriptOnce("POST", "/api/v1/audio", Answer::json(500, R"({"detail":"boom"})"));
    EXPECT_EQ(serverError(failureOf(client->uploadAudio(mic, std::nullopt, 1, "J", {}))),
              ServerError::httpError(500));
    EXPECT_TRUE(filesIn(staging).empty());

    server.scriptOnce("POST", "/api/v1/audio", Answer::json(200, R"({"status":"queued"})"));
    EXPECT_THROW(run(client->uploadAudio(mic, std::nullopt, 1, "J", {})), DecodingError);
    EXPECT_TRUE(filesIn(staging).empty());

    const std::size_t before = server.requests().size();
    const std::exception_ptr unreadable =
        failureOf(client->uploadAudio(mic, folder / "missing.caf", 1, "J", {}));
    EXPECT_TRUE(isFileNotFound(unreadable));
    EXPECT_EQ(ServerClient::deliveryVerdict(unreadable), DeliveryVerdict::transient());
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(filesIn(staging).empty());

    server.stop();
    const std::exception_ptr unreachable = failureOf(client->uploadAudio(mic, std::nullopt, 1, "J", {}));
    EXPECT_EQ(urlErrorCode(unreachable), UrlErrorCode::cannotConnectToHost);
    EXPECT_TRUE(filesIn(staging).empty());
}

TEST_F(ServerUploads, BodiesLeftByAnEndedProcessAreClearedByTheNextUpload) {
    const fs::path mic = folder / "mic.caf";
    writeRandomFile(mic, 1000, 6);
    const fs::path stale = staging / ("velnor-upload-" + Uuid::random().toString() + ".multipart");
    const fs::path recent = staging / ("velnor-upload-" + Uuid::random().toString() + ".multipart");
    const fs::path other = staging / "notes.txt";
    for (const fs::path& file : {stale, recent, other}) {
        std::ofstream(file) << "x";
        // Older than the longest transfer, or (recent) maybe still travelling.
        const auto age = file == recent ? 4h : 6h;
        fs::last_write_time(file, fs::last_write_time(file) - age);
    }

    run(client->uploadAudio(mic, std::nullopt, 1, "J", {}));

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(ServerUploads, WhatCanBeRefusedIsRefusedBeforeATrackIsCopiedOrSent) {
    const fs::path good = folder / "mic.caf";
    writeRandomFile(good, 1000, 5);
    const fs::path quoted = folder / "mic\".caf";
    const fs::path broken = folder / "mic\r\nX-Evil: 1.caf";
    fs::copy_file(good, quoted);
    fs::copy_file(good, broken);

    const auto unpaired = makeClient(server.baseURL(), std::nullopt);
    const auto plainHttp = makeClient(*Url::parse("http://example.org"), std::string(token));
    struct Case {
        std::string label;
        std::function<Task<AudioUploadResponse>()> call;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    auto isServerError = [](ServerError::Kind kind) {
        return [kind](const std::exception_ptr& e) {
            const auto error = serverError(e);
            return error && error->kind() == kind;
        };
    };
    auto isNameError = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const MultipartNameError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    const std::vector<Case> cases = {
        {"no token", [&] { return unpaired->uploadAudio(good, std::nullopt, 1, "J", {}); },
         isServerError(ServerError::Kind::notAuthenticated)},
        {"unusable address", [&] { return plainHttp->uploadAudio(good, std::nullopt, 1, "J", {}); },
         isServerError(ServerError::Kind::invalidServerURL)},
        {"quote in a file name", [&] { return client->uploadAudio(quoted, std::nullopt, 1, "J", {}); },
         isNameError},
        {"line break in a file name", [&] { return client->uploadAudio(good, broken, 1, "J", {}); },
         isNameError},
        {"line break in the job header",
         [&] { return client->uploadAudio(good, std::nullopt, 1, "J\r\nX: y", {}); },
         [](const std::exception_ptr& e) { return urlErrorCode(e) == UrlErrorCode::badURL; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(c.expected(failureOf(c.call())));
        EXPECT_TRUE(filesIn(staging).empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

// --- Diagnostics reports ---

TEST_F(ServerUploads, AReportCarriesItsFieldsInOrderAndTheLogLast) {
    const std::vector<std::uint8_t> log = {0x1f, 0x8b, 0x08, 0x00, 0x0d, 0x0a, 0x22};
    const DiagnosticsResponse first =
        run(client->sendDiagnostics("crash", "appCrash", "сбой", "ctx=1", log, std::nullopt));
    const DiagnosticsResponse second =
        run(client->sendDiagnostics("update_signature_mismatch", "updateSignatureMismatch", std::nullopt,
                                    std::nullopt, std::nullopt, "9.9.9 (1)"));

    const auto reports = server.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(first, (DiagnosticsResponse{"ok", reports[0].reportId}));
    EXPECT_EQ(second, (DiagnosticsResponse{"ok", reports[1].reportId}));

    EXPECT_EQ(reports[0].fieldOrder, (std::vector<std::string>{"kind", "event", "message", "context"}));
    EXPECT_EQ(reports[0].fields.at("message"), "сбой");
    ASSERT_TRUE(reports[0].log.has_value());
    EXPECT_EQ(reports[0].log->filename, "log.gz");
    EXPECT_EQ(reports[0].log->contentType, "application/gzip");
    EXPECT_EQ(reports[0].log->content, std::string(log.begin(), log.end()));
    const auto firstRequest = server.requests("POST", "/api/v1/diagnostics").at(0);
    EXPECT_EQ(firstRequest.parts.back().name, "log");
    EXPECT_EQ(reports[0].appVersion, std::string(appVersion));
    EXPECT_EQ(reports[0].deviceToken, token);

    EXPECT_EQ(reports[1].fieldOrder, (std::vector<std::string>{"kind", "event"}));
    EXPECT_FALSE(reports[1].log.has_value());
    EXPECT_EQ(reports[1].appVersion, "9.9.9 (1)");
}

TEST_F(ServerUploads, RetryAfterIsTakenOnlyAsPlainNonNegativeSeconds) {
    struct Case {
        std::optional<std::string> header;
        std::optional<double> retryAfter;
    };
    const std::vector<Case> cases = {
        {"120", 120.0},
        {"1.5", 1.5},
        {"0", 0.0},
        {"007", 7.0},
        {"2.", 2.0},
        {".5", 0.5},
        {std::nullopt, std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        // Spaces around a field value are not part of it on the wire (HTTP drops them); inside, they are.
        {"1 20", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"1e3", std::nullopt},
        {"1.2.3", std::nullopt},
        {".", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"٣", std::nullopt}, // a digit of another script
        {"1" + std::string(400, '0'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("(no header)"));
        server.scriptOnce("POST", "/api/v1/diagnostics", Answer::rateLimited(c.header));
        try {
            run(client->sendDiagnostics("error", "someError", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt));
            ADD_FAILURE() << "no error";
        } catch (const DiagnosticsRateLimited& limited) {
            EXPECT_EQ(limited.retryAfter(), c.retryAfter);
            EXPECT_EQ(ServerClient::deliveryVerdict(std::make_exception_ptr(limited)),
                      DeliveryVerdict::transient());
        }
    }
}

TEST_F(ServerUploads, OtherRefusalsOfAReportFollowTheStatusMapping) {
    server.scriptOnce("POST", "/api/v1/diagnostics", Answer::unauthorized(true));
    EXPECT_EQ(serverError(failureOf(client->sendDiagnostics("k", "e", {}, {}, {}, {}))),
              ServerError::unauthorized());
    server.scriptOnce("POST", "/api/v1/diagnostics", Answer::json(503, "{}"));
    EXPECT_EQ(serverError(failureOf(client->sendDiagnostics("k", "e", {}, {}, {}, {}))),
              ServerError::httpError(503));

    // Quotes and line breaks in values go as they are.
    EXPECT_NO_THROW(run(client->sendDiagnostics("k\"\r\n", "e", {}, {}, {}, {})));
    EXPECT_EQ(server.reports().back().fields.at("kind"), "k\"\r\n");
}

// --- Daily summary ---

TEST_F(ServerUploads, ADailySummaryPostsItsCountersAndGivesTheStatus) {
    DailySummarySending& sender = *client;
    EXPECT_EQ(run(sender.sendDailySummary("2026-01-05", {}, "2.0.0 (7)")), "ok");
    EXPECT_EQ(run(sender.sendDailySummary("2026-01-06", {{"uploadFailed", 3}, {"crash", 1}}, std::nullopt)),
              "ok");

    const auto summaries = server.dailySummaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(json::parseJson(summaries[0].body), Json::parse(R"({"day":"2026-01-05","counters":{}})"));
    EXPECT_EQ(summaries[0].appVersion, "2.0.0 (7)");
    EXPECT_EQ(json::parseJson(summaries[1].body),
              Json::parse(R"({"day":"2026-01-06","counters":{"crash":1,"uploadFailed":3}})"));
    EXPECT_EQ(summaries[1].appVersion, std::string(appVersion));
    EXPECT_EQ(summaries[1].deviceToken, token);

    server.scriptOnce("POST", "/api/v1/diagnostics/summary", Answer::json(200, R"({"stat":"ok"})"));
    EXPECT_THROW(run(sender.sendDailySummary("2026-01-07", {}, std::nullopt)), DecodingError);
}

} // namespace
} // namespace velnor
