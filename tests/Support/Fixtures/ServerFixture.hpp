#pragma once

// The loopback test server and ServerClients that reach it through curl, for the tests of the server
// calls, with the helpers that take a failed call apart. Header-only: the fixture library is built
// without the test server's headers, the test folders that use this have them.

#include "Platform/Host/CurlHttpTransport.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SerialQueue.hpp"
#include "test-server/TestServer.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor {

// A bound for a call to the loopback server; reaching it is a hang, not a slow run.
inline constexpr std::chrono::seconds serverCallBound{60};

// What `task` fails with; null when it succeeds.
template <class T> std::exception_ptr failureOf(Task<T> task) {
    try {
        syncWait(std::move(task), serverCallBound);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The ServerError in `error`; none for any other error.
inline std::optional<ServerError> serverError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

inline bool isDecodingError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DecodingError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A started test server, the transport and queue a client needs, and a private folder. Each test
// suite sets `client` up as its calls need it.
class ServerFixture : public ::testing::Test {
protected:
    // The version every client made here sends.
    static constexpr std::string_view appVersion = "3.1.4 (159)";

    ServerFixture() { server.start(); }

    // A client of `base` that sends `deviceToken`.
    std::unique_ptr<ServerClient> makeClient(Url base, std::optional<std::string> deviceToken) {
        ServerClient::Options options;
        options.appVersion = std::string(appVersion);
        return std::make_unique<ServerClient>(std::move(base), std::move(deviceToken), transport,
                                              SystemClock::instance(), queue, std::move(options));
    }

    template <class T> T run(Task<T> task) { return syncWait(std::move(task), serverCallBound); }

    testserver::TestServer server;
    CurlHttpTransport transport;
    SerialQueue queue{"com.velnor.test.ServerClient"};
    TempFolder folder;
    std::unique_ptr<ServerClient> client;
};

} // namespace velnor
