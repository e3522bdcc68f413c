// The dictation key monitor's tap callback for one event (its lock reads and the decision) beside a
// callback that only reads the same fields and passes the event; and a burst of 1,000 key events
// through the simulated keyboard into the monitor's tap thread beside the same burst handed, one by
// one with a wait for each answer, to a plain serial queue.
#include "Dictation/DictationHotkeyMonitor.hpp"
#include "MedianRatios.hpp"
#include "Platform/KeyEventTaps.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedSessionState.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <future>
#include <mutex>

using namespace velnor;

namespace {

class NullSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
};

// Keeps the callback the monitor hands to its tap, so the benchmark can call it directly.
class CapturingTaps final : public KeyEventTaps {
public:
    class Tap final : public KeyEventTap {
    public:
        void attach(Executor&) override {}
        void setEnabled(bool) override {}
        bool isEnabled() const override { return true; }
        void invalidate() override {}
    };
    std::shared_ptr<KeyEventTap> create(std::uint64_t, Callback callback) override {
        this->callback = std::move(callback);
        return std::make_shared<Tap>();
    }
    bool isProcessTrusted() const override { return true; }
    std::int32_t ownProcessId() const override { return 4100; }
    Callback callback;
};

struct MonitorBench {
    NullSink sink;
    ScopedDefaultLogSink quiet{sink};
    ManualScheduler main;
    sim::SimulatedSystemPower power{main};
    sim::SimulatedSessionState session{main};
};

// An ordinary key press of another application: the monitor reads its state, decides to pass it and
// checks the hold against the flags.
const KeyTapEvent kTyping{KeyEventType::keyDown, 8, 0x100, false, 0};

void BM_Monitor_Callback(benchmark::State& state) {
    MonitorBench bench;
    CapturingTaps taps;
    DictationHotkeyMonitor monitor(taps, bench.main, bench.power, bench.session);
    monitor.isLongSessionActive = [] { return false; };
    monitor.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(taps.callback(kTyping));
    monitor.stop();
}

// Reference: the same reads (two locks, two atomics, the session query), then pass.
void BM_Reference_ReadFieldsAndPass(benchmark::State& state) {
    std::mutex holdLock, probeLock;
    bool holding = false, paused = false;
    double beganAt = 0;
    std::function<void()> probe;
    std::atomic<std::int64_t> key{61}, combo{49};
    std::function<bool()> latched = [] { return false; };
    KeyEventTaps::Callback callback = [&](const KeyTapEvent& event) {
        bool isHolding = false, isPaused = false, armed = false;
        double age = 0;
        {
            std::lock_guard lock(holdLock);
            isHolding = holding;
            age = isHolding ? 1.0 - beganAt : 0;
        }
        {
            std::lock_guard lock(probeLock);
            armed = probe != nullptr;
            isPaused = paused;
        }
        benchmark::DoNotOptimize(isHolding + isPaused + armed + age + key.load() + combo.load() + latched() +
                                 event.keyCode);
        return TapVerdict::pass;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(callback(kTyping));
}

constexpr int kBurst = 1000;

void BM_Monitor_BurstThroughSimulatedTap(benchmark::State& state) {
    MonitorBench bench;
    sim::SimulatedKeyboard keyboard(4100);
    DictationHotkeyMonitor monitor(keyboard, bench.main, bench.power, bench.session);
    monitor.start();
    for (auto _ : state)
        for (int i = 0; i < kBurst; ++i)
            benchmark::DoNotOptimize(keyboard.post(kTyping));
    monitor.stop();
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// Reference: each event handed to a serial queue whose work answers pass, waiting for the answer.
void BM_Reference_BurstThroughPlainQueue(benchmark::State& state) {
    SerialQueue queue("bench.plain", Priority::userInteractive);
    for (auto _ : state)
        for (int i = 0; i < kBurst; ++i) {
            std::promise<TapVerdict> answer;
            auto future = answer.get_future();
            queue.post([&answer, event = kTyping] {
                benchmark::DoNotOptimize(event.keyCode);
                answer.set_value(TapVerdict::pass);
            });
            benchmark::DoNotOptimize(future.get());
        }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

} // namespace

BENCHMARK(BM_Monitor_Callback)->UseRealTime();
BENCHMARK(BM_Reference_ReadFieldsAndPass)->UseRealTime();
BENCHMARK(BM_Monitor_BurstThroughSimulatedTap)->UseRealTime();
BENCHMARK(BM_Reference_BurstThroughPlainQueue)->UseRealTime();

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"tap callback per event / field reads only", "BM_Monitor_Callback",
          "BM_Reference_ReadFieldsAndPass", 0},
         {"1,000 events through the tap thread / plain queue", "BM_Monitor_BurstThroughSimulatedTap",
          "BM_Reference_BurstThroughPlainQueue", 0}});
}
