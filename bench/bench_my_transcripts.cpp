// My transcripts: a first run of 200 listed transcripts against the in-process test server with a
// ledger of 5,000 records already there, beside plain libcurl fetching the same 200 bodies and writing
// them; the recent-files listing of every menu opening over a 10,000-record ledger, beside parsing and
// sorting the same file with nlohmann-json; and the choice of a name when 999 candidates are taken by
// files of 1 MB. Each ratio is taken against a reference run in the same program.
#include "MedianRatios.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "ScratchFolder.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/MyTranscripts/MyTranscriptCopies.hpp"
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/SystemLog.hpp"
#include "test-server/TestServer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace velnor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drops each entry, so formatting and output of log lines stay out of the timings; main installs
// it before the first benchmark runs.
class NullSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
};

// Built on the first call and kept until the program exits. The listing and naming worlds call
// this inside their constructors, so the folder is finished before them and destroyed after them.
const fs::path& benchFolder() {
    static const bench::ScratchFolder folder("my-transcripts");
    return folder.path();
}

// A layout whose data and recordings folders lie in `root`.
struct Layout {
    // Members are initialised in the order they are declared, not in the order written here: files
    // and volumes must stay above locations, which receives both in its constructor.
    explicit Layout(const fs::path& root)
        : locations("Velnor", root / "support", root / "documents",
                    UserDefaults("bench", std::make_shared<InMemoryDefaultsStore>()), root, files, volumes) {}
    HostFileSystem files;
    sim::FakeVolumeRoots volumes;
    StorageLocations locations;
};

// Ids start at 1,000,000 and so never meet the server's ids 1 to 200. Dates begin 100 days ago and
// step by a minute, so a higher index is always a later record: the last of 10,000 lies 9,999
// minutes after the first, still about 93 days back.
std::vector<MyTranscriptRecord> ledgerRecords(int count, const fs::path& folder) {
    std::vector<MyTranscriptRecord> records;
    const Date base = SystemClock::instance().now() - 100 * 24h;
    for (int i = 0; i < count; ++i)
        records.push_back({1'000'000 + i, "2025-03-05 09-05 Планёрка по проекту " + std::to_string(i) + ".md",
                           folder.string(), "Планёрка по проекту " + std::to_string(i), base + i * 1min,
                           base + i * 1min, base + i * 1min, MyTranscriptRecord::State::downloaded});
    return records;
}

// The limit counts bytes, not letters, and Cyrillic letters take two bytes each in UTF-8. The last
// line is appended whole, so a body ends at 24,000 bytes or up to one line above; only the heading
// differs between transcripts.
std::string markdown(int i) {
    std::string body = "# Встреча " + std::to_string(i) + "\n\n";
    while (body.size() < 24'000)
        body += "**Анна:** Обсудили сроки релиза и кто готовит демо к пятнице.\n\n";
    return body;
}

// The ledger path is captured by value, so the closure stays valid after this function returns.
// Callers declare the server, queue and layout before the sync they get back, so the sync is
// released first.
std::shared_ptr<MyTranscriptsSync> makeSync(MyTranscriptsServing& server, Executor& queue, Layout& layout,
                                            fs::path ledger) {
    return MyTranscriptsSync::create({.server = server,
                                      .queue = queue,
                                      .storage = layout.locations,
                                      .ledgerURL = [ledger] { return ledger; },
                                      .folderProvider = MyTranscriptsSync::folderProvider(layout.locations),
                                      .notBefore = std::nullopt,
                                      .clock = SystemClock::instance()});
}

// --- An initial run of 200 transcripts ---

struct RunWorld {
    // The server is started before its base URL is read, which is why the client is built in the
    // body and held by pointer. Transcript 1 started 48 hours ago and was updated 24 hours ago;
    // transcript 200 comes 199 minutes later on both counts, so every date is in the past.
    RunWorld() {
        server.start();
        const Date now = SystemClock::instance().now();
        for (int i = 0; i < 200; ++i)
            server.addMyTranscript({.id = i + 1,
                                    .title = "Встреча " + std::to_string(i),
                                    .startedAt = ServerClient::permissiveISO8601(now - 48h + i * 1min, false),
                                    .updatedAt = ServerClient::permissiveISO8601(now - 24h + i * 1min, false),
                                    .durationSeconds = 1800,
                                    .markdown = markdown(i)});
        client = std::make_unique<ServerClient>(server.baseURL(), std::string("device-token"), transport,
                                                SystemClock::instance(), clientQueue);
    }
    testserver::TestServer server;
    CurlHttpTransport transport;
    SerialQueue clientQueue{"bench.server"};
    // Declared last so that it is destroyed first, while the transport, the queue and the server
    // it was built with still exist.
    std::unique_ptr<ServerClient> client;
};

// One server for both benchmarks, so the sync and the plain libcurl reference fetch the same 200
// bodies. Both call this ahead of their loops, which keeps the setup off the clock.
RunWorld& runWorld() {
    static RunWorld world;
    return world;
}

void BM_MyTranscripts_InitialRun(benchmark::State& state) {
    RunWorld& world = runWorld();
    SerialQueue queue("bench.myTranscripts");
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = benchFolder() / "run";
        // Without this the second pass would find the transcripts and the ledger left by the
        // first, and would no longer be a first run.
        fs::remove_all(root);
        Layout layout(root);
        const fs::path ledger = layout.locations.internalDirectory() / "ledger.json";
        // Only the ledger is written: the 5,000 records name files that are not created here,
        // unlike in the listing world.
        QueueFile::write(ledgerRecords(5000, layout.locations.defaultRecordingsDirectory() / "Расшифровки"),
                         ledger, layout.files);
        auto sync = makeSync(*world.client, queue, layout, ledger);
        state.ResumeTiming();
        // The only step meant to be timed; building the layout, the ledger and the sync happens
        // while the clock is stopped.
        const auto report = syncWait(sync->runOnce(), 120s);
        state.PauseTiming();
        if (report.downloaded.size() != 200)
            state.SkipWithError("not every transcript was copied");
        // Reset on each pass, so the counter reports the last pass rather than a sum. It takes in
        // every regular file under the root, the ledger included, whereas the reference counts
        // transcript bodies alone.
        bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                bytes += entry.file_size();
        // The pause at the top of the next pass needs a running clock. The report, the sync and
        // the layout are destroyed after this line.
        state.ResumeTiming();
    }
    state.counters["bytesWritten"] = static_cast<double>(bytes);
}

// libcurl may deliver one body in several pieces, hence the append. It must get back the full byte
// count; any other number makes it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One handle serves the list request and the 200 body requests in turn, so its connection can be
// reused within a pass. Handle setup and cleanup are timed, and each pass starts with a new
// handle.
void BM_Reference_CurlFetchAndWrite(benchmark::State& state) {
    RunWorld& world = runWorld();
    const std::string base = world.server.baseURL().toString();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = benchFolder() / "reference";
        fs::remove_all(root);
        fs::create_directories(root);
        state.ResumeTiming();
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "X-Device-Token: device-token");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        std::string list;
        // libcurl copies the URL string, so the temporary may die at the end of this statement.
        // The write target below is kept as a bare pointer and has to outlive the transfer.
        curl_easy_setopt(curl, CURLOPT_URL, (base + "/api/v1/my/transcripts?limit=200").c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &list);
        curl_easy_perform(curl);
        bytes = 0;
        const nlohmann::json page = nlohmann::json::parse(list);
        for (const auto& item : page["items"]) {
            const std::int64_t id = item["id"];
            std::string body;
            curl_easy_setopt(curl, CURLOPT_URL,
                             (base + "/api/v1/my/transcripts/" + std::to_string(id) + "/markdown").c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_perform(curl);
            // The temporary stream closes the file at the end of the statement; nothing is flushed
            // to disk with fsync.
            std::ofstream(root / (std::to_string(id) + ".md"), std::ios::binary) << body;
            bytes += body.size();
        }
        // libcurl does not copy the header list, so it can be freed only once the last transfer is
        // over.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    state.counters["bytesWritten"] = static_cast<double>(bytes);
}

// --- Recent files over a 10,000-record ledger ---

struct ListingWorld {
    // Each of the 10,000 records gets a one-byte file in the folder it names, so the listing works
    // on files that exist. The ledger is written once and then read by both the listing and its
    // reference.
    ListingWorld()
        : layout(benchFolder() / "listing") {
        const fs::path folder = layout.locations.defaultRecordingsDirectory() / "Расшифровки";
        fs::create_directories(folder);
        records = ledgerRecords(10'000, folder);
        for (const MyTranscriptRecord& record : records)
            std::ofstream(folder / record.fileName) << "x";
        ledger = layout.locations.internalDirectory() / "ledger.json";
        QueueFile::write(records, ledger, layout.files);
    }
    Layout layout;
    std::vector<MyTranscriptRecord> records;
    fs::path ledger;
};

ListingWorld& listingWorld() {
    static ListingWorld world;
    return world;
}

// Fills the server parameter of makeSync without any network: an empty page and an empty text,
// returned at once.
class NoServer final : public MyTranscriptsServing {
public:
    Task<MyTranscriptsPage> listMyTranscripts(Date, std::int64_t) override { co_return MyTranscriptsPage{}; }
    Task<std::string> myTranscriptMarkdown(std::int64_t) override { co_return std::string(); }
};

// The sync is created once and reused, so a pass measures a single request for five files and not
// the construction.
void BM_MyTranscripts_RecentFiles(benchmark::State& state) {
    ListingWorld& world = listingWorld();
    NoServer server;
    SerialQueue queue("bench.myTranscripts");
    auto sync = makeSync(server, queue, world.layout, world.ledger);
    for (auto _ : state) {
        auto files = syncWait(sync->recentFiles(5), 60s);
        if (files.size() != 5)
            state.SkipWithError("five files expected");
        benchmark::DoNotOptimize(files);
    }
}

void BM_Reference_JsonParseAndSort(benchmark::State& state) {
    ListingWorld& world = listingWorld();
    for (auto _ : state) {
        std::ifstream in(world.ledger, std::ios::binary);
        const nlohmann::json all = nlohmann::json::parse(in);
        std::vector<std::pair<double, std::int64_t>> order;
        order.reserve(all.size());
        for (const auto& record : all)
            if (record["state"] == "downloaded")
                order.emplace_back(record["startedAt"].get<double>(), record["id"].get<std::int64_t>());
        // Pairs compare by start date, then by id, and the greater comes first: 1,009,999 leads
        // and 1,009,995 is fifth. Only those five are put in order. The range needs at least five
        // entries, which holds because every record is written as downloaded.
        std::partial_sort(order.begin(), order.begin() + 5, order.end(), std::greater<>());
        benchmark::DoNotOptimize(order);
    }
}

// --- A name among 999 taken candidates of 1 MB ---

struct NamingWorld {
    // Takes stem.md, then stem (2).md up to stem (999).md, each 1 MiB of the letter a, nearly 1
    // GiB in all.
    NamingWorld() {
        folder = benchFolder() / "naming";
        fs::create_directories(folder);
        const std::string taken(1 << 20, 'a');
        for (int n = 1; n <= 999; ++n) {
            const std::string name = n == 1 ? "stem.md" : "stem (" + std::to_string(n) + ").md";
            std::ofstream(folder / name, std::ios::binary) << taken;
        }
        // One byte longer than the taken files, so the size alone shows a difference. The other
        // text has exactly their size and differs from the first byte on, so only reading can tell
        // them apart.
        differentSize = std::string((1 << 20) + 1, 'b');
        sameSize = std::string(1 << 20, 'b');
    }
    fs::path folder;
    std::string differentSize;
    std::string sameSize;
};

NamingWorld& namingWorld() {
    static NamingWorld world;
    return world;
}

// Argument 0 picks the text of another size, 1 the text of equal size. The loop stores nothing
// under the chosen name, so every pass faces the same 999 files.
void BM_MyTranscripts_ChooseName(benchmark::State& state) {
    NamingWorld& world = namingWorld();
    const std::string& content = state.range(0) ? world.sameSize : world.differentSize;
    for (auto _ : state) {
        auto chosen = mytranscripts::chooseName("stem.md", world.folder, {}, content);
        benchmark::DoNotOptimize(chosen);
    }
}

} // namespace

// Three fixed passes, the same for the reference, keep the library from repeating the costly
// untimed setup until it has gathered enough time. Real time is used because waiting for the
// server would not show up as CPU time.
BENCHMARK(BM_MyTranscripts_InitialRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Reference_CurlFetchAndWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MyTranscripts_RecentFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference_JsonParseAndSort)->Unit(benchmark::kMillisecond)->UseRealTime();
// Has no reference and no entry in the ratio table, so only its own times are reported.
BENCHMARK(BM_MyTranscripts_ChooseName)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    NullSink sink;
    setDefaultLogSink(&sink);
    // The run writes structured records; without a file they only reach the silenced system log.
    VelLogWriter log(VelLogWriter::Options{}, SystemClock::instance(), "bench.vellog");
    // Declared after the log so that it ends first, and the shared instance never outlasts the
    // writer it refers to.
    SharedInstance<VelLogWriter>::Scope logInstalled(log);
    // The names must match the registered functions exactly; in each row ours comes first and the
    // reference second.
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"initial run of 200", "BM_MyTranscripts_InitialRun", "BM_Reference_CurlFetchAndWrite", 0},
         {"recent files of 10,000", "BM_MyTranscripts_RecentFiles", "BM_Reference_JsonParseAndSort", 0}});
}
