// velnor-test-server: the stand-in organisation server as a program, for the demo and manual runs.
// Prints the port it listens on as the first line of its output and serves until SIGINT or SIGTERM.

#include "test-server/TestServer.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <string>
#include <string_view>

namespace {

// Goes to stderr, so that stdout carries nothing but the port line a calling script reads. The
// caller picks the exit status: 0 after --help, 2 after a bad command line.
void usage() {
    std::fputs("usage: velnor-test-server [--host ADDRESS] [--port N] [--pair-code CODE]... [--pending-code "
               "CODE]...\n"
               "                          [--public-config JSON] [--version-feed JSON] [--strict-tokens]\n"
               "  --pair-code CODE     a pairing code that pairs at once\n"
               "  --pending-code CODE  a pairing code that waits for approval\n",
               stderr);
}

} // namespace

int main(int argc, char** argv) {
    using velnor::testserver::TestServer;

    std::string host = "127.0.0.1";
    int port = 0;
    TestServer server;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--strict-tokens") {
            server.setStrictTokens(true);
            continue;
        }
        if (option == "--help" || option == "-h") {
            usage();
            return 0;
        }
        // Every option from here on takes a value, read by advancing `i` a second time: with
        // "--port 8080 --strict-tokens", `i` goes from 1 to 2 for the value and the loop moves on
        // to 3.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            try {
                // std::stoi throws when no number leads the text or it does not fit an int; both
                // end as a usage error.
                port = std::stoi(value);
            } catch (const std::exception&) {
                usage();
                return 2;
            }
        } else if (option == "--pair-code") {
            server.addPairingCode(value, true);
        } else if (option == "--pending-code") {
            server.addPairingCode(value, false);
        } else if (option == "--public-config") {
            server.setPublicConfig(value);
        } else if (option == "--version-feed") {
            server.setVersionFeed(value);
        } else {
            usage();
            return 2;
        }
    }

    // Every thread started from here on leaves these signals to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A signal that arrives before sigwait stays pending and is picked up there, instead of
    // killing the process by its default action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        server.start(host, port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-test-server: %s\n", e.what());
        return 1;
    }
    std::printf("%d\n", server.port());
    // Into a pipe stdout is fully buffered, so without the flush a waiting parent would not see
    // the port while the server runs.
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
