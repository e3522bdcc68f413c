#pragma once

#include "Platform/HttpTransport.hpp"

#include <memory>

namespace velnor {

// The requests of one owner over a transport that outlives it, so the owner can end them all before the
// queues their answers resume on go away. A transport finishes a request on its own thread and hands the
// answer to the awaiting task's executor; if that executor has been destroyed by then, the hand-over
// touches freed memory. close() cancels every request still in flight and returns only once each has
// been handed to its awaiting task; sends after it fail at once with UrlError cancelled.
class HttpTransportScope final : public HttpTransport {
public:
    // `inner` must outlive the scope and end a cancelled request promptly, as every transport does.
    explicit HttpTransportScope(HttpTransport& inner);
    // Closes the scope.
    ~HttpTransportScope() override;
    HttpTransportScope(const HttpTransportScope&) = delete;
    HttpTransportScope& operator=(const HttpTransportScope&) = delete;

    Task<HttpResponse> send(HttpRequest request) override;
    Task<HttpDownloadResponse> download(HttpDownloadRequest request) override;

    // Blocks until the requests in flight have ended; never call it from a task awaiting one of them.
    void close();

private:
    struct State;
    HttpTransport& inner_;
    std::shared_ptr<State> state_;
};

} // namespace velnor
