#pragma once

#include "Platform/PathMonitor.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velnor {

// The machine's links, addresses and default routes as rtnetlink reports them, and the path they give.
// It only reads datagrams handed to it, so tests can feed it recorded or hand-made messages.
//
// The path is satisfied when some interface that is not the loopback is up with a carrier and either
// holds an address wider than link scope (not tentative) or carries a unicast default route; those
// interfaces are the available ones, in index order.
class NetlinkPathTracker {
public:
    // The end of a request: NLMSG_DONE of a dump (error 0 unless the kernel put one there) or
    // NLMSG_ERROR (error 0 is an acknowledgement, otherwise a negative errno).
    struct RequestEnd {
        std::uint32_t sequence = 0;
        int error = 0;

        bool operator==(const RequestEnd&) const = default;
    };

    struct Result {
        // Part of the datagram could not be read. Unreadable messages are skipped whole; the others
        // count (after a broken message frame nothing more of the datagram can be read).
        bool malformed = false;
        // A dump reply was marked inconsistent (the state changed while it was dumped).
        bool dumpInterrupted = false;
        std::vector<RequestEnd> ended;
    };

    // Applies every message of one datagram (one or more netlink messages back to back).
    Result consume(std::span<const std::uint8_t> datagram);
    // Forgets everything, before a new dump.
    void reset();

    NetworkPath path() const;

private:
    struct Link {
        std::string name;
        std::uint32_t flags = 0;
    };
    struct Address {
        int index = 0;
        int family = 0;
        int prefixLength = 0;
        std::vector<std::uint8_t> bytes;
        auto operator<=>(const Address&) const = default;
    };
    struct AddressState {
        std::uint32_t flags = 0;
        int scope = 0;
    };
    struct Nexthop {
        int index = 0;
        std::vector<std::uint8_t> gateway;
        auto operator<=>(const Nexthop&) const = default;
    };
    // A default route. A route that names no interface (it uses a nexthop object) has no nexthops.
    struct Route {
        int family = 0;
        std::uint32_t table = 0;
        std::uint32_t priority = 0;
        int tos = 0;
        std::uint32_t nexthopId = 0;
        std::vector<Nexthop> nexthops;
        auto operator<=>(const Route&) const = default;
    };

    // Each returns false when the message cannot be read; nothing of it is applied then.
    bool applyLink(std::uint16_t type, std::span<const std::uint8_t> payload);
    bool applyAddress(std::uint16_t type, std::span<const std::uint8_t> payload);
    bool applyRoute(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> payload);
    void dropRoutesOnlyVia(int index);

    bool usable(int index) const;

    std::map<int, Link> links_;
    std::map<Address, AddressState> addresses_;
    std::set<Route> routes_;
};

// A path monitor over a NETLINK_ROUTE socket subscribed to link, address and route changes. start()
// opens the socket in the calling thread's network namespace, dumps links, addresses and routes, and
// from then on reports the path whenever it changes. A reader thread does the work; cancel() wakes it
// through an eventfd and joins it. When the socket cannot be opened the failure is logged and no
// update ever comes.
class NetlinkPathMonitor final : public PathMonitor {
public:
    NetlinkPathMonitor();
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    void start(Executor& queue, UpdateHandler handler) override;
    void cancel() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velnor
