#include "Platform/Host/SystemBusLoop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;

// A loop whose thread goes round and round: posted work that posts itself again, as answers and
// signals keep a busy bus thread going. Without a bus (as on a desktop without a session bus, where
// the notification centre's loop is started and ended at once) nothing but the loop's own wake-up can
// end the thread's wait.
struct BusyLoop {
    BusyLoop()
        : loop(new SystemBusLoop(std::string("unix:path=/nonexistent/bus"), SystemBusLoop::Bus::session)) {
        *again = [loop = loop, busy = busy, runs = runs, weak = std::weak_ptr(again)] {
            ++*runs;
            if (busy->load())
                if (auto next = weak.lock())
                    loop->post(*next);
        };
        loop->post(*again);
        loop->start();
    }

    // Ends the loop on a thread of its own, right after its work stops posting itself.
    std::future<void> end() {
        return std::async(std::launch::async, [loop = loop, busy = busy] {
            busy->store(false);
            delete loop;
        });
    }

    SystemBusLoop* loop;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::function<void()>> again = std::make_shared<std::function<void()>>();
};

// Keeps the calling thread, and the threads it starts, on one processor while it lives: there they
// take turns only when the scheduler interrupts one, at any instruction.
class OneProcessor {
public:
    OneProcessor() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof before_, &before_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t before_{};
};

// The end comes at whatever point of its round the loop's thread is interrupted; it must never leave
// the thread waiting for a wake-up that was already taken.
TEST(SystemBusLoop, EndsWhereverItsThreadIsInItsRound) {
    OneProcessor pinned;
    for (int round = 0; round < 800; ++round) {
        BusyLoop busy;
        ASSERT_EQ(busy.loop->bus(), nullptr);
        while (busy.runs->load() < 1 + round % 7)
            std::this_thread::yield();
        auto ended = busy.end();
        if (ended.wait_for(10s) != std::future_status::ready) {
            // The thread waits for good: the loop (and this future) cannot be ended.
            new std::future<void>(std::move(ended));
            FAIL() << "the loop's thread never ended (round " << round << ")";
        }
    }
}

} // namespace
} // namespace velnor
