/*
 * Checks how rtnetlink traffic becomes a network path, in two layers. The first builds netlink
 * datagrams by hand or takes recorded ones, feeds them to a NetlinkPathTracker and compares the
 * path it derives from links, addresses and routes. The second runs a NetlinkPathMonitor against
 * the real kernel: the test program executes itself again inside a fresh network namespace,
 * changes interfaces there over a separate route socket and sends its findings back through a
 * pipe. The monitor is given a ManualScheduler, which the tests run themselves to receive updates.
 */
#include "Platform/Host/NetlinkPathMonitor.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SystemLog.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <optional>
#include <ostream>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velnor {

// Readable failures; ADL finds it beside NetworkPath.
static void PrintTo(const NetworkPath& path, std::ostream* os) {
    *os << toString(path.status) << " [";
    for (std::size_t i = 0; i < path.availableInterfaces.size(); ++i)
        *os << (i ? ", " : "") << path.availableInterfaces[i];
    *os << "]";
}

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// ---- building netlink messages ----

class Message {
public:
    // The header goes in first with nlmsg_len still zero; the total is known only once everything
    // is appended, so bytes() fills it in.
    explicit Message(std::uint16_t type, std::uint16_t flags = 0, std::uint32_t sequence = 0) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = sequence;
        append(&header, sizeof header);
    }

    // Copies the object's raw bytes, so T has to be a plain struct or integer. Call it before
    // attr(), because attributes are looked for right after the fixed body.
    template <class T> Message& body(const T& value) {
        append(&value, sizeof value);
        return *this;
    }
    Message& attr(std::uint16_t type, const void* data, std::size_t size) {
        rtattr attribute{};
        // The length counts the attribute header and the payload but not the padding. For "eth0"
        // with its terminator that is 4 + 5 = 9, while the attribute takes up 12 bytes.
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        attribute.rta_type = type;
        append(&attribute, sizeof attribute);
        append(data, size);
        return *this;
    }
    Message& attr(std::uint16_t type, std::uint32_t value) { return attr(type, &value, sizeof value); }
    Message& attr(std::uint16_t type, const std::string& text) {
        // The terminating zero is part of the payload, as in the names the kernel sends.
        return attr(type, text.c_str(), text.size() + 1);
    }
    Message& attr(std::uint16_t type, const Bytes& bytes) { return attr(type, bytes.data(), bytes.size()); }

    // Attributes between begin() and end() nest inside an attribute of `type`.
    Message& begin(std::uint16_t type) {
        // Remembers an offset rather than a pointer, since later appends may move the buffer. The
        // header written next has the length of an empty attribute until end() corrects it.
        open_.push_back(bytes_.size());
        return attr(type, nullptr, 0);
    }
    Message& end() {
        std::size_t start = open_.back();
        open_.pop_back();
        auto length = static_cast<unsigned short>(bytes_.size() - start);
        // rta_len is the first field of rtattr, so two bytes at the start of the attribute are
        // enough. The length covers all that was appended since the matching begin(). Pairs close
        // innermost first, and end() needs an open begin().
        std::memcpy(bytes_.data() + start, &length, sizeof length);
        return *this;
    }

    Bytes bytes() const {
        Bytes out = bytes_;
        auto length = static_cast<std::uint32_t>(out.size());
        // nlmsg_len is the first field of the header. It is patched in a copy, so the builder
        // itself stays unfinished and can still grow.
        std::memcpy(out.data(), &length, sizeof length);
        return out;
    }

private:
    void append(const void* data, std::size_t size) {
        auto* p = static_cast<const std::uint8_t*>(data);
        // begin() passes a null pointer with size zero, which adds no payload.
        if (size)
            bytes_.insert(bytes_.end(), p, p + size);
        // Pads with zeros to a multiple of four after each piece, so that the next attribute or
        // message starts where a netlink walk looks for it: 9 bytes become 12.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }

    Bytes bytes_;
    std::vector<std::size_t> open_;
};

// Joins finished messages end to end, as the kernel packs several into one read. Nothing is padded
// here; messages from Message::bytes() are already aligned.
Bytes datagram(std::initializer_list<Bytes> messages) {
    Bytes out;
    for (const auto& m : messages)
        out.insert(out.end(), m.begin(), m.end());
    return out;
}

// Network byte order, as netlink carries it. The size of the result matters too: address() picks
// the family by it.
Bytes ipv4(const char* text) {
    Bytes out(4);
    inet_pton(AF_INET, text, out.data());
    return out;
}
Bytes ipv6(const char* text) {
    Bytes out(16);
    inet_pton(AF_INET6, text, out.data());
    return out;
}

constexpr unsigned kLowerUp = 1u << 16; // IFF_LOWER_UP, which <net/if.h> leaves out
// The four flag sets stand for link states. kUp and kNoCarrier differ in IFF_RUNNING and the
// lower-up bit, like a cable plugged in or pulled; kDown also lacks IFF_UP, as after an
// administrative down.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING | kLowerUp | IFF_BROADCAST | IFF_MULTICAST;
constexpr unsigned kNoCarrier = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
constexpr unsigned kDown = IFF_BROADCAST | IFF_MULTICAST;
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | kLowerUp | IFF_LOOPBACK;

// Returns the unfinished builder so that a test can add its own attributes, or leave the interface
// name out.
Message linkMessage(std::uint16_t type, int index, unsigned flags, std::uint16_t flagsField = 0) {
    Message m(type, flagsField);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = flags;
    m.body(info);
    return m;
}

Bytes link(int index, const std::string& name, unsigned flags, std::uint16_t type = RTM_NEWLINK) {
    return linkMessage(type, index, flags).attr(IFLA_IFNAME, name).attr(IFLA_MTU, 1500u).bytes();
}

Bytes address(int index, const Bytes& bytes, int prefix, int scope = RT_SCOPE_UNIVERSE,
              std::uint32_t flags = 0, std::uint16_t type = RTM_NEWADDR) {
    Message m(type);
    ifaddrmsg info{};
    // Four bytes mean IPv4; any other size is sent as IPv6.
    info.ifa_family = bytes.size() == 4 ? AF_INET : AF_INET6;
    info.ifa_prefixlen = static_cast<unsigned char>(prefix);
    // The header has room for eight flag bits only, so the full 32-bit value also travels in
    // IFA_FLAGS below.
    info.ifa_flags = static_cast<unsigned char>(flags);
    info.ifa_scope = static_cast<unsigned char>(scope);
    info.ifa_index = static_cast<unsigned>(index);
    m.body(info).attr(IFA_ADDRESS, bytes);
    // For IPv4 the kernel sends the local address in IFA_LOCAL besides IFA_ADDRESS; the IPv6
    // messages built here carry IFA_ADDRESS alone.
    if (bytes.size() == 4)
        m.attr(IFA_LOCAL, bytes);
    m.attr(IFA_FLAGS, flags);
    return m.bytes();
}

// The defaults describe an IPv4 unicast default route in the main table, so a test names only what
// differs. An outputIndex of 0 means no single output interface, as for a blackhole or a multipath
// route.
struct RouteShape {
    int family = AF_INET;
    int outputIndex = 0;
    int destinationLength = 0;
    std::uint32_t table = RT_TABLE_MAIN;
    int type = RTN_UNICAST;
    std::uint32_t priority = 0;
    std::vector<int> multipath;
    std::uint16_t messageType = RTM_NEWROUTE;
    std::uint16_t messageFlags = 0;
};

Bytes route(const RouteShape& shape) {
    Message m(shape.messageType, shape.messageFlags);
    rtmsg info{};
    info.rtm_family = static_cast<unsigned char>(shape.family);
    info.rtm_dst_len = static_cast<unsigned char>(shape.destinationLength);
    // rtm_table is one byte. A larger id such as 51820 is sent as RT_TABLE_UNSPEC here and in full
    // in RTA_TABLE, so a reader has to prefer the attribute.
    info.rtm_table = static_cast<unsigned char>(shape.table < 256 ? shape.table : RT_TABLE_UNSPEC);
    info.rtm_protocol = RTPROT_BOOT;
    info.rtm_scope = RT_SCOPE_UNIVERSE;
    info.rtm_type = static_cast<unsigned char>(shape.type);
    m.body(info).attr(RTA_TABLE, shape.table);
    if (shape.priority)
        m.attr(RTA_PRIORITY, shape.priority);
    // A default route has destination length 0 and carries no RTA_DST at all.
    if (shape.destinationLength)
        m.attr(RTA_DST, shape.family == AF_INET ? ipv4("10.0.0.0") : ipv6("2001:db8::"));
    Bytes gateway = shape.family == AF_INET ? ipv4("192.0.2.1") : ipv6("fe80::1");
    // Without an output index neither RTA_OIF nor a top-level gateway is written; multipath routes
    // name their interfaces inside the nexthops instead.
    if (shape.outputIndex) {
        m.attr(RTA_OIF, static_cast<std::uint32_t>(shape.outputIndex)).attr(RTA_GATEWAY, gateway);
    }
    if (!shape.multipath.empty()) {
        Bytes hops;
        for (int index : shape.multipath) {
            rtattr gatewayAttr{};
            gatewayAttr.rta_len = static_cast<unsigned short>(RTA_LENGTH(gateway.size()));
            gatewayAttr.rta_type = RTA_GATEWAY;
            rtnexthop hop{};
            // The nexthop's length includes its nested gateway attribute: 8 + 8 = 16 bytes for
            // IPv4 and 8 + 20 = 28 for IPv6. A reader finds the following nexthop by it.
            hop.rtnh_len = static_cast<unsigned short>(sizeof hop + RTA_SPACE(gateway.size()));
            hop.rtnh_ifindex = index;
            auto append = [&hops](const void* data, std::size_t size) {
                auto* p = static_cast<const std::uint8_t*>(data);
                hops.insert(hops.end(), p, p + size);
            };
            append(&hop, sizeof hop);
            append(&gatewayAttr, sizeof gatewayAttr);
            append(gateway.data(), gateway.size());
            // Keeps the next nexthop on the four-byte boundary that RTNH_NEXT steps to.
            hops.resize(RTNH_ALIGN(hops.size()), 0);
        }
        m.attr(RTA_MULTIPATH, hops);
    }
    return m.bytes();
}

Bytes defaultVia(int index, std::uint16_t messageType = RTM_NEWROUTE) {
    return route({.outputIndex = index, .messageType = messageType});
}

Bytes done(std::uint32_t sequence) {
    int error = 0;
    // The end of a dump carries an int status after the header; zero means the dump went well.
    return Message(NLMSG_DONE, NLM_F_MULTI, sequence).body(error).bytes();
}

Bytes errorReply(std::uint32_t sequence, int error) {
    nlmsgerr body{};
    // Takes a negative errno, or 0, which netlink uses for a plain acknowledgement.
    body.error = error;
    return Message(NLMSG_ERROR, 0, sequence).body(body).bytes();
}

Bytes fromHex(std::string_view hex) {
    Bytes out;
    // Two digits make one byte. The bound i + 1 < size drops an unpaired last digit rather than
    // reading past the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

NetworkPath satisfied(std::vector<std::string> interfaces) {
    return NetworkPath{PathStatus::satisfied, std::move(interfaces)};
}
const NetworkPath kUnsatisfied{PathStatus::unsatisfied, {}};

// Feeds each datagram, expecting every one to be well formed, and gives the path after the last.
NetworkPath feed(NetlinkPathTracker& tracker, std::initializer_list<Bytes> datagrams) {
    for (const auto& d : datagrams) {
        auto result = tracker.consume(d);
        EXPECT_FALSE(result.malformed);
    }
    return tracker.path();
}

// ---- the parser ----

TEST(NetlinkPathTracker, LoopbackAloneIsUnsatisfied) {
    NetlinkPathTracker tracker;
    // Before any message arrives the tracker already has a definite answer, which is unsatisfied.
    EXPECT_EQ(tracker.path(), kUnsatisfied);
    auto path =
        feed(tracker, {datagram({link(1, "lo", kLoopback), address(1, ipv4("127.0.0.1"), 8, RT_SCOPE_HOST),
                                 address(1, ipv6("::1"), 128, RT_SCOPE_HOST),
                                 // even a global address and a default route on it
                                 address(1, ipv4("192.0.2.7"), 32), defaultVia(1)})});
    EXPECT_EQ(path, kUnsatisfied);
}

TEST(NetlinkPathTracker, AnInterfaceCountsWhileUpWithACarrier) {
    NetlinkPathTracker tracker;
    EXPECT_EQ(feed(tracker, {datagram({link(1, "lo", kLoopback), link(2, "eth0", kDown),
                                       address(2, ipv4("192.0.2.10"), 24)})}),
              kUnsatisfied);
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kNoCarrier)}), kUnsatisfied);
    // The address came while the link was down and is not sent again, so the tracker has to keep
    // it and let the link flags decide whether it counts.
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kUp)}), satisfied({"eth0"}));
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kNoCarrier)}), kUnsatisfied);
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kUp)}), satisfied({"eth0"}));
    // The IPv4 address outlives an administrative down.
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kDown), link(2, "eth0", kUp)}), satisfied({"eth0"}));
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kDown, RTM_DELLINK)}), kUnsatisfied);
}

TEST(NetlinkPathTracker, OnlySettledAddressesWiderThanTheLinkCount) {
    NetlinkPathTracker tracker;
    feed(tracker, {datagram({link(1, "lo", kLoopback), link(2, "eth0", kUp)})});
    // A link-scope address reaches only the local link, so it does not make a path.
    EXPECT_EQ(feed(tracker, {address(2, ipv6("fe80::1"), 64, RT_SCOPE_LINK)}), kUnsatisfied);
    EXPECT_EQ(feed(tracker, {address(2, ipv6("2001:db8::5"), 64, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE)}),
              kUnsatisfied);
    // The same address and prefix without the tentative flag replaces the earlier entry: duplicate
    // address detection has finished. The next message marks it as failed and takes the path away
    // again.
    EXPECT_EQ(feed(tracker, {address(2, ipv6("2001:db8::5"), 64)}), satisfied({"eth0"}));
    EXPECT_EQ(feed(tracker, {address(2, ipv6("2001:db8::5"), 64, RT_SCOPE_UNIVERSE, IFA_F_DADFAILED)}),
              kUnsatisfied);
    EXPECT_EQ(feed(tracker, {address(2, ipv4("192.0.2.10"), 24)}), satisfied({"eth0"}));
    EXPECT_EQ(feed(tracker, {address(2, ipv4("192.0.2.10"), 24, RT_SCOPE_UNIVERSE, 0, RTM_DELADDR)}),
              kUnsatisfied);
    // The same address under another prefix length is another address.
    feed(tracker, {address(2, ipv4("192.0.2.10"), 24)});
    // Deleting the /16 must not match the stored /24, so the prefix length has to be part of an
    // address's identity.
    EXPECT_EQ(feed(tracker, {address(2, ipv4("192.0.2.10"), 16, RT_SCOPE_UNIVERSE, 0, RTM_DELADDR)}),
              satisfied({"eth0"}));
}

TEST(NetlinkPathTracker, ADefaultRouteOnAnUpInterfaceIsEnough) {
    NetlinkPathTracker tracker;
    // No interface here has an address, so whatever path appears below comes from routes alone.
    feed(tracker, {datagram({link(1, "lo", kLoopback), link(2, "eth0", kUp), link(3, "wg0", kUp),
                             link(4, "eth1", kDown)})});
    struct Case {
        const char* name;
        RouteShape shape;
    };
    const Case ignored[] = {
        {"not a default route", {.outputIndex = 2, .destinationLength = 8}},
        {"blackhole", {.type = RTN_BLACKHOLE}},
        {"unreachable", {.family = AF_INET6, .type = RTN_UNREACHABLE}},
        {"local table", {.outputIndex = 2, .table = RT_TABLE_LOCAL}},
        {"through a down interface", {.outputIndex = 4}},
        {"through the loopback", {.outputIndex = 1}},
    };
    // One tracker takes all the cases in turn, so each route must leave the path unsatisfied
    // together with those fed before it.
    for (const auto& c : ignored)
        EXPECT_EQ(feed(tracker, {route(c.shape)}), kUnsatisfied) << c.name;

    EXPECT_EQ(feed(tracker, {defaultVia(2)}), satisfied({"eth0"}));
    // The removal repeats the body of the addition, which is how the tracker knows which route to
    // drop.
    EXPECT_EQ(feed(tracker, {defaultVia(2, RTM_DELROUTE)}), kUnsatisfied);

    // A VPN's default route in its own table, and an IPv6 default route.
    EXPECT_EQ(feed(tracker, {route({.family = AF_INET6, .outputIndex = 3, .table = 51820})}),
              satisfied({"wg0"}));
    // Both routes count now. eth0 comes first because its index, 2, is lower than that of wg0, 3.
    EXPECT_EQ(feed(tracker, {route({.family = AF_INET6, .outputIndex = 2, .priority = 1024})}),
              satisfied({"eth0", "wg0"}));
    // The removals repeat family, output, table and metric of the two additions, so that they name
    // the same routes.
    feed(tracker,
         {route({.family = AF_INET6, .outputIndex = 3, .table = 51820, .messageType = RTM_DELROUTE}),
          route({.family = AF_INET6, .outputIndex = 2, .priority = 1024, .messageType = RTM_DELROUTE})});
    EXPECT_EQ(tracker.path(), kUnsatisfied);

    // Multipath: each nexthop on an interface that can carry it.
    EXPECT_EQ(feed(tracker, {route({.multipath = {2, 3, 4}})}), satisfied({"eth0", "wg0"}));
    // Three nexthops arrived in one message, and one removal takes them all away. eth1, index 4,
    // did not count because it is down.
    EXPECT_EQ(feed(tracker, {route({.multipath = {2, 3, 4}, .messageType = RTM_DELROUTE})}), kUnsatisfied);

    // A replacement takes the place of the route with the same metric.
    feed(tracker, {defaultVia(2)});
    // No RTM_DELROUTE comes for eth0's route; NLM_F_REPLACE alone has to remove it, or the path
    // would list both interfaces.
    EXPECT_EQ(feed(tracker, {route({.outputIndex = 3, .messageFlags = NLM_F_REPLACE})}), satisfied({"wg0"}));
}

TEST(NetlinkPathTracker, TakingALinkDownDropsItsIpv4RoutesThatTheKernelFlushesSilently) {
    NetlinkPathTracker tracker;
    // Two routes at different metrics: one through eth0 alone, and one shared by eth0 and eth1.
    // Taking eth0 down has to drop the first and keep the second.
    feed(tracker, {datagram({link(2, "eth0", kUp), link(3, "eth1", kUp), defaultVia(2),
                             route({.priority = 5, .multipath = {2, 3}})})});
    EXPECT_EQ(tracker.path(), satisfied({"eth0", "eth1"}));
    // No RTM_DELROUTE comes for eth0's own route; the shared multipath route stays.
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kDown)}), satisfied({"eth1"}));
    // With eth0 still down, eth1 goes down and comes back. The shared route has to survive this as
    // well, since nothing would announce it again.
    EXPECT_EQ(feed(tracker, {link(3, "eth1", kDown), link(3, "eth1", kUp)}), satisfied({"eth1"}));
    // eth0 returns by way of the shared route; its own route was dropped when the link went down.
    EXPECT_EQ(feed(tracker, {link(2, "eth0", kUp)}), satisfied({"eth0", "eth1"}));
    // A carrier loss flushes nothing: the route is back with the carrier.
    EXPECT_EQ(feed(tracker, {link(3, "eth1", kNoCarrier), link(3, "eth1", kUp)}),
              satisfied({"eth0", "eth1"}));
}

TEST(NetlinkPathTracker, ADeletedLinkTakesItsAddressesAndRoutesWithIt) {
    NetlinkPathTracker tracker;
    // All three facts hang on index 5, so deleting that link has to clear the address and the
    // route too.
    feed(tracker, {datagram({link(5, "usb0", kUp), address(5, ipv4("198.51.100.2"), 24), defaultVia(5)})});
    EXPECT_EQ(tracker.path(), satisfied({"usb0"}));
    // A bridge dropping the port says nothing about the link itself.
    EXPECT_EQ(feed(tracker, {[] {
                       auto m = linkMessage(RTM_DELLINK, 5, kUp);
                       Bytes bytes = m.attr(IFLA_IFNAME, std::string("usb0")).bytes();
                       // ifi_family is the first byte of the body, right behind the 16-byte
                       // header. AF_BRIDGE there marks the message as being about bridge
                       // membership.
                       bytes[NLMSG_HDRLEN] = AF_BRIDGE;
                       return bytes;
                   }()}),
              satisfied({"usb0"}));
    feed(tracker, {link(5, "usb0", kUp, RTM_DELLINK)});
    // The index comes back for another device with nothing of its own yet.
    EXPECT_EQ(feed(tracker, {link(5, "usb1", kUp)}), kUnsatisfied);
}

TEST(NetlinkPathTracker, ReportsRenamedInterfacesInIndexOrder) {
    NetlinkPathTracker tracker;
    feed(tracker, {datagram({link(7, "wlan0", kUp), link(3, "eth0", kUp), address(7, ipv4("192.0.2.1"), 24),
                             address(3, ipv4("198.51.100.1"), 24)})});
    // wlan0 was announced first, but the list goes by interface index, 3 before 7, and so does not
    // depend on arrival order.
    EXPECT_EQ(tracker.path(), satisfied({"eth0", "wlan0"}));
    // A link is known by its index. A new name under index 3 renames the interface and leaves its
    // address in place.
    EXPECT_EQ(feed(tracker, {link(3, "lan", kUp)}), satisfied({"lan", "wlan0"}));
    // A change that leaves the name out keeps it.
    EXPECT_EQ(feed(tracker, {linkMessage(RTM_NEWLINK, 3, kUp).bytes()}), satisfied({"lan", "wlan0"}));
}

TEST(NetlinkPathTracker, ReportsTheEndsOfRequestsAndInterruptedDumps) {
    NetlinkPathTracker tracker;
    // The kernel sets NLM_F_DUMP_INTR when its tables changed during a dump, which means the
    // listing may be inconsistent and should be asked for again.
    auto interrupted = linkMessage(RTM_NEWLINK, 2, kUp, NLM_F_MULTI | NLM_F_DUMP_INTR);
    auto result = tracker.consume(datagram({interrupted.attr(IFLA_IFNAME, std::string("eth0")).bytes(),
                                            done(7), errorReply(8, -EBUSY), errorReply(9, 0)}));
    EXPECT_FALSE(result.malformed);
    EXPECT_TRUE(result.dumpInterrupted);
    using End = NetlinkPathTracker::RequestEnd;
    // The ends are listed in arrival order as sequence and error. An acknowledgement with error 0
    // is listed too, so the caller can match each request it sent.
    EXPECT_EQ(result.ended, (std::vector<End>{{7, 0}, {8, -EBUSY}, {9, 0}}));

    // Without its optional error field a dump's end still ends it.
    result = tracker.consume(Message(NLMSG_DONE, NLM_F_MULTI, 10).bytes());
    EXPECT_EQ(result.ended, (std::vector<End>{{10, 0}}));
    // The flag belongs to one consume() call; the interruption seen in the datagram before is not
    // carried over.
    EXPECT_FALSE(result.dumpInterrupted);
}

// Recorded from a Linux 6.x kernel in a network namespace: veth "vn0" (index 3) up with 10.77.0.1/24 and
// "default dev vn0". Real link messages carry dozens of nested attributes the tracker must walk past.
constexpr std::string_view kRecordedLink =
    "d40500001000020012000000b41c00000000010003000000431001000000000008000300766e300008000d00e80300000500"
    "1000060000000500110000000000050043000000000008000400dc050000080032004400000008003300ffff000008001b00"
    "0000000008001e000000000008003d000000000008001f000800000008002800ffff0000080029000000010008003a000000"
    "010008003f0000000100080040000000010008003b00f8ff070008003c00ffff000008004200000000000800200008000000"
    "0500210001000000080023000200000008002f00010000000800300001000000060044000000000006004500000000000500"
    "2700000000000a000100fa20dd12ce9a00000a000200ffffffffffff0000cc00170006000000000000000600000000000000"
    "0402000000000000040200000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000064000700060000000600000004020000"
    "0402000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000c002b00050002000000000010001200"
    "09000100766574680000000008000500020000000c0006006e6f71756575650030031a008c00020088000100000000000000"
    "0000000000000100000001000000010000000100000000000000010000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001027"
    "0000e80300000000000000000000000000000000000001000000a0020a00080001001000008014000500ffff0000ac540500"
    "3ca80000e8030000f40002000000000040000000dc05000001000000010000000100000001000000ffffffffa00f0000e803"
    "000000000000803a0900805101000300000058020000100000000000000001000000010000000100000060ea000000000000"
    "000000000000000000000000000000000000000001000000000000000000000010270000e803000001000000000000000000"
    "0000010000000000000000000000010000000000000000000000000000000000000080ee3600000000000000000001000000"
    "00000000000000000000000000000000000000000004000000000000ffff0000ffffffff0100000000000000000000000000"
    "00003401030026000000000000000600000000000000b0010000000000000000000000000000060000000000000000000000"
    "000000000000000000000000000000000000000006000000000000000600000000000000b001000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000600000000000000060000000000000000000000"
    "000000000000000000000000b001000000000000b00100000000000000000000000000000000000000000000000000000000"
    "000000000000000000003c000600070000000000000000000000000000000000000000000000060000000000000000000000"
    "0000000000000000000000000000000000000000140007000000000000000000000000000000000005000800000000002400"
    "0e00000000000000000000000000000000000000000000000000000000000000000004003e8004004180";
constexpr std::string_view kRecordedAddress =
    "4c0000001400020016000000b41c00000218800003000000080001000a4d0001080002000a4d000108000300766e30000800"
    "08008000000014000600ffffffffffffffffa8540500a8540500";
constexpr std::string_view kRecordedDefaultRoute =
    "2c000000180002001a000000b41c000002000000fe03fd010000000008000f00fe0000000800040003000000";

TEST(NetlinkPathTracker, ReadsRecordedKernelMessages) {
    NetlinkPathTracker tracker;
    Bytes addressMessage = fromHex(kRecordedAddress);
    Bytes routeMessage = fromHex(kRecordedDefaultRoute);
    // The three messages arrive as separate datagrams, so the state has to build up across calls.
    EXPECT_EQ(feed(tracker, {fromHex(kRecordedLink), addressMessage, routeMessage}), satisfied({"vn0"}));

    // The kernel reports a removal with the same body under the removal's type.
    auto asRemoval = [](Bytes message, std::uint16_t type) {
        // The message was taken by value, so the recorded bytes stay intact. The type alone
        // changes, and the attributes remain as the kernel wrote them.
        std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
        return message;
    };
    // The default route still holds the path once the address is gone; only the next removal
    // leaves nothing.
    EXPECT_EQ(feed(tracker, {asRemoval(addressMessage, RTM_DELADDR)}), satisfied({"vn0"}));
    EXPECT_EQ(feed(tracker, {asRemoval(routeMessage, RTM_DELROUTE)}), kUnsatisfied);
}

TEST(NetlinkPathTracker, SkipsWhatItCannotReadAndKeepsTheRest) {
    // Two messages that alone give eth0. The cases put damage before or after them to show that it
    // costs only the broken part.
    auto good = datagram({link(2, "eth0", kUp), address(2, ipv4("192.0.2.10"), 24)});
    struct Case {
        const char* name;
        Bytes datagram;
        NetworkPath path; // what the good messages around the damage give
    };
    Bytes lengthPastTheEnd = link(3, "eth1", kUp);
    // The low byte of nlmsg_len on a little-endian machine: 52 becomes 255, more than the datagram
    // holds. With no trustworthy length there is no next message to find.
    lengthPastTheEnd[0] = 0xff;
    Bytes lengthTooShort = link(3, "eth1", kUp);
    // Four is less than the 16-byte header, so a walk that stepped by this length would land
    // inside the header.
    lengthTooShort[0] = 4;
    Bytes attributePastTheEnd = link(2, "eth0", kDown);
    // Claims 240 bytes where only 20 remain after the body. The message says kDown, so acting on
    // its header before checking the attributes would take eth0 down.
    attributePastTheEnd[NLMSG_HDRLEN + sizeof(ifinfomsg)] = 0xf0; // rta_len of IFLA_IFNAME
    Bytes addressWithoutBytes = Message(RTM_NEWADDR).body(ifaddrmsg{AF_INET, 24, 0, 0, 2}).bytes();
    // Four bytes stand where an ifinfomsg needs sixteen, so the fields must not be read.
    Bytes bodyCutShort = Message(RTM_NEWLINK).body(std::uint32_t{0}).bytes();
    Bytes multipathCut = route({.multipath = {2}});
    // The offset skips the message header, the rtmsg, the RTA_TABLE attribute (8 bytes) and the
    // header of RTA_MULTIPATH. It holds only while RTA_TABLE is the one attribute that route()
    // writes before the nexthops.
    multipathCut[NLMSG_HDRLEN + sizeof(rtmsg) + RTA_SPACE(4) + sizeof(rtattr)] = 0xf0; // rtnh_len

    const Case cases[] = {
        {"frame length past the end", datagram({good, lengthPastTheEnd}), satisfied({"eth0"})},
        {"frame length below a header", datagram({good, lengthTooShort}), satisfied({"eth0"})},
        {"a few stray bytes", datagram({good, Bytes{1, 2, 3}}), satisfied({"eth0"})},
        // The broken message is skipped whole: eth0 is not taken down.
        {"attribute past its message", datagram({good, attributePastTheEnd}), satisfied({"eth0"})},
        {"address without an address", datagram({addressWithoutBytes, good}), satisfied({"eth0"})},
        {"body cut short", datagram({bodyCutShort, good}), satisfied({"eth0"})},
        {"multipath nexthop past its attribute", datagram({link(2, "eth0", kUp), multipathCut}),
         kUnsatisfied},
    };
    // Each case gets its own tracker, so no state passes from one to the next.
    for (const auto& c : cases) {
        NetlinkPathTracker tracker;
        auto result = tracker.consume(c.datagram);
        // Damage has to be reported and the readable messages applied; neither excuses the other.
        EXPECT_TRUE(result.malformed) << c.name;
        EXPECT_EQ(tracker.path(), c.path) << c.name;
    }
}

TEST(NetlinkPathTracker, SurvivesEveryTruncationAndByteFlipOfARealDatagram) {
    auto whole =
        datagram({fromHex(kRecordedLink), fromHex(kRecordedAddress), fromHex(kRecordedDefaultRoute),
                  route({.family = AF_INET6, .multipath = {3, 4}}), done(3), errorReply(4, -ENOENT)});
    // Cuts the datagram at each length from empty to whole, so that headers, attributes and nested
    // nexthops all end early somewhere. The resulting paths are not compared: the test is about
    // reading within bounds, where a memory sanitizer helps most.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        NetlinkPathTracker tracker;
        tracker.consume(std::span(whole.data(), size));
        (void)tracker.path();
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // Zero, the largest byte and the largest positive signed byte push length fields below
        // their minimum or far beyond the data, one position at a time.
        for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xff}, std::uint8_t{0x7f}}) {
            Bytes damaged = whole;
            damaged[i] = value;
            NetlinkPathTracker tracker;
            tracker.consume(damaged);
            (void)tracker.path();
        }
    }
}

// ---- the live monitor, in a fresh network namespace ----

// Changes the network of the calling thread's namespace over its own route socket.
class RouteControl {
public:
    // A netlink socket stays with the network namespace it was opened in, so construct this object
    // only after the process has entered the fresh one.
    RouteControl()
        : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteControl() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Sends a request and waits for the kernel's acknowledgement: 0 or a negative errno.
    int request(Message message) {
        Bytes bytes = message.bytes();
        nlmsghdr header{};
        std::memcpy(&header, bytes.data(), sizeof header);
        // NLM_F_ACK asks for a reply on success as well; without it a successful request would
        // leave recv() waiting. The header is copied out and back because the byte buffer is not
        // an nlmsghdr object.
        header.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
        header.nlmsg_seq = ++sequence_;
        std::memcpy(bytes.data(), &header, sizeof header);
        if (::send(fd_, bytes.data(), bytes.size(), 0) < 0)
            return -errno;
        std::uint8_t buffer[8192];
        for (;;) {
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                return errno == EINTR ? 0 : -errno;
            for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= static_cast<std::size_t>(n);) {
                nlmsghdr reply{};
                std::memcpy(&reply, buffer + offset, sizeof reply);
                // An acknowledgement is an NLMSG_ERROR message. Comparing the sequence number
                // keeps a reply to some other request from being taken for this one.
                if (reply.nlmsg_type == NLMSG_ERROR && reply.nlmsg_seq == sequence_) {
                    int error = 0;
                    // The error is the first field of nlmsgerr, directly after the header: 0 for
                    // success, otherwise a negative errno.
                    std::memcpy(&error, buffer + offset + NLMSG_HDRLEN, sizeof error);
                    return error;
                }
                offset += NLMSG_ALIGN(reply.nlmsg_len);
            }
        }
    }

    int setLink(const std::string& name, bool up) {
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = static_cast<int>(if_nametoindex(name.c_str()));
        info.ifi_flags = up ? IFF_UP : 0;
        // ifi_change is the mask of flags to touch, so the interface's other flags keep their
        // values.
        info.ifi_change = IFF_UP;
        Message m(RTM_NEWLINK);
        m.body(info);
        return request(std::move(m));
    }

    int address(const std::string& name, const char* text, int prefix, bool add) {
        ifaddrmsg info{};
        info.ifa_family = AF_INET;
        info.ifa_prefixlen = static_cast<unsigned char>(prefix);
        info.ifa_index = if_nametoindex(name.c_str());
        // NLM_F_EXCL turns adding an address that already exists into an error, so a repeated step
        // shows up in the report. A removal needs neither flag.
        Message m(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
        m.body(info).attr(IFA_LOCAL, ipv4(text)).attr(IFA_ADDRESS, ipv4(text));
        return request(std::move(m));
    }

    int defaultRoute(const std::string& name, bool add) {
        rtmsg info{};
        info.rtm_family = AF_INET;
        info.rtm_table = RT_TABLE_MAIN;
        info.rtm_protocol = RTPROT_BOOT;
        // The route has no gateway: destinations are taken to be directly reachable through the
        // device, which is what link scope says.
        info.rtm_scope = RT_SCOPE_LINK;
        info.rtm_type = RTN_UNICAST;
        Message m(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
        m.body(info).attr(RTA_OIF, static_cast<std::uint32_t>(if_nametoindex(name.c_str())));
        return request(std::move(m));
    }

    // A dummy interface where the kernel has them, otherwise a veth pair (whose peer is named `peer`).
    int createInterface(const std::string& name, const std::string& peer) {
        Message dummy(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
        // An ifinfomsg with index 0 lets the kernel choose the index.
        dummy.body(ifinfomsg{})
            .attr(IFLA_IFNAME, name)
            .begin(IFLA_LINKINFO)
            .attr(IFLA_INFO_KIND, std::string("dummy"))
            .end();
        // Any failure here leads to the veth attempt, so its error is the one the caller sees.
        if (request(std::move(dummy)) == 0)
            return 0;
        Message veth(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
        // The nesting is link info, holding the kind and the data; the data holds the peer. The
        // peer attribute starts with an ifinfomsg of its own before its name, and the three end()
        // calls close from the inside out.
        veth.body(ifinfomsg{})
            .attr(IFLA_IFNAME, name)
            .begin(IFLA_LINKINFO)
            .attr(IFLA_INFO_KIND, std::string("veth"))
            .begin(IFLA_INFO_DATA)
            .begin(VETH_INFO_PEER)
            .body(ifinfomsg{})
            .attr(IFLA_IFNAME, peer)
            .end()
            .end()
            .end();
        if (int error = request(std::move(veth)))
            return error;
        // A veth end has a carrier only while its peer is up.
        return setLink(peer, true);
    }

private:
    int fd_;
    std::uint32_t sequence_ = 0;
};

// "<descriptor> <namespace>": where the copy of this program that runs inside the namespace writes its
// report, and the network namespace it must not be in (the one it was started from).
constexpr const char* kReportVariable = "VELNOR_TEST_NAMESPACE_REPORT";

std::uint64_t networkNamespace() {
    // The inode number of this entry identifies a namespace, so two processes can compare theirs.
    // A failed stat gives 0, which the caller treats as unknown.
    struct stat status {};
    return ::stat("/proc/self/ns/net", &status) == 0 ? status.st_ino : 0;
}

void writeAll(int fd, std::string_view text) {
    // A pipe may take only part of the text, so the loop drops what was written and carries on. It
    // gives up quietly on an error, as there is nowhere else to report it. It calls nothing but
    // write, so the forked child may use it too.
    while (!text.empty()) {
        auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Between fork and exec only async-signal-safe calls: no allocation, no formatting.
bool writeFileInChild(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel wants an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// "skip: <step> <errno>", written without allocating.
void reportSkip(int fd, std::string_view step, int error) {
    char digits[16];
    std::size_t n = sizeof digits;
    // Fills the digits from the back: error 13 puts '3' in slot 15 and '1' in slot 14, and the
    // text is the last two characters. The do loop still writes one digit for error 0.
    do {
        digits[--n] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error > 0 && n > 0);
    writeAll(fd, "skip: ");
    writeAll(fd, step);
    writeAll(fd, " ");
    writeAll(fd, std::string_view(digits + n, sizeof digits - n));
}

// Runs `body` inside a fresh network namespace and returns what it reports ("" when all went well), or
// nullopt when this machine does not let us make a network namespace. The monitor's reader is a thread,
// and a thread must not start in the child of a fork of this threaded process (a lock another thread
// held at the fork stays held there; ThreadSanitizer stops such a child). So the forked child only
// enters the namespace and executes this test program again, filtered to the calling test; that fresh
// process, already in the namespace, runs `body` and writes the report to a pipe.
std::optional<std::string> inFreshNetworkNamespace(const std::function<std::string()>& body) {
    // The variable is set only in the copy started below, so this branch is the inner process and
    // the rest of the function is the outer one.
    if (const char* variable = std::getenv(kReportVariable)) {
        int fd = -1;
        unsigned long long started = 0;
        std::string report;
        // The body changes the interfaces of the namespace it runs in: never the machine's own.
        if (std::sscanf(variable, "%d %llu", &fd, &started) != 2 || started == 0 ||
            networkNamespace() == started) {
            ADD_FAILURE() << "not in a fresh network namespace";
            return "";
        }
        // An exception has to become text here, because the parent learns of failures through the
        // pipe.
        try {
            report = body();
        } catch (const std::exception& e) {
            report = std::string("exception: ") + e.what();
        }
        // The "done: " prefix tells the parent that the body ran to its end, even when the report
        // is empty. The inner test itself gets "" back and passes, leaving the verdict to the
        // parent.
        writeAll(fd, "done: " + report);
        ::close(fd);
        return "";
    }

    int fds[2];
    // Close-on-exec keeps both ends out of any other program started meanwhile; the child lifts it
    // from the write end alone.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "pipe: " + std::string(std::strerror(errno));
    // Everything the child needs is made before the fork.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Suite and test name of the caller select exactly this test in the new process, so it reaches
    // the same call with the same body.
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> environment{std::string(kReportVariable) + "=" + std::to_string(fds[1]) + " " +
                                         std::to_string(networkNamespace())};
    // A variable of the same name that was inherited is left out, so the new process finds just
    // one value.
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with(std::string(kReportVariable) + "="))
            environment.emplace_back(*entry);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    // Taken only after the list is complete: adding another entry could move the strings and leave
    // these pointers dangling.
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // In a new user namespace we are root only once our own ids are mapped; unmapped, the exec would drop
    // the privileges the namespace gave.
    const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1\n";
    // One id is mapped: root inside to our own id outside, as in "0 1000 1". The ids are read
    // before the fork because in an unmapped user namespace getuid() and getgid() no longer return
    // them.
    const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1\n";
    const std::string deny = "deny\n";

    pid_t pid = ::fork();
    if (pid < 0)
        return "fork: " + std::string(std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(120); // kept across the exec: a hang ends as a failure, never as a stuck test run
        // Without the privilege for a network namespace, a user namespace may grant it; the child is
        // single-threaded, as a new user namespace requires (except under ThreadSanitizer when this
        // process had one thread: its runtime starts a thread of its own in the child, and an unprivileged
        // run skips).
        if (::unshare(CLONE_NEWNET) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
                // The child exits with 0 on a skip; the text in the pipe is what tells it apart
                // from success.
                reportSkip(fds[1], "unshare", errno);
                ::_exit(0);
            }
            // An unprivileged process may write gid_map only after setgroups has been denied, so
            // the order of these two writes matters.
            writeFileInChild("/proc/self/setgroups", deny);
            writeFileInChild("/proc/self/gid_map", gidMap);
            if (!writeFileInChild("/proc/self/uid_map", uidMap)) {
                reportSkip(fds[1], "uid_map", errno);
                ::_exit(0);
            }
        }
        // Clearing close-on-exec lets the write end survive under the number given in the
        // environment. execve returns only when it fails, and the lines after it report that.
        if (::fcntl(fds[1], F_SETFD, 0) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        writeAll(fds[1], "exec failed");
        ::_exit(1);
    }
    ::close(fds[1]);
    // The parent's copy of the write end had to be closed first, or the read below would never see
    // the end of the file.
    std::string report;
    char buffer[512];
    for (;;) {
        // Reads to the end before waiting for the child. In the opposite order a report larger
        // than the pipe's buffer would block the child's write, and both sides would wait forever.
        auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The alarm set in the child ends up here too, as SIGALRM.
    if (!WIFEXITED(status))
        return "the child ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    if (report.starts_with("skip: ")) {
        std::cerr << "no network namespace: " << report.substr(6) << "\n";
        return std::nullopt;
    }
    // A failed expectation inside the copy or a failed exec gives a nonzero exit code, and what
    // was read so far goes along with it.
    if (WEXITSTATUS(status) != 0)
        return "the child exited with " + std::to_string(WEXITSTATUS(status)) + ": " + report;
    // Both prefixes are six characters long. An empty rest means success.
    if (report.starts_with("done: "))
        return report.substr(6);
    // An exit code of 0 without a report means the body never finished, so it counts as a failure.
    return "the child reported nothing";
}

std::string describe(const NetworkPath& path) {
    std::string text(toString(path.status));
    for (const auto& name : path.availableInterfaces)
        text += " " + name;
    return text;
}

TEST(NetlinkPathMonitor, FollowsAFreshNetworkNamespace) {
    auto outcome = inFreshNetworkNamespace([]() -> std::string {
        CaptureLogSink log;
        // Collects the log of the whole run, so that a complaint about malformed messages can be
        // looked for at the end.
        ScopedDefaultLogSink logScope(log);
        RouteControl control;
        // In a new network namespace even the loopback starts out down.
        if (int error = control.setLink("lo", true))
            return "lo up: " + std::string(std::strerror(-error));

        ManualScheduler scheduler;
        // Declared before the monitor, and therefore destroyed after it, because the callback
        // writes into this list.
        std::vector<NetworkPath> seen;
        NetlinkPathMonitor monitor;
        monitor.start(scheduler, [&seen](const NetworkPath& path) { seen.push_back(path); });

        std::string failures;
        auto expect = [&](const char* step, const NetworkPath& expected) {
            // Waits until the latest update is the expected one, so intermediate paths are
            // allowed. A step that never gets there adds a line to the report after 30 seconds,
            // and the later steps still run.
            bool arrived = scheduler.runUntil([&] { return !seen.empty() && seen.back() == expected; }, 30s);
            if (!arrived)
                failures += std::string(step) + ": expected " + describe(expected) + ", last update " +
                            (seen.empty() ? std::string("none") : describe(seen.back())) + "\n";
        };
        auto check = [&](const char* step, int error) {
            if (error)
                failures += std::string(step) + ": " + std::strerror(-error) + "\n";
        };
        const NetworkPath up = satisfied({"vn0"});

        // An update has to arrive even though nothing can be reached yet.
        expect("loopback only", kUnsatisfied);
        check("create", control.createInterface("vn0", "vn1"));
        // The address is added while the link is still down, so the path appears only with the
        // next step.
        check("address", control.address("vn0", "10.77.0.1", 24, true));
        check("up", control.setLink("vn0", true));
        expect("up with an address", up);
        check("down", control.setLink("vn0", false));
        expect("down", kUnsatisfied);
        check("up again", control.setLink("vn0", true));
        expect("up again", up);
        // The link stays up and may keep an IPv6 link-local address, which is not enough for a
        // path.
        check("remove address", control.address("vn0", "10.77.0.1", 24, false));
        expect("address removed", kUnsatisfied);
        // The interface has no IPv4 address at this point, so the route alone has to bring the
        // path back.
        check("add default route", control.defaultRoute("vn0", true));
        expect("default route", up);
        check("remove default route", control.defaultRoute("vn0", false));
        expect("default route removed", kUnsatisfied);

        // Several kernel messages can lead to the same path; the monitor should report only actual
        // changes.
        for (std::size_t i = 1; i < seen.size(); ++i)
            if (seen[i] == seen[i - 1])
                failures += "the same path was reported twice in a row: " + describe(seen[i]) + "\n";
        if (log.contains("malformed"))
            failures += "the kernel's messages were taken for malformed ones\n";

        monitor.cancel();
        // Counted after cancel() and before the scheduler runs again, so an update that was
        // already queued would show up as an extra entry.
        std::size_t count = seen.size();
        scheduler.runUntilIdle();
        if (seen.size() != count)
            failures += "updates arrived after cancel\n";
        return failures;
    });
    if (!outcome)
        GTEST_SKIP() << "network namespaces are not permitted here";
    // The text lists the failed steps, so comparing it with "" prints them all at once.
    EXPECT_EQ(*outcome, "");
}

TEST(NetlinkPathMonitor, CancelBeforeStartAndTwiceIsHarmless) {
    ManualScheduler scheduler;
    int updates = 0;
    {
        NetlinkPathMonitor monitor;
        // Cancelling an idle monitor must neither fail nor keep the start() that follows from
        // working.
        monitor.cancel();
        monitor.start(scheduler, [&updates](const NetworkPath&) { ++updates; });
        monitor.cancel();
    }
    {
        // Started in this process's own namespace, and destroyed while its reader may still be dumping.
        NetlinkPathMonitor monitor;
        monitor.start(scheduler, [&updates](const NetworkPath&) { ++updates; });
    }
    // Runs whatever the two monitors left queued. The scheduler outlives both, so a callback that
    // ignored cancellation or destruction would raise the count here.
    scheduler.runUntilIdle();
    EXPECT_EQ(updates, 0);
}

} // namespace
} // namespace velnor
