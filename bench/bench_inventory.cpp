// The inventory of a recordings folder of 50,000 files (10,000 recordings of five files in 500 per-day
// folders) beside the same work done with std::filesystem::recursive_directory_iterator and a plain
// suffix split: group by folder and base, count unfinished recordings, sort by relative path.
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/Storage/RecordingFileName.hpp"
#include "Services/Storage/RecordingInventory.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// Builds one dated tree of empty files on disk and times two ways of listing it, each of which has
// to come back with the same number of files. Both benchmarks get the tree from one function that
// creates it on first use, before their timed loops start, so creating it is never measured. They
// only read it, which lets them share it in either order, and main removes it once the runs are
// over.
constexpr int kDays = 500;
constexpr int kRecordingsPerDay = 20;
constexpr int kFiles = kDays * kRecordingsPerDay * 5;

// O_EXCL makes an already existing name an error, so a clash between two generated names throws
// here instead of quietly leaving fewer files than kFiles. The file stays empty.
void touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string());
    ::close(fd);
}

// The static is initialised by the first call, and later calls return the same path. The process
// id in the name keeps simultaneous runs apart.
fs::path benchFolder() {
    static const fs::path folder = [] {
        fs::path root = XdgSystemFolders().temporary() / ("bench-inventory-" + std::to_string(::getpid()));
        std::chrono::year_month_day date{std::chrono::year(2024) / 1 / 1};
        for (int day = 0; day < kDays; ++day) {
            char dayPath[16];
            std::snprintf(dayPath, sizeof dayPath, "%04d/%02u/%02u", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
            const fs::path folder = root / dayPath;
            fs::create_directories(folder);
            for (int n = 0; n < kRecordingsPerDay; ++n) {
                char base[64];
                // Recordings are half an hour apart from 08:00: n = 0 gives 080000, n = 1 gives
                // 083000 and n = 19 gives 173000, so the bases within a day are distinct.
                std::snprintf(base, sizeof base, "recording_%04d%02u%02u_%02d%02d00",
                              static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day()), 8 + n / 2, n % 2 * 30);
                const std::string b = base;
                touch(folder / (b + "_mic.caf"));
                touch(folder / (b + "_system.caf"));
                touch(folder / (b + "_merged.m4a"));
                // n = 0 and n = 10 get the pending name, so 2 of each day's 20 recordings, 1,000
                // in all, have no _transcript.json.
                touch(folder / (b + (n % 10 == 0 ? "_transcript.pending.json" : "_transcript.json")));
                touch(folder / (b + ".job.json"));
            }
            // Going through sys_days carries the addition over month and year ends; adding to the
            // day field alone would not.
            date = std::chrono::sys_days(date) + std::chrono::days(1);
        }
        return root;
    }();
    return folder;
}

void BM_RecordingInventory(benchmark::State& state) {
    const fs::path root = benchFolder();
    HostFileSystem host;
    for (auto _ : state) {
        auto inventory = RecordingInventory::of(root, RecordingInventory::Scope::everything, host);
        if (inventory.items.size() != kFiles)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(inventory);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

struct ReferenceItem {
    std::string relativePath;
    std::int64_t size;
};

struct ReferenceGroup {
    bool finished = false;
    std::vector<ReferenceItem> files;
};

void BM_Reference_RecursiveIterator(benchmark::State& state) {
    const fs::path root = benchFolder();
    // The extra 1 skips the slash after the root, so substr(prefix) starts at the year folder.
    const std::size_t prefix = root.native().size() + 1;
    for (auto _ : state) {
        std::unordered_map<std::string, ReferenceGroup> groups;
        std::vector<ReferenceItem> items;
        int unfinished = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file())
                continue;
            const std::string& path = entry.path().native();
            const std::string name = entry.path().filename().native();
            for (const auto& row : RecordingFileName::suffixes) {
                if (row.suffix.size() < name.size() && name.ends_with(row.suffix)) {
                    // Cuts off both root and suffix, leaving for example
                    // 2024/01/01/recording_20240101_080000. Keeping the folder in the key
                    // separates equal bases in different folders.
                    const std::string key = path.substr(prefix, path.size() - prefix - row.suffix.size());
                    ReferenceGroup& group = groups[key];
                    // Directory order is unspecified, so the flag is accumulated: once a final
                    // transcript is seen, later files of the group cannot clear it.
                    group.finished = group.finished || row.kind == RecordingFileName::Kind::finalTranscript;
                    group.files.push_back(
                        {path.substr(prefix), static_cast<std::int64_t>(entry.file_size())});
                    break;
                }
            }
        }
        for (auto& [key, group] : groups) {
            unfinished += group.finished ? 0 : 1;
            std::ranges::move(group.files, std::back_inserter(items));
        }
        // The map yields its groups in no particular order, so the sort has to come after all of
        // them are gathered.
        std::ranges::sort(items, {}, &ReferenceItem::relativePath);
        if (items.size() != kFiles)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(items);
        benchmark::DoNotOptimize(unfinished);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

} // namespace

BENCHMARK(BM_RecordingInventory)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reference_RecursiveIterator)
    ->Unit(benchmark::kMillisecond)

    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return 0;
}
