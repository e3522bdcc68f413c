#include "Platform/HttpTransportScope.hpp"

#include "Support/Async.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace velnor {

namespace {

// Runs work at once on the posting thread. The inner request's task runs here, so its answer is passed
// on from the inner transport's own thread, with no queue of ours in between that could go first.
class InlineExecutor final : public Executor {
public:
    bool post(Work work) override {
        RunningScope scope(this);
        work();
        return true;
    }
    // Nothing here waits for a time; refused, the work is destroyed unrun.
    TimerHandle postAfter(Duration, Work) override { return TimerHandle::makeCancelled(); }
    Clock& clock() override { return SystemClock::instance(); }
    const char* label() const override { return "com.velnor.app.http-scope"; }
};

Executor& inlineExecutor() {
    // Never destroyed: a transport of a graph that is never torn down may answer during exit.
    static auto* executor = new InlineExecutor;
    return *executor;
}

} // namespace

struct HttpTransportScope::State {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    std::uint64_t nextId = 1;
    // The cancellation of each request in flight.
    std::map<std::uint64_t, CancelToken> inFlight;

    // One request in flight. However its task ends, its awaiting task has its answer before the scope
    // hears that the request is over.
    template <class Response> struct Flight {
        std::shared_ptr<State> state;
        std::uint64_t id = 0;
        Promise<Response> promise;
        // Cancelling the awaiting task cancels the inner request.
        CancelRegistration link;

        Flight(std::shared_ptr<State> state, std::uint64_t id, Promise<Response> promise,
               CancelRegistration link)
            : state(std::move(state))
            , id(id)
            , promise(std::move(promise))
            , link(std::move(link)) {}
        Flight(Flight&&) = default;
        Flight& operator=(Flight&&) = delete;
        ~Flight() {
            if (!state)
                return;
            promise.reject(UrlError(UrlErrorCode::cancelled, "the request ended without an answer"));
            state->end(id);
        }
    };

    void end(std::uint64_t id) {
        std::lock_guard lock(mutex);
        inFlight.erase(id);
        if (inFlight.empty())
            idle.notify_all();
    }

    // `call` sends the request through the inner transport.
    template <class Request, class Response, class Call>
    static void start(const std::shared_ptr<State>& self, Request request, Promise<Response> promise,
                      Call call) {
        auto cancel = std::make_shared<CancelState>();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(self->mutex);
            if (!self->closed) {
                id = self->nextId++;
                self->inFlight.emplace(id, cancel);
            }
        }
        if (id == 0) {
            promise.reject(UrlError(UrlErrorCode::cancelled, "the requests' owner has gone"));
            return;
        }
        Flight<Response> flight(self, id, promise,
                                CancelRegistration(promise.cancellation(), [cancel] { cancel->cancel(); }));
        spawn(
            inlineExecutor(),
            [flight = std::move(flight), call, request = std::move(request)]() mutable -> Task<void> {
                try {
                    Response response = co_await call(std::move(request));
                    flight.promise.resolve(std::move(response));
                } catch (...) {
                    flight.promise.reject(std::current_exception());
                }
            },
            cancel);
    }
};

HttpTransportScope::HttpTransportScope(HttpTransport& inner)
    : inner_(inner)
    , state_(std::make_shared<State>()) {}

HttpTransportScope::~HttpTransportScope() {
    close();
}

Task<HttpResponse> HttpTransportScope::send(HttpRequest request) {
    std::shared_ptr<State> state = state_;
    HttpTransport& inner = inner_;
    co_return co_await Promise<HttpResponse>::await([&](Promise<HttpResponse> promise) {
        State::start(state, std::move(request), std::move(promise),
                     [&inner](HttpRequest r) { return inner.send(std::move(r)); });
    });
}

Task<HttpDownloadResponse> HttpTransportScope::download(HttpDownloadRequest request) {
    std::shared_ptr<State> state = state_;
    HttpTransport& inner = inner_;
    co_return co_await Promise<HttpDownloadResponse>::await([&](Promise<HttpDownloadResponse> promise) {
        State::start(state, std::move(request), std::move(promise),
                     [&inner](HttpDownloadRequest r) { return inner.download(std::move(r)); });
    });
}

void HttpTransportScope::close() {
    std::vector<CancelToken> cancels;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        for (const auto& [id, cancel] : state_->inFlight)
            cancels.push_back(cancel);
    }
    // Outside the lock: a request that ends at once reports its end from here.
    for (const auto& cancel : cancels)
        cancel->cancel();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->inFlight.empty(); });
}

} // namespace velnor
