#pragma once

#include "Support/Async.hpp"

#include <type_traits>
#include <utility>

namespace velnor {

// Runs blocking `work` on `queue` as a task of its own and answers on the caller's executor: cancelling
// the caller does not stop it.
template <class F> auto detached(Executor& queue, F work) -> Task<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    auto handle = spawn(queue, [work = std::move(work)]() mutable -> Task<Result> { co_return work(); });
    co_return co_await handle.value();
}

// Runs `task` to its end as a task of its own on `executor`: a caller that is cancelled meanwhile does
// not cut it short.
template <class T> Task<T> shielded(Executor& executor, Task<T> task) {
    auto handle = spawn(executor, std::move(task));
    co_return co_await handle.value();
}

} // namespace velnor
