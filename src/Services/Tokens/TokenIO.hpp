#pragma once

#include "Support/Async.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Task.hpp"

#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velnor {

// The token queue: every call the settings store makes on its token store runs here, one at a time
// and in the order submitted, so the main thread never blocks on the disk or the Keychain and a
// migration's read, write, verify and delete are never interleaved with another call.
//
//   KeychainLoadResult result = co_await TokenIO::run([&store, key] { return store.load(key); });
class TokenIO {
public:
    TokenIO() = delete;

    static constexpr std::string_view queueLabel = "com.velnor.token-io";

    // The process's token queue, as the composition root installed it (SharedInstance).
    static SerialQueue& queue();
    // A token queue: the serial queue "com.velnor.token-io" with user-initiated priority.
    static std::unique_ptr<SerialQueue> makeQueue();

    // Runs `work` on the token queue and hands its result (or its exception) to the awaiting task,
    // which continues on its own executor.
    template <class F> static Task<std::invoke_result_t<F&>> run(F work) {
        return run(queue(), std::move(work));
    }

    // The same on another queue (tests).
    template <class F> static Task<std::invoke_result_t<F&>> run(Executor& queue, F work) {
        using Result = std::invoke_result_t<F&>;
        co_return co_await Promise<Result>::await([&](Promise<Result> promise) {
            queue.post([promise, work = std::move(work)]() mutable {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work();
                        promise.resolve();
                    } else {
                        promise.resolve(work());
                    }
                } catch (...) {
                    promise.reject(std::current_exception());
                }
            });
        });
    }
};

} // namespace velnor
