// Audio uploads, diagnostics reports and daily summaries against the loopback test server.

#include "Platform/HttpTransport.hpp"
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
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using testserver::Answer;
using namespace std::chrono_literals;

constexpr std::string_view token = "device-token-1";

// Writes `size` pseudo-random bytes to `path`; gives their SHA-256 in hex.
std::string writeRandomFile(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    // A fixed seed gives the same bytes on each run, and different seeds give different files, so
    // two tracks swapped on the way would show in their digests.
    std::mt19937_64 random(seed);
    crypto::Sha256Hasher hasher;
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 16, '\0');
    // With size 0 the loop does not run: the file is still created, and the digest is that of
    // empty input.
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < count; i += 8) {
            const std::uint64_t word = random();
            // The last word is cut to what is left. For (1 << 20) + 17 bytes the final block holds
            // 17, copied as 8, 8 and 1.
            std::memcpy(block.data() + i, &word, std::min<std::size_t>(8, count - i));
        }
        out.write(block.data(), static_cast<std::streamsize>(count));
        hasher.update(std::string_view(block.data(), count));
        left -= count;
    }
    // The digest is taken from the bytes in memory, not read back from the file. The stream is
    // flushed and closed when it goes out of scope on return, so callers can open the file at
    // once.
    return crypto::hexEncode(hasher.finish());
}

class ServerUploads : public ServerFixture {
protected:
    // The base class is constructed before this body runs, so the server already has an address to
    // give the client.
    ServerUploads() { client = makeClient(server.baseURL(), std::string(token)); }
};

// --- The multipart layout ---

TEST(MultipartBody, WritesTheFormLineByLine) {
    TempFolder folder;
    const fs::path track = folder / "meeting mic.caf";
    { std::ofstream(track, std::ios::binary) << std::string("\0\1\2\r\n", 5); }
    // A fixed boundary lets the expected form be written out in full; by default the body makes
    // its own.
    MultipartBody body("velnor-B");
    // The line break inside the value must come out unchanged: it is neither escaped nor refused.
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
    // The track's bytes in the expected text are built with an explicit length of 5, since a
    // literal taken as a C string would end at its leading zero byte.
    EXPECT_EQ(body.toBytes(), expected);
}

TEST(MultipartBody, BoundariesAreNewAndOfTheAgreedForm) {
    const std::string a = MultipartBody::newBoundary();
    const std::string b = MultipartBody::newBoundary();
    EXPECT_NE(a, b);
    // The 7 characters of "velnor-" and the 36 of a UUID make 43. This is an ASSERT because the
    // substr(7) calls below would throw on a shorter string.
    ASSERT_EQ(a.size(), 43u);
    EXPECT_TRUE(a.starts_with("velnor-"));
    EXPECT_TRUE(Uuid::parse(a.substr(7)).has_value());
    EXPECT_EQ(a.substr(7), Uuid::parse(a.substr(7))->toString()); // upper case
}

TEST(MultipartBody, RefusesNamesThatWouldBreakOutOfTheirHeader) {
    TempFolder folder;
    // Each bad text contains a quote, CR or LF, which would end the quoted name or the header
    // line. The last one avoids a slash because it also becomes part of a path, where a slash
    // would leave only the text after it as the file name.
    for (const std::string bad : {"a\"b", "a\rb", "a\nb", "\"", "mic\r\nContent-Type: text-html"}) {
        SCOPED_TRACE(bad);
        MultipartBody body;
        EXPECT_THROW(body.addField(bad, "value"), MultipartNameError);
        EXPECT_THROW(body.addFile(bad, folder / "mic.caf"), MultipartNameError);
        // No such file exists, so the expected error type also shows that the name is judged
        // without opening the track.
        EXPECT_THROW(body.addFile("mic", folder / ("x" + bad + ".caf")), MultipartNameError);
        EXPECT_THROW(body.addData("log", bad, "application/gzip", ""), MultipartNameError);
        // Values are data, not header text: they go as they are.
        EXPECT_NO_THROW(body.addField("message", bad));
        // The refused calls must leave no trace that spoils the form: the one accepted field is
        // still written whole, from the blank line after its header to the dashes of the next
        // boundary.
        EXPECT_NE(body.toBytes().find("\r\n\r\n" + bad + "\r\n--"), std::string::npos);
    }
}

// Reads the whole of `source` in reads of at most `step` bytes.
std::string readAll(const BodySource& source, std::size_t step) {
    std::string bytes;
    std::string buffer(step, '\0');
    // The bytes collected so far are the next offset, so short reads are fine. A read that gives
    // nothing before the end is reported and ends the loop, which would otherwise never finish.
    // Exceptions from readAt pass to the caller.
    while (bytes.size() < source.length()) {
        const std::size_t got = source.readAt(bytes.size(), buffer.data(), step);
        EXPECT_GT(got, 0u);
        if (got == 0)
            break;
        bytes.append(buffer.data(), got);
    }
    return bytes;
}

TEST(MultipartBody, TheStreamIsTheFormWhateverTheReadsAndTheirOrder) {
    TempFolder folder;
    const fs::path mic = folder / "mic.caf";
    const fs::path empty = folder / "empty.caf";
    // The odd 17 bytes past 1 MiB keep the end of the track off any round block size. The empty
    // track below must still produce its headers and line breaks.
    writeRandomFile(mic, (1 << 20) + 17, 7);
    { std::ofstream touch(empty); }
    MultipartBody body("velnor-B");
    body.addField("client_job_id", "J");
    body.addFile("mic", mic);
    body.addFile("system", empty);
    body.addData("log", "log.gz", "application/gzip", "GZ");

    const std::string expected =
        "--velnor-B\r\nContent-Disposition: form-data; name=\"client_job_id\"\r\n\r\nJ\r\n"
        "--velnor-B\r\nContent-Disposition: form-data; name=\"mic\"; filename=\"mic.caf\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        readFile(mic) +
        "\r\n--velnor-B\r\nContent-Disposition: form-data; name=\"system\"; filename=\"empty.caf\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n"
        "--velnor-B\r\nContent-Disposition: form-data; name=\"log\"; filename=\"log.gz\"\r\n"
        "Content-Type: application/gzip\r\n\r\nGZ\r\n"
        "--velnor-B--\r\n";
    const std::shared_ptr<const BodySource> stream = body.openStream();
    // The length is known before a byte is read and must equal the finished form. A mismatch stops
    // the test, because the reads below take their bounds from it.
    ASSERT_EQ(stream->length(), expected.size());
    // The steps cut the form at different places: 61 bytes splits headers and boundaries, 65537 is
    // one more than 64 KiB, and the last asks for everything in one read.
    for (const std::size_t step :
         {std::size_t{1} << 20, std::size_t{65537}, std::size_t{61}, expected.size()}) {
        SCOPED_TRACE(step);
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of more than a
        // megabyte.
        EXPECT_TRUE(readAll(*stream, step) == expected);
    }
    // Read again from any offset, as a rewound or redirected upload does.
    for (const std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{50}, std::uint64_t{1} << 19, std::uint64_t{expected.size() - 3}}) {
        SCOPED_TRACE(offset);
        std::string buffer(300, '\0');
        // Offset 50 falls inside the first part's header, 1 << 19 inside the track, and the last
        // leaves three bytes, "-\r\n". A read may give less than the 300 bytes asked for, so just
        // the bytes received are compared.
        const std::size_t got = stream->readAt(offset, buffer.data(), buffer.size());
        ASSERT_GT(got, 0u);
        EXPECT_EQ(buffer.substr(0, got), expected.substr(offset, got));
    }
}

TEST(MultipartBody, ATrackThatCannotBeOpenedFailsBeforeAnythingIsRead) {
    TempFolder folder;
    MultipartBody missing;
    missing.addFile("mic", folder / "gone.caf");
    // Adding a missing track is accepted; the error comes when the stream is opened, before any of
    // the form has been handed out.
    EXPECT_TRUE(isFileNotFound(caught([&] { missing.openStream(); })));
    MultipartBody aFolder;
    aFolder.addFile("mic", folder.path());
    // On Linux a folder can be opened for reading and fails just when it is read, so openStream
    // has to detect it itself to report EISDIR this early.
    EXPECT_EQ(caught([&] { aFolder.openStream(); }).code(), EISDIR);
}

TEST(MultipartBody, ATrackThatChangesSizeAfterOpeningFailsTheBodyInsteadOfShorteningIt) {
    TempFolder folder;
    const fs::path track = folder / "mic.caf";
    struct Case {
        std::string label;
        std::uint64_t size;
        std::function<void()> change;
    };
    // Each change happens after the stream has fixed its length, and the body may neither fall
    // short of that length nor quietly leave out added bytes. Growing from 100,000 to 100,004 is
    // therefore an error just like shrinking to 60,000. The lambdas hold track by reference, so it
    // must outlive the table.
    const std::vector<Case> cases = {
        {"shrinks", 100'000, [&] { fs::resize_file(track, 60'000); }},
        {"shrinks to nothing", 100'000, [&] { fs::resize_file(track, 0); }},
        {"grows", 100'000, [&] { std::ofstream(track, std::ios::app) << "more"; }},
        {"an empty track grows", 0, [&] { std::ofstream(track, std::ios::app) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(track);
        // The track is made afresh for each row, since the row before has changed its size.
        writeRandomFile(track, c.size, 9);
        MultipartBody body;
        body.addFile("mic", track);
        // The stream must be opened before the change: opened afterwards, it would take the new
        // size as the right one and nothing would fail.
        const std::shared_ptr<const BodySource> stream = body.openStream();
        c.change();
        try {
            readAll(*stream, 4096);
            // Reached whenever readAll returns normally, be it with the full length or after an
            // empty read. Both are wrong here, because the failure has to be an exception.
            ADD_FAILURE() << "the whole body was read";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), ErrorDomain::url);
            EXPECT_EQ(error.code(), UrlErrorCode::requestBodyStreamExhausted);
        }
    }
}

// --- Audio uploads ---

TEST_F(ServerUploads, TwoTracksArriveWholeWithTheirFieldsAndHeaders) {
    const fs::path mic = folder / "2026-01-05 10-00-00 mic.caf";
    const fs::path system = folder / "2026-01-05 10-00-00 system.caf";
    // 5 MiB halved is 2,621,440 bytes, more than twice the other track, so the sizes alone tell
    // the two apart.
    const std::uint64_t micSize = (std::uint64_t{5} << 20) / 2;
    const std::uint64_t systemSize = std::uint64_t{1} << 20;
    const std::string micDigest = writeRandomFile(mic, micSize, 1);
    const std::string systemDigest = writeRandomFile(system, systemSize, 2);

    // No language is given, and the stored fields below show "ru" in its place.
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
    // The server's digest against the one made while writing proves the content; the size alone
    // would miss changed or reordered bytes.
    EXPECT_EQ(upload.files[0].sha256, micDigest);
    EXPECT_EQ(upload.files[1].name, "system");
    EXPECT_EQ(upload.files[1].filename, system.filename().string());
    EXPECT_EQ(upload.files[1].size, systemSize);
    EXPECT_EQ(upload.files[1].sha256, systemDigest);

    const testserver::ReceivedRequest request = server.requests("POST", "/api/v1/audio").at(0);
    std::vector<std::string> order;
    for (const auto& part : request.parts)
        order.push_back(part.name);
    // The small text fields go ahead of the tracks. The map compared above is sorted by key and
    // cannot show this, so the order is taken from the request's parts.
    EXPECT_EQ(order,
              (std::vector<std::string>{"client_job_id", "duration_seconds", "language", "mic", "system"}));
    EXPECT_EQ(request.header("X-Device-Token"), std::string(token));
    EXPECT_EQ(request.header("X-App-Version"), std::string(appVersion));
    // The job id travels twice, as a form field and as this header, and both must carry the same
    // value.
    EXPECT_EQ(request.header("X-Client-Job-Id"), "JOB-1");
    const std::string contentType = request.header("Content-Type").value_or("");
    EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=velnor-")) << contentType;
    // The boundary is a fresh one of 43 characters, the length checked for newBoundary above.
    EXPECT_EQ(contentType.size(), std::string("multipart/form-data; boundary=").size() + 43);
}

TEST_F(ServerUploads, WithoutASystemTrackOnlyTheMicrophoneGoes) {
    const fs::path mic = folder / "mic.caf";
    {
        std::ofstream touch(mic); // an empty track is still a part
    }
    run(client->uploadAudio(mic, std::nullopt, 0, "JOB-2", "en"));

    const auto request = server.requests("POST", "/api/v1/audio").at(0);
    // Three fields and one track: a missing system track leaves out its part altogether instead of
    // sending an empty one. A duration of 0 is still sent, as "0".
    ASSERT_EQ(request.parts.size(), 4u);
    EXPECT_EQ(request.fields(),
              (std::map<std::string, std::string>{
                  {"client_job_id", "JOB-2"}, {"duration_seconds", "0"}, {"language", "en"}}));
    const testserver::FormPart* part = request.part("mic");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->size, 0u);
    EXPECT_EQ(request.part("system"), nullptr);
}

// How many of this process's open descriptors refer to `path`.
std::size_t openDescriptorsOf(const fs::path& path) {
    std::size_t count = 0;
    // Linux lists each open descriptor of the process here as a symbolic link to its file. The
    // comparison is by path text, so the path must be given in the absolute form the system
    // reports.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // A descriptor can close between being listed and being read, the directory iterator's own
        // among them. The error is ignored; the empty path that comes back matches nothing.
        if (fs::read_symlink(entry.path(), ignored) == path)
            ++count;
    }
    return count;
}

TEST_F(ServerUploads, ATrackIsReadWhileItTravelsAndClosedAfterAnyEnding) {
    const fs::path mic = folder / "mic.caf";
    writeRandomFile(mic, 100'000, 3);

    enum class Ending { answered, cancelled };
    for (const Ending ending : {Ending::answered, Ending::cancelled}) {
        SCOPED_TRACE(ending == Ending::answered ? "answered" : "cancelled");
        server.clearRequests();
        // The stalled answer holds the exchange open after the body has arrived, which gives the
        // test a moment to look at the descriptors while the upload is still unfinished.
        server.scriptOnce("POST", "/api/v1/audio", Answer::stalled());
        TaskHandle<AudioUploadResponse> upload = spawn(ConcurrentQueue::global(Priority::normal),
                                                       client->uploadAudio(mic, std::nullopt, 5, "J", {}));
        // The upload runs on another queue, so the test waits until the server has the request
        // before it inspects anything.
        ASSERT_TRUE(server.waitForRequests(1, 60s));
        EXPECT_EQ(server.requests("POST", "/api/v1/audio").at(0).part("mic")->size, 100'000u);
        // One descriptor, still open: the track is held through the exchange, not copied into
        // memory and closed beforehand.
        EXPECT_EQ(openDescriptorsOf(mic), 1u);

        if (ending == Ending::answered)
            server.releaseStalls();
        else
            upload.cancel();
        // The task has to be finished before the descriptors are counted again, or the count would
        // race with the clean-up.
        ASSERT_TRUE(upload.waitFor(60s));
        // Both endings leave an error, the released stall as well as the cancellation, so neither
        // run covers a successful upload.
        EXPECT_NE(upload.error(), nullptr);
        EXPECT_EQ(openDescriptorsOf(mic), 0u);
    }
}

TEST_F(ServerUploads, FailuresReachTheCallerAsTheyAre) {
    const fs::path mic = folder / "mic.caf";
    writeRandomFile(mic, 5000, 4);

    // A refused answer, an answer that does not decode, a track that cannot be read, no server at all.
    server.scriptOnce("POST", "/api/v1/audio", Answer::json(500, R"({"detail":"boom"})"));
    // The status is kept and the "boom" detail is not part of the error.
    EXPECT_EQ(serverError(failureOf(client->uploadAudio(mic, std::nullopt, 1, "J", {}))),
              ServerError::httpError(500));

    server.scriptOnce("POST", "/api/v1/audio", Answer::json(200, R"({"status":"queued"})"));
    // The status is 200, but the answer lacks the transcript's id, so success is not assumed from
    // the status alone.
    EXPECT_THROW(run(client->uploadAudio(mic, std::nullopt, 1, "J", {})), DecodingError);

    // Counted beforehand because the two uploads above have already been recorded. The count
    // staying the same shows that a missing second track stops the upload before its first track
    // is sent.
    const std::size_t before = server.requests().size();
    const std::exception_ptr unreadable =
        failureOf(client->uploadAudio(mic, folder / "missing.caf", 1, "J", {}));
    EXPECT_TRUE(isFileNotFound(unreadable));
    // The failure is no ServerError and no refused header, so it gets the verdict of an unknown
    // error: try again later.
    EXPECT_EQ(ServerClient::deliveryVerdict(unreadable), DeliveryVerdict::transient());
    EXPECT_EQ(server.requests().size(), before);

    // The server stays down from here on, so this case has to be the last.
    server.stop();
    const std::exception_ptr unreachable = failureOf(client->uploadAudio(mic, std::nullopt, 1, "J", {}));
    EXPECT_EQ(urlErrorCode(unreachable), UrlErrorCode::cannotConnectToHost);
    EXPECT_EQ(openDescriptorsOf(mic), 0u);
}

TEST_F(ServerUploads, ATrackThatChangesDuringTheUploadFailsItAndNoUploadIsStored) {
    const fs::path mic = folder / "mic.caf";
    writeRandomFile(mic, 300'000, 8);
    // The request is put together by hand because uploadAudio opens the track and sends it in one
    // call, leaving no point between the two at which to cut the file.
    MultipartBody body;
    body.addField("client_job_id", "J");
    body.addFile("mic", mic);
    HttpRequest request{
        .method = "POST",
        .url = *Url::parse(server.urlFor("/api/v1/audio")),
        .headers = {{"Content-Type", body.contentType()}, {"X-Device-Token", std::string(token)}},
        .body = StreamBody{body.openStream()}};
    // The stream was opened above with 300,000 bytes of track in its length, so 100,000 promised
    // bytes can no longer be delivered.
    fs::resize_file(mic, 200'000); // the recording was cut while the upload began

    const std::exception_ptr failure = failureOf(transport.send(std::move(request)));
    EXPECT_EQ(urlErrorCode(failure), UrlErrorCode::requestBodyStreamExhausted);
    EXPECT_EQ(ServerClient::deliveryVerdict(failure), DeliveryVerdict::transient());
    ASSERT_TRUE(server.waitForRequests(1, 60s)); // noted once the connection drops
    // The server must see a body that was broken off, not one padded to the promised length.
    EXPECT_LT(server.requests().at(0).bodySize, 300'000u);
    EXPECT_TRUE(server.uploads().empty());
}

TEST_F(ServerUploads, WhatCanBeRefusedIsRefusedBeforeATrackIsOpenedOrSent) {
    const fs::path good = folder / "mic.caf";
    writeRandomFile(good, 1000, 5);
    // Both characters are legal in Linux file names, and the copies below really exist, so a
    // refusal must come from the name and not from a missing file.
    const fs::path quoted = folder / "mic\".caf";
    const fs::path broken = folder / "mic\r\nX-Evil: 1.caf";
    fs::copy_file(good, quoted);
    fs::copy_file(good, broken);

    const auto unpaired = makeClient(server.baseURL(), std::nullopt);
    const auto plainHttp = makeClient(*Url::parse("http://example.org"), std::string(token));
    struct Case {
        std::string label;
        // The call is kept as a function so that each upload task is made in the loop, when its
        // own row is run.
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
        // Rethrowing is the standard way to learn the type inside an exception_ptr. It must not be
        // null, for which rethrow_exception has undefined behaviour.
        try {
            std::rethrow_exception(e);
        } catch (const MultipartNameError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    // The broken name is passed as the system track, so the second name is checked too before the
    // good first track goes out. In the last row the job id would be acceptable as a form value;
    // it is the header that cannot carry a line break.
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
    }
    EXPECT_TRUE(server.requests().empty());
}

// --- Diagnostics reports ---

TEST_F(ServerUploads, AReportCarriesItsFieldsInOrderAndTheLogLast) {
    // The log is binary and holds a zero byte, so it is compared below through a string built from
    // its whole range, not from a C string.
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

    // The order covers the text fields alone. That the log follows them is checked on the raw
    // parts of the request below.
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

    // Absent values leave no part behind, not even an empty one, so just kind and event remain.
    EXPECT_EQ(reports[1].fieldOrder, (std::vector<std::string>{"kind", "event"}));
    EXPECT_FALSE(reports[1].log.has_value());
    // A version passed in replaces the app's own, which the first report carried because none was
    // given. A report can thus name a version other than the running one.
    EXPECT_EQ(reports[1].appVersion, "9.9.9 (1)");
}

TEST_F(ServerUploads, RetryAfterIsTakenOnlyAsPlainNonNegativeSeconds) {
    struct Case {
        std::optional<std::string> header;
        std::optional<double> retryAfter;
    };
    // Accepted are digits with at most one point and at least one digit, so "2." is 2 and ".5" is
    // 0.5, but "." is nothing. Signs, exponents, hex, inf and nan are refused although C's strtod
    // would take them. A 1 with 400 zeros is beyond the range of a double, about 1.8e308, and
    // gives no value instead of infinity.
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
            // An unusable header does not change the kind of error: it is still a rate limit, just
            // without a waiting time. An exception of another type would not be caught here and
            // would fail the test.
            EXPECT_EQ(limited.retryAfter(), c.retryAfter);
            EXPECT_EQ(ServerClient::deliveryVerdict(std::make_exception_ptr(limited)),
                      DeliveryVerdict::transient());
        }
    }
}

TEST_F(ServerUploads, OtherRefusalsOfAReportFollowTheStatusMapping) {
    server.scriptOnce("POST", "/api/v1/diagnostics", Answer::unauthorized(true));
    // Answers other than a rate limit give the same ServerError values as elsewhere, so callers
    // can judge them by the common verdict rules.
    EXPECT_EQ(serverError(failureOf(client->sendDiagnostics("k", "e", {}, {}, {}, {}))),
              ServerError::unauthorized());
    server.scriptOnce("POST", "/api/v1/diagnostics", Answer::json(503, "{}"));
    EXPECT_EQ(serverError(failureOf(client->sendDiagnostics("k", "e", {}, {}, {}, {}))),
              ServerError::httpError(503));

    // Quotes and line breaks in values go as they are.
    EXPECT_NO_THROW(run(client->sendDiagnostics("k\"\r\n", "e", {}, {}, {}, {})));
    // Read back from the server's parsed form, which shows that the quote and line break did not
    // upset the layout around them.
    EXPECT_EQ(server.reports().back().fields.at("kind"), "k\"\r\n");
}

// --- Daily summary ---

TEST_F(ServerUploads, ADailySummaryPostsItsCountersAndGivesTheStatus) {
    // Called through the interface, so the test also holds the client to what its users see.
    DailySummarySending& sender = *client;
    EXPECT_EQ(run(sender.sendDailySummary("2026-01-05", {}, "2.0.0 (7)")), "ok");
    EXPECT_EQ(run(sender.sendDailySummary("2026-01-06", {{"uploadFailed", 3}, {"crash", 1}}, std::nullopt)),
              "ok");

    const auto summaries = server.dailySummaries();
    ASSERT_EQ(summaries.size(), 2u);
    // A day without events is still posted, with an empty counters object and not with the key
    // left out. Bodies are parsed before comparing, so spacing and key order do not matter.
    EXPECT_EQ(json::parseJson(summaries[0].body), Json::parse(R"({"day":"2026-01-05","counters":{}})"));
    EXPECT_EQ(summaries[0].appVersion, "2.0.0 (7)");
    EXPECT_EQ(json::parseJson(summaries[1].body),
              Json::parse(R"({"day":"2026-01-06","counters":{"crash":1,"uploadFailed":3}})"));
    // With no version given, the header falls back to the app's own, as for reports.
    EXPECT_EQ(summaries[1].appVersion, std::string(appVersion));
    EXPECT_EQ(summaries[1].deviceToken, token);

    server.scriptOnce("POST", "/api/v1/diagnostics/summary", Answer::json(200, R"({"stat":"ok"})"));
    // The answer is a 200 but has "stat" in place of "status", so there is no status to return and
    // decoding fails.
    EXPECT_THROW(run(sender.sendDailySummary("2026-01-07", {}, std::nullopt)), DecodingError);
}

} // namespace
} // namespace velnor
