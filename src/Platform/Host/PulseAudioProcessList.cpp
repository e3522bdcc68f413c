/*
 * Asks the server for its source outputs and turns them into process entries. processes() sends
 * the query and waits under the loop's lock, while onSourceOutput fills a Listing on the loop
 * thread and signals at the end. The Listing lives on the waiting call's stack, so an unanswered
 * query is cancelled before that call returns, and an incomplete list is dropped.
 */
#include "Platform/Host/PulseAudioProcessList.hpp"

#include "Platform/Host/LinuxAppIdentity.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseLibrary.hpp"

#include <charconv>
#include <cstring>
#include <unistd.h>

namespace velnor {

namespace {

// Needs no lock of its own: the callback fills it while holding the loop's lock, which processes()
// gives up only while it waits.
struct Listing {
    const PulseConnection* connection = nullptr;
    std::vector<AudioProcessInfo> found;
    bool finished = false;
    std::int32_t ownPid = 0;
};

// Accepts the property only when the whole text is a positive 32-bit number: "1234" gives 1234,
// while "12a", "-5" and "99999999999" give nothing.
std::optional<std::int32_t> processID(const pa_proplist* properties) {
    const char* text = libpulse::api().pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text)
        return std::nullopt;
    std::int32_t pid = 0;
    const auto* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, pid);
    if (error != std::errc() || at != end || pid <= 0)
        return std::nullopt;
    return pid;
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto& listing = *static_cast<Listing*>(userdata);
    // A negative eol reports an error. It ends the listing as well, so the waiting call need not
    // sit out its time-out.
    if (eol != 0 || !info) {
        listing.finished = true;
        listing.connection->signal();
        return;
    }
    const auto pid = processID(info->proplist);
    // A stream that does not tell its process cannot be attributed, so it is left out like our
    // own.
    if (!pid || *pid == listing.ownPid)
        return;
    std::optional<std::string> bundleID;
    if (const char* binary =
            libpulse::api().pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
        bundleID = bundleIDForLinuxName(binary);
    listing.found.push_back(
        {.pid = *pid, .bundleID = std::move(bundleID), .isRunningInput = info->corked == 0});
}

} // namespace

PulseAudioProcessList::PulseAudioProcessList(PulseConnection& connection, std::int32_t ownPid,
                                             Duration timeout)
    : connection_(connection)
    , ownPid_(ownPid > 0 ? ownPid : getpid())
    , timeout_(timeout) {}

std::vector<AudioProcessInfo> PulseAudioProcessList::processes() {
    PulseConnection::LoopLock lock(connection_);
    pa_context* context = connection_.context();
    // On the loop thread waitUntil cannot wait, since the answer would have to arrive on that same
    // thread.
    if (!context || connection_.inLoopThread())
        return {};
    Listing listing{.connection = &connection_, .found = {}, .finished = false, .ownPid = ownPid_};
    pa_operation* operation =
        libpulse::api().pa_context_get_source_output_info_list(context, onSourceOutput, &listing);
    if (!operation)
        return {};
    const bool answered = connection_.waitUntil(
        [&] {
            // The second test covers a lost context: its operations are cancelled without a final
            // callback, so `finished` stays false and the result is empty.
            return listing.finished ||
                   libpulse::api().pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
        },
        timeout_);
    // A late answer must not reach the listing once this call has returned.
    if (libpulse::api().pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        libpulse::api().pa_operation_cancel(operation);
    libpulse::api().pa_operation_unref(operation);
    if (!answered || !listing.finished)
        return {};
    return std::move(listing.found);
}

} // namespace velnor
