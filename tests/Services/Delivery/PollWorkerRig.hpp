#pragma once

// What the poll worker's tests build it from: the three delivery queues in a storage layout on the
// fake file system, user defaults in memory, its own notification centre and a recording banner
// poster, all on a ManualScheduler. The server client is the test's: on mock time it is given a
// ScriptedServer, against the loopback test server a curl transport.

#include "Notifications/Fixtures/RecordingNotificationPosting.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Server/TranscriptRequest.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::polltest {

// A transcript request of one segment for the job `clientJobId`.
inline TranscriptRequest request(std::string clientJobId) {
    TranscriptRequest request;
    request.segments.push_back({0.0, 1.0, "я", "привет", std::nullopt, std::nullopt, std::nullopt});
    request.clientJobId = std::move(clientJobId);
    return request;
}

// The organisation's server inside the process, on the scheduler's time: every request is recorded
// with the time it arrived and answered by the handler of its method and path, or by default as a
// healthy server answers (an empty poll, a new transcript id for each transcript and upload).
class ScriptedServer final : public HttpTransport {
public:
    struct Received {
        std::string method;
        std::string path;
        std::string query;
        std::string body;
        Date at;
    };

    // An answer, no connection at all, or an answer that never comes (the request's idle time-out
    // ends it, on mock time).
    struct Reply {
        enum class Kind { answer, noConnection, stall };
        Kind kind = Kind::answer;
        int status = 200;
        std::string body;
        HttpHeaders headers;

        static Reply json(int status, std::string body) {
            return {Kind::answer, status, std::move(body), {}};
        }
        static Reply noConnection() { return {Kind::noConnection, 0, {}, {}}; }
        static Reply stall() { return {Kind::stall, 0, {}, {}}; }
    };
    using Handler = std::function<Reply(const Received&)>;

    static constexpr const char* pollPath = "/api/v1/poll";
    static constexpr const char* transcriptPath = "/api/v1/transcript";
    static constexpr const char* audioPath = "/api/v1/audio";

    explicit ScriptedServer(Clock& clock)
        : clock_(clock) {}

    void on(std::string method, std::string path, Handler handler) {
        handlers_[{std::move(method), std::move(path)}] = std::move(handler);
    }
    void answerAlways(std::string method, std::string path, Reply reply) {
        on(std::move(method), std::move(path), [reply](const Received&) { return reply; });
    }
    void clear() { handlers_.clear(); }

    std::vector<Received> received(const std::string& method, const std::string& path) const {
        std::vector<Received> found;
        for (const auto& request : received_)
            if (request.method == method && request.path == path)
                found.push_back(request);
        return found;
    }
    std::size_t polls() const { return received("GET", pollPath).size(); }
    std::size_t transcriptPosts() const { return received("POST", transcriptPath).size(); }
    const std::vector<Received>& all() const { return received_; }

    Task<HttpResponse> send(HttpRequest request) override {
        Received received{
            request.method, request.url.path(), request.url.query().value_or(""), {}, clock_.now()};
        if (const auto* body = std::get_if<std::string>(&request.body))
            received.body = *body;
        received_.push_back(received);
        Reply reply = defaultReply(received);
        if (const auto found = handlers_.find({received.method, received.path}); found != handlers_.end())
            reply = found->second(received);
        switch (reply.kind) {
        case Reply::Kind::noConnection:
            throw UrlError(UrlErrorCode::cannotConnectToHost);
        case Reply::Kind::stall:
            co_await sleepFor(request.idleTimeout);
            throw UrlError(UrlErrorCode::timedOut);
        case Reply::Kind::answer:
            break;
        }
        co_return HttpResponse{
            .status = reply.status, .headers = reply.headers, .body = reply.body, .url = request.url};
    }

private:
    Reply defaultReply(const Received& request) {
        if (request.path == pollPath)
            return Reply::json(200, R"({"tasks":[],"config_version":1})");
        if (request.path == transcriptPath || request.path == audioPath)
            return Reply::json(200, R"({"transcript_id":)" + std::to_string(++lastTranscriptId_) +
                                        R"(,"status":"queued"})");
        return Reply::json(404, R"({"detail":"Not Found"})");
    }

    Clock& clock_;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    std::vector<Received> received_;
    std::int64_t lastTranscriptId_ = 1000;
};

// The queues, the storage layout and the worker's other companions; the worker itself is built by
// makeWorker() so a test can drop and rebuild it.
class PollWorkerRig {
public:
    PollWorkerRig(ManualScheduler& scheduler, ServerClient& client)
        : scheduler(scheduler)
        , client(client) {
        revokedObserver = center.addObserver(std::string(velnorDeviceRevoked), nullptr,
                                             [this](const Notification& n) { posted.push_back(n.name); });
        reauthObserver = center.addObserver(std::string(velnorNeedsReauthorization), nullptr,
                                            [this](const Notification& n) { posted.push_back(n.name); });
    }
    ~PollWorkerRig() {
        worker.reset();
        scheduler.runUntilIdle();
        files.releaseHung();
        locations.waitUntilNoProbes(std::chrono::seconds(30));
    }

    PollWorker& makeWorker(Executor& conversionQueue) {
        worker = std::make_unique<PollWorker>(PollWorker::Dependencies{
            .mainQueue = scheduler,
            .serverClient = client,
            .pendingTranscriptQueue = transcripts,
            .pendingAudioUploadQueue = audio,
            .deadLetterQueue = deadLetters,
            .defaults = defaults,
            .storageLocations = locations,
            .fileSystem = files,
            .conversionQueue = conversionQueue,
            .temporaryFolder = home.path() / "tmp-upload",
            .notificationCenter = center,
            .timeZone = TimeZone::utc(),
        });
        worker->setNotifications(&banners);
        std::filesystem::create_directories(home.path() / "tmp-upload");
        return *worker;
    }
    PollWorker& makeWorker() { return makeWorker(scheduler.makeExecutor("conversion")); }

    // Runs `work` on the main queue (the scheduler) and what it set going, without moving time.
    void onMain(std::function<void()> work) {
        scheduler.post(std::move(work));
        scheduler.runUntilIdle();
    }
    // Starts `task` on the main queue.
    TaskHandle<void> start(Task<void> task) { return spawn(scheduler, std::move(task)); }

    ManualScheduler& scheduler;
    ServerClient& client;
    TempHome home;
    sim::FakeFileSystem files;
    sim::FakeVolumeRoots volumes;
    UserDefaults defaults{"poll-worker-tests", std::make_shared<InMemoryDefaultsStore>()};
    StorageLocations locations{
        StorageLocations::standardLayout(home.folders(), false, "", "Velnor", defaults, files, volumes)};
    PendingTranscriptQueue transcripts{locations.queueFileURL(PendingTranscriptQueue::fileName), files,
                                       scheduler};
    PendingAudioUploadQueue audio{locations.queueFileURL(PendingAudioUploadQueue::fileName), files,
                                  scheduler};
    DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), files, scheduler};
    NotificationCenter center;
    RecordingNotificationPosting banners;
    // The names of the notifications posted on `center`, in order.
    std::vector<std::string> posted;
    Subscription revokedObserver;
    Subscription reauthObserver;
    std::unique_ptr<PollWorker> worker;
};

// The system log and the structured log caught, for any of the suites below.
class CaughtLogs {
public:
    explicit CaughtLogs(ManualScheduler& scheduler)
        : logScheduler(scheduler) {
        VelLogWriter::Options options;
        options.file = logFolder / "velnor.log";
        options.systemLogSink = &mirror;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler,
                                                scheduler.makeExecutor("com.velnor.app.vellog"));
        installed.emplace(*writer);
    }

    // The worker's system-log lines with every argument shown.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        for (const LogEntry& entry : sink.entries())
            if (entry.category == "PollWorker")
                found.push_back(entry.revealed);
        return found;
    }
    bool logged(std::string_view fragment) const {
        for (const auto& line : lines())
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    // The contexts of the structured records named `event`, in order.
    std::vector<VelLog::Context> events(std::string_view event) {
        logScheduler.runUntilIdle();
        std::vector<VelLog::Context> found;
        for (const auto& record : readLogEvents(*writer->file()))
            if (record.event == event)
                found.push_back(record.context.value_or(VelLog::Context{}));
        return found;
    }

    ManualScheduler& logScheduler;
    CaptureLogSink sink;
    ScopedDefaultLogSink capture{sink};
    TempFolder logFolder;
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;
};

// A worker on mock time against the in-process server, with the device token "token-1".
class MockTimeWorkerTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    CaughtLogs logs{scheduler};
    ScriptedServer server{scheduler};
    Executor& clientQueue = scheduler.makeExecutor("com.velnor.app.ServerClient");
    ServerClient client{*Url::parse("https://velnor.example.com"),
                        std::string("token-1"),
                        server,
                        scheduler,
                        clientQueue,
                        ServerClient::Options{.appVersion = std::string("3.1.4 (159)")}};
    PollWorkerRig rig{scheduler, client};
    PollWorker& worker = rig.makeWorker();

    // Runs one pollOnce(waitForDrain) to its end without moving time.
    void pollNow(bool waitForDrain = true) {
        auto handle = rig.start(worker.pollOnce(waitForDrain));
        scheduler.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
    }
    void drainNow() {
        auto handle = rig.start(worker.drainQueues());
        scheduler.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
    }
};

} // namespace velnor::polltest
