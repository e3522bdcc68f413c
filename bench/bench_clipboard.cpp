// Snapshot and restore of a 50 MB clipboard item with several types (what a lease does around one
// paste) beside a plain copy of the same bytes. Repetitions are interleaved and the medians compared.
#include "Dictation/DictationClipboardLease.hpp"
#include "MedianRatios.hpp"
#include "Platform/Sim/InMemoryPasteboard.hpp"

#include <benchmark/benchmark.h>

using namespace velnor;

namespace {

// 50 MB in four representations, as an image copied with its file reference and text forms.
std::vector<PasteboardItem> bigItem() {
    return {{{"public.png", std::string(35'000'000, 'p')},
             {"public.tiff", std::string(14'000'000, 't')},
             {"public.file-url", "file:///Users/user/Pictures/big.png"},
             {std::string(Pasteboard::plainText), std::string(1'000'000, 'x')}}};
}

void BM_Clipboard_SnapshotRestore(benchmark::State& state) {
    sim::InMemoryPasteboard pasteboard;
    pasteboard.writeItems(bigItem());
    for (auto _ : state) {
        const auto snapshot = snapshotClipboard(pasteboard);
        restoreClipboard(snapshot, pasteboard);
        benchmark::ClobberMemory();
    }
}

void BM_Reference_PlainCopy(benchmark::State& state) {
    const auto items = bigItem();
    for (auto _ : state) {
        // The same bytes copied twice: out of the pasteboard and back in.
        auto out = items;
        auto back = out;
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Clipboard_SnapshotRestore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_PlainCopy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"snapshot and restore of 50 MB / plain copy", "BM_Clipboard_SnapshotRestore",
          "BM_Reference_PlainCopy", 0}});
}
