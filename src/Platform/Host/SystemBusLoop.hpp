#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct sd_bus;

namespace velnor {

// A connection to the system bus (or the session bus, or the bus at a given address, for tests) whose
// messages a thread of its own dispatches. Set up matches and make the first calls before start();
// after it, the connection belongs to that thread, and only the callbacks and the work it runs may
// touch it.
class SystemBusLoop {
public:
    enum class Bus { system, session };

    // A bounded wait: a bus that does not answer must not hold up the caller for long.
    static constexpr std::uint64_t callTimeoutMicroseconds = 2'000'000;

    // Connects at once. When no bus answers, bus() is null and error() says why.
    explicit SystemBusLoop(const std::optional<std::string>& address, Bus which = Bus::system);
    // Stops the thread, runs the work still posted, then closes the connection.
    ~SystemBusLoop();
    SystemBusLoop(const SystemBusLoop&) = delete;
    SystemBusLoop& operator=(const SystemBusLoop&) = delete;

    // Opens a connection to the system (or session) bus, or to the bus at `address`, with the bounded
    // call time-out set; null when no bus answers, with `error` saying why. The caller owns what it
    // returns.
    static sd_bus* connect(const std::optional<std::string>& address, std::string& error,
                           Bus which = Bus::system);

    // The message of a failed call's bus error when it has one, else the text of its negative errno.
    static std::string errorText(const char* busErrorMessage, int result);

    sd_bus* bus() const { return bus_; }
    const std::string& error() const { return error_; }

    // Dispatches messages until destruction or until the connection breaks. Without a bus the thread
    // only runs posted work.
    void start();

    // Runs `work` on the loop's thread, in post order, between messages; it may call the bus
    // synchronously (messages that arrive meanwhile wait for it). Work posted before start() runs once
    // the loop starts; after the connection broke (or with no bus) work still runs, and its calls fail
    // at once.
    void post(std::function<void()> work);

private:
    void run();
    void runPosted();

    sd_bus* bus_ = nullptr;
    std::string error_;
    int wake_ = -1; // eventfd that ends the thread's wait
    std::atomic<bool> stopping_{false};
    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;
    std::thread thread_;
};

} // namespace velnor
