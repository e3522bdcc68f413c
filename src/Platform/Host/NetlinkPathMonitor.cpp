/*
 * Follows the kernel's links, addresses and default routes over a netlink socket and reports which
 * interfaces can lead out. start() opens the socket and a reader thread; run() has the links,
 * addresses and routes dumped in turn, then waits for changes. receiveAll() feeds the kernel's
 * datagrams to NetlinkPathTracker, and once no dump is running deliverIfChanged() posts its path()
 * to the executor if it differs from the last. Lost or inconsistent data sets `resyncWanted`,
 * which empties the tracker and dumps again. Tracker and dump state belong to the reader thread;
 * cancel() reaches it through the stop event and queued updates through Delivery.
 */
#include "Platform/Host/NetlinkPathMonitor.hpp"

#include "Support/Executor.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velnor {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Copies a structure out of the buffer: netlink data from a byte buffer need not be aligned.
template <class T> bool read(Bytes bytes, std::size_t offset, T& out) {
    // The offset is tested first so that the subtraction cannot wrap. With 10 bytes, offset 8 and
    // a 4-byte T, 2 are left and the read is refused; `out` then keeps its value.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

std::uint32_t readU32(Bytes value) {
    // A value shorter than four bytes gives 0, as read() then leaves `out` alone.
    std::uint32_t out = 0;
    read(value, 0, out);
    return out;
}

// Calls fn(type, value) for each attribute. False when an attribute runs past the end.
template <class Fn> bool forEachAttribute(Bytes bytes, Fn&& fn) {
    std::size_t offset = 0;
    // The subtraction cannot wrap because the offset is clamped to the size below. A tail shorter
    // than an attribute header ends the walk without being an error.
    while (bytes.size() - offset >= sizeof(rtattr)) {
        rtattr attribute{};
        read(bytes, offset, attribute);
        // A length below the header's own size would wrap the value's size in the next step and
        // could keep the walk from advancing.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bytes.size() - offset)
            return false;
        auto value = bytes.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        // The mask removes the nested and byte-order flag bits, which share the field with the
        // type. A false from `fn` ends the walk and makes the whole message malformed.
        if (!fn(static_cast<std::uint16_t>(attribute.rta_type & NLA_TYPE_MASK), value))
            return false;
        // Attributes start on 4-byte boundaries: the name "lo" with its terminator has length 7,
        // so the next one begins 8 further on. The last attribute may lack its padding, hence the
        // clamp.
        offset = std::min<std::size_t>(offset + RTA_ALIGN(attribute.rta_len), bytes.size());
    }
    return true;
}

// The attributes that follow a fixed header of type T in a message payload.
template <class T> Bytes attributesAfter(Bytes payload) {
    // The clamp turns a payload that ends with its fixed header into an empty span instead of
    // reaching past it.
    std::size_t start = std::min<std::size_t>(NLMSG_ALIGN(sizeof(T)), payload.size());
    return payload.subspan(start);
}

std::optional<std::string> interfaceName(Bytes value) {
    // Stops at the first NUL or at the end of the value, so a missing terminator does no harm.
    auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
    std::string name(value.begin(), end);
    // IFNAMSIZ counts the terminator, so 15 characters is the longest name accepted. None lets
    // applyLink() keep the name it has or make one up.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return std::nullopt;
    return name;
}

} // namespace

// ---- NetlinkPathTracker ----

NetlinkPathTracker::Result NetlinkPathTracker::consume(Bytes datagram) {
    Result result;
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        nlmsghdr header{};
        if (!read(datagram, offset, header) || header.nlmsg_len < NLMSG_HDRLEN ||
            header.nlmsg_len > datagram.size() - offset) {
            // With an unusable length there is no telling where the next message starts, so the
            // rest of the datagram is dropped.
            result.malformed = true;
            break;
        }
        auto payload = datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        // Advanced before the message is handled, so one with a bad payload is only marked and the
        // next is still read. A length of 45 moves on by 48.
        offset = std::min<std::size_t>(offset + NLMSG_ALIGN(header.nlmsg_len), datagram.size());

        // The kernel sets this flag when its tables changed during a dump, so the parts received
        // may not fit together.
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            result.dumpInterrupted = true;

        bool ok = true;
        switch (header.nlmsg_type) {
        case NLMSG_NOOP:
            break;
        case NLMSG_DONE: {
            int error = 0;
            read(payload, 0, error); // the error field is optional in a dump's end
            result.ended.push_back({header.nlmsg_seq, error});
            break;
        }
        // A refused request ends with this message instead of NLMSG_DONE, so it too must be listed
        // as ended or the dump sequence would wait for it. Error 0 is a plain acknowledgement.
        case NLMSG_ERROR: {
            int error = 0;
            ok = read(payload, 0, error);
            if (ok)
                result.ended.push_back({header.nlmsg_seq, error});
            break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK:
            ok = applyLink(header.nlmsg_type, payload);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            ok = applyAddress(header.nlmsg_type, payload);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            ok = applyRoute(header.nlmsg_type, header.nlmsg_flags, payload);
            break;
        default: // neighbours, rules and the like say nothing about the path
            break;
        }
        if (!ok)
            result.malformed = true;
    }
    return result;
}

// Until new dumps have filled it again, the tracker's path() reads as no network, so the monitor
// must not deliver in between.
void NetlinkPathTracker::reset() {
    links_.clear();
    addresses_.clear();
    routes_.clear();
}

bool NetlinkPathTracker::applyLink(std::uint16_t type, Bytes payload) {
    ifinfomsg info{};
    // False means malformed, here and in the other apply functions; a well-formed message of no
    // interest returns true.
    if (!read(payload, 0, info) || info.ifi_index <= 0)
        return false;
    // Bridge-port messages carry AF_BRIDGE; their RTM_DELLINK removes a port, not the link.
    if (info.ifi_family != AF_UNSPEC)
        return true;
    std::optional<std::string> name;
    bool wellFormed =
        forEachAttribute(attributesAfter<ifinfomsg>(payload), [&](std::uint16_t attr, Bytes value) {
            if (attr == IFLA_IFNAME)
                name = interfaceName(value);
            return true;
        });
    // Nothing has been changed up to here, so a malformed message leaves the known state as it
    // was.
    if (!wellFormed)
        return false;

    int index = info.ifi_index;
    if (type == RTM_DELLINK) {
        links_.erase(index);
        // Addresses and routes of a removed link go with it, including routes that have just one
        // of several hops there, so that a later link reusing the index does not inherit them.
        std::erase_if(addresses_, [index](const auto& entry) { return entry.first.index == index; });
        std::erase_if(routes_, [index](const Route& route) {
            return std::ranges::any_of(route.nexthops,
                                       [index](const Nexthop& hop) { return hop.index == index; });
        });
        return true;
    }
    Link& link = links_[index];
    bool wasUp = link.flags & IFF_UP;
    link.flags = info.ifi_flags;
    // A message without a name keeps the known one. A link never named gets one from its index,
    // such as "if7", so path() has something to report.
    if (name)
        link.name = *name;
    else if (link.name.empty())
        link.name = "if" + std::to_string(index);
    // Taking a link down drops its IPv4 routes without a word on the socket.
    if (wasUp && !(link.flags & IFF_UP))
        dropRoutesOnlyVia(index);
    return true;
}

void NetlinkPathTracker::dropRoutesOnlyVia(int index) {
    std::erase_if(routes_, [index](const Route& route) {
        // all_of() holds for an empty list, so without the first test routes through a nexthop
        // object would be dropped whenever some link goes down. A route via links 2 and 3 survives
        // the loss of 2, and path() then skips that hop.
        return !route.nexthops.empty() && std::ranges::all_of(route.nexthops, [index](const Nexthop& hop) {
            return hop.index == index;
        });
    });
}

bool NetlinkPathTracker::applyAddress(std::uint16_t type, Bytes payload) {
    ifaddrmsg info{};
    if (!read(payload, 0, info) || info.ifa_index == 0)
        return false;
    if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6)
        return true;
    std::optional<std::vector<std::uint8_t>> local, address;
    // The header has room for only eight flag bits; IFA_FLAGS, when present, carries the full set
    // and replaces them.
    std::uint32_t flags = info.ifa_flags;
    bool wellFormed =
        forEachAttribute(attributesAfter<ifaddrmsg>(payload), [&](std::uint16_t attr, Bytes value) {
            if (attr == IFA_LOCAL)
                local.emplace(value.begin(), value.end());
            else if (attr == IFA_ADDRESS)
                address.emplace(value.begin(), value.end());
            else if (attr == IFA_FLAGS && value.size() >= sizeof(std::uint32_t))
                flags = readU32(value);
            return true;
        });
    // For point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours when present.
    auto& bytes = local ? local : address;
    // An IPv6 address takes 16 bytes, so more than that is malformed.
    if (!wellFormed || !bytes || bytes->empty() || bytes->size() > 16)
        return false;

    // Flags and scope stay out of the key. A delete therefore finds its entry whatever they are
    // now, and a repeated RTM_NEWADDR updates the state in place, as when a tentative address
    // settles.
    Address key{static_cast<int>(info.ifa_index), info.ifa_family, info.ifa_prefixlen, std::move(*bytes)};
    if (type == RTM_DELADDR)
        addresses_.erase(key);
    else
        addresses_[std::move(key)] = AddressState{flags, info.ifa_scope};
    return true;
}

bool NetlinkPathTracker::applyRoute(std::uint16_t type, std::uint16_t messageFlags, Bytes payload) {
    rtmsg info{};
    if (!read(payload, 0, info))
        return false;
    Route route;
    route.family = info.rtm_family;
    // The header's table field holds eight bits; RTA_TABLE below overrides it with the full
    // number.
    route.table = info.rtm_table;
    route.tos = info.rtm_tos;
    int outputIndex = 0;
    std::vector<std::uint8_t> gateway;
    bool wellFormed = forEachAttribute(attributesAfter<rtmsg>(payload), [&](std::uint16_t attr, Bytes value) {
        switch (attr) {
        case RTA_TABLE:
            route.table = readU32(value);
            break;
        case RTA_PRIORITY:
            route.priority = readU32(value);
            break;
        case RTA_OIF:
            outputIndex = static_cast<int>(readU32(value));
            break;
        case RTA_GATEWAY:
            gateway.assign(value.begin(), value.end());
            break;
        case RTA_NH_ID:
            route.nexthopId = readU32(value);
            break;
        case RTA_MULTIPATH: {
            std::size_t offset = 0;
            // Each hop is an 8-byte header followed by its own attributes. A hop with an IPv4
            // gateway has 8 + 8 = 16 bytes, so the next starts 16 further on.
            while (value.size() - offset >= sizeof(rtnexthop)) {
                rtnexthop hop{};
                read(value, offset, hop);
                // As with attributes, a length below the header's or beyond the rest would lead
                // the walk astray, so the whole route is refused.
                if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > value.size() - offset)
                    return false;
                Nexthop nexthop{hop.rtnh_ifindex, {}};
                auto hopAttributes = value.subspan(offset + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0));
                bool ok = forEachAttribute(hopAttributes, [&](std::uint16_t hopAttr, Bytes hopValue) {
                    if (hopAttr == RTA_GATEWAY)
                        nexthop.gateway.assign(hopValue.begin(), hopValue.end());
                    return true;
                });
                if (!ok)
                    return false;
                route.nexthops.push_back(std::move(nexthop));
                offset = std::min<std::size_t>(offset + RTNH_ALIGN(hop.rtnh_len), value.size());
            }
            break;
        }
        default:
            break;
        }
        return true;
    });
    if (!wellFormed)
        return false;

    // Only default unicast routes matter; cached clones and the local table never give a way out.
    bool isDefault = (info.rtm_family == AF_INET || info.rtm_family == AF_INET6) && info.rtm_dst_len == 0 &&
                     info.rtm_type == RTN_UNICAST && !(info.rtm_flags & RTM_F_CLONED) &&
                     route.table != RT_TABLE_LOCAL;
    if (!isDefault)
        return true;
    // A single-hop route becomes a list of one, so later code handles one form only. A route with
    // a nexthop object and no output interface keeps an empty list, which path() treats specially.
    if (route.nexthops.empty() && outputIndex > 0)
        route.nexthops.push_back({outputIndex, std::move(gateway)});

    if (type == RTM_DELROUTE) {
        // The entry is found by its value, so a delete must pass through the same steps above as
        // the message that added the route.
        routes_.erase(route);
        return true;
    }
    // A replacement is announced without a delete for the old route. Family, table, priority and
    // type of service identify the one replaced; its hops may differ.
    if (messageFlags & NLM_F_REPLACE)
        std::erase_if(routes_, [&route](const Route& other) {
            return other.family == route.family && other.table == route.table &&
                   other.priority == route.priority && other.tos == route.tos;
        });
    routes_.insert(std::move(route));
    return true;
}

bool NetlinkPathTracker::usable(int index) const {
    auto it = links_.find(index);
    if (it == links_.end())
        return false;
    auto flags = it->second.flags;
    // IFF_UP is the administrative switch and IFF_RUNNING says that the link is operational, so an
    // enabled port with no cable does not count. Loopback never leads out.
    return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

NetworkPath NetlinkPathTracker::path() const {
    // The set drops duplicates and fixes the order by index, so the same state gives an equal path
    // and deliverIfChanged() stays quiet.
    std::set<int> available;
    for (const auto& [address, state] : addresses_) {
        // A tentative address is still being checked for duplicates and a failed one lost that
        // check; neither can be used.
        bool settled = !(state.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
        // Larger scope values reach less far: global is 0 and passes, while link (253) and host
        // (254) do not, so an fe80:: address alone is no way out. A wider address is enough even
        // without a default route.
        if (settled && state.scope < RT_SCOPE_LINK && usable(address.index))
            available.insert(address.index);
    }
    for (const Route& route : routes_) {
        if (route.nexthops.empty()) {
            // A nexthop object: the route leads out through whichever link is usable.
            for (const auto& [index, link] : links_)
                if (usable(index))
                    available.insert(index);
        }
        for (const Nexthop& hop : route.nexthops)
            if (usable(hop.index))
                available.insert(hop.index);
    }
    NetworkPath path;
    path.status = available.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
    for (int index : available)
        path.availableInterfaces.push_back(links_.at(index).name);
    return path;
}

// ---- NetlinkPathMonitor ----

namespace {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // The previous descriptor moves into the temporary on the right, which closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Shared with the work posted to the queue, so updates still queued after cancel() find out.
struct Delivery {
    // Written by the thread that calls cancel() and read on the queue, hence atomic.
    std::atomic<bool> cancelled{false};
    PathMonitor::UpdateHandler handler;
};

} // namespace

struct NetlinkPathMonitor::Impl {
    SystemLog logger{"com.velnor.app", "NetlinkPathMonitor"};
    std::mutex mutex; // start() and cancel()
    bool started = false;
    bool cancelled = false;
    Executor* queue = nullptr;
    std::shared_ptr<Delivery> delivery;
    FileDescriptor socket;
    // An eventfd that cancel() writes to; run() polls it beside the socket, as a thread blocked in
    // poll() would not notice a plain flag.
    FileDescriptor stop;
    std::thread reader;

    // Reader thread only.
    NetlinkPathTracker tracker;
    // Number of the latest request. onRequestEnd() uses it to tell that request's end from the end
    // of an earlier one.
    std::uint32_t sequence = 0;
    std::optional<std::uint16_t> dumping; // the request whose dump is running
    // The tracker may have missed something. It stays set while a dump runs and is cleared when
    // the sequence starts over from the links.
    bool resyncWanted = false;
    // The last path posted. It is empty at first, so the first complete state is reported even
    // when there is no network.
    std::optional<NetworkPath> delivered;

    bool openSocket();
    void run();
    bool receiveAll(std::vector<std::uint8_t>& buffer);
    bool requestDump(std::uint16_t type);
    bool onRequestEnd(const NetlinkPathTracker::RequestEnd& end);
    void deliverIfChanged();
};

bool NetlinkPathMonitor::Impl::openSocket() {
    socket = FileDescriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket) {
        logger.error("cannot open the route socket: %{public}s", std::strerror(errno));
        return false;
    }
    // A burst of changes (a VPN bringing up many routes) should not overflow the socket; the forced
    // size needs privileges, the plain one is the fallback.
    int size = 1 << 20;
    // A failure of the fallback is ignored: a smaller buffer only makes an overflow likelier, and
    // receiveAll() recovers from that.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // The subscription is in place before run() asks for the first dump, so a change made during
    // the dump arrives as a message and is not missed.
    address.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        logger.error("cannot subscribe to route changes: %{public}s", std::strerror(errno));
        return false;
    }
    stop = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) {
        logger.error("cannot create the stop event: %{public}s", std::strerror(errno));
        return false;
    }
    return true;
}

bool NetlinkPathMonitor::Impl::requestDump(std::uint16_t type) {
    // Each dump takes its own header; all three begin with the family, left AF_UNSPEC for all.
    std::size_t bodySize = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                           : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                 : sizeof(rtmsg);
    // The body has room for the largest of the three headers, but only the part in use is sent:
    // NLMSG_LENGTH gives 32 bytes for links, 24 for addresses and 28 for routes. Zeroing it leaves
    // the family unspecified.
    struct {
        nlmsghdr header;
        std::uint8_t body[std::max({sizeof(ifinfomsg), sizeof(ifaddrmsg), sizeof(rtmsg)})];
    } request{};
    request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(bodySize));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        auto sent = ::sendto(socket.get(), &request, request.header.nlmsg_len, 0,
                             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0)
            break;
        if (errno == EINTR)
            continue;
        logger.error("cannot ask for the network state: %{public}s", std::strerror(errno));
        return false;
    }
    // Set only once the request is out; from then on run() holds deliveries back until the end
    // arrives.
    dumping = type;
    return true;
}

// Moves the initial (or repeated) dump on: links, then addresses, then routes.
bool NetlinkPathMonitor::Impl::onRequestEnd(const NetlinkPathTracker::RequestEnd& end) {
    // Ends that belong to no current request, such as a late one from an earlier dump, must not
    // move the sequence on.
    if (!dumping || end.sequence != sequence)
        return true;
    // Netlink reports errors as negative errno values, hence the minus sign. The sequence
    // continues, so one failed dump does not withhold what the others tell.
    if (end.error != 0)
        logger.error("the network state dump %d failed: %{public}s", static_cast<int>(*dumping),
                     std::strerror(-end.error));
    std::uint16_t finished = *dumping;
    dumping.reset();
    // Checked before the next step, because further dumps on top of incomplete data would be
    // wasted. When it is not set, the end of the routes leaves `dumping` empty, and that allows
    // run() to deliver.
    if (resyncWanted) {
        resyncWanted = false;
        tracker.reset();
        return requestDump(RTM_GETLINK);
    }
    if (finished == RTM_GETLINK)
        return requestDump(RTM_GETADDR);
    if (finished == RTM_GETADDR)
        return requestDump(RTM_GETROUTE);
    return true;
}

// Reads every datagram waiting on the socket. False on an error the reader cannot go on from.
bool NetlinkPathMonitor::Impl::receiveAll(std::vector<std::uint8_t>& buffer) {
    // What to do after a failed read: nullopt to read on, otherwise receiveAll's answer.
    auto onError = [this]() -> std::optional<bool> {
        if (errno == EINTR)
            return std::nullopt;
        // The socket is drained, which is the normal way out of the loop.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (errno == ENOBUFS) {
            // Changes were lost: only a fresh dump tells the state again.
            logger.info("route socket overflowed; reading the network state again");
            resyncWanted = true;
            // Reading goes on: the socket still works after an overflow, and what is queued has to
            // be taken off it in any case.
            return std::nullopt;
        }
        logger.error("cannot read route changes: %{public}s", std::strerror(errno));
        return false;
    };
    for (;;) {
        // Peek at the size first so a large dump datagram is never cut short.
        auto size = ::recv(socket.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (auto answer = onError())
                return *answer;
            continue;
        }
        // The buffer only grows and is kept between calls, so a large dump costs the allocation
        // once.
        if (static_cast<std::size_t>(size) > buffer.size())
            buffer.resize(static_cast<std::size_t>(size));
        sockaddr_nl sender{};
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        auto received = ::recvmsg(socket.get(), &message, MSG_DONTWAIT);
        if (received < 0) {
            if (auto answer = onError())
                return *answer;
            continue;
        }
        // Only the kernel speaks for the network; anything else on the socket is ignored.
        if (sender.nl_pid != 0)
            continue;
        // The end of this datagram is lost, and with it changes of unknown content, so it is
        // dropped whole and a new dump is asked for.
        if (message.msg_flags & MSG_TRUNC) {
            resyncWanted = true;
            continue;
        }
        auto result = tracker.consume(Bytes(buffer.data(), static_cast<std::size_t>(received)));
        // Not a reason to dump again: the same dump would bring the same message back.
        if (result.malformed)
            logger.error("ignored a malformed route message");
        // Set before the ends are handled, so an interruption flagged in the same datagram as the
        // dump's end already makes onRequestEnd() start over.
        if (result.dumpInterrupted)
            resyncWanted = true;
        for (const auto& end : result.ended)
            if (!onRequestEnd(end))
                return false;
    }
}

void NetlinkPathMonitor::Impl::deliverIfChanged() {
    NetworkPath path = tracker.path();
    if (delivered && *delivered == path)
        return;
    delivered = path;
    // The task owns its copy of the path and a share of Delivery, so it touches nothing of the
    // monitor, which may be gone when it runs. The flag is read when the task runs, not when it is
    // posted.
    queue->post([delivery = delivery, path = std::move(path)] {
        if (!delivery->cancelled && delivery->handler)
            delivery->handler(path);
    });
}

void NetlinkPathMonitor::Impl::run() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Returning here or on a later error ends the thread and with it the updates; cancel() still
    // joins it as usual.
    if (!requestDump(RTM_GETLINK))
        return;
    for (;;) {
        pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            logger.error("cannot wait for route changes: %{public}s", std::strerror(errno));
            return;
        }
        // Looked at before the socket, so steady traffic cannot delay a stop. The event is not
        // read back and stays signalled.
        if (fds[1].revents)
            return;
        if (!receiveAll(buffer))
            return;
        if (dumping)
            continue; // the state is whole only once the dump has ended
        // Reached only with no dump running, as after an overflow in quiet times; during a dump
        // onRequestEnd() handles the request. Delivery waits for the new dump.
        if (resyncWanted) {
            resyncWanted = false;
            tracker.reset();
            if (!requestDump(RTM_GETLINK))
                return;
            continue;
        }
        deliverIfChanged();
    }
}

NetlinkPathMonitor::NetlinkPathMonitor()
    : impl_(std::make_unique<Impl>()) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    // Joins the reader, which uses Impl through a plain pointer, before `impl_` is destroyed.
    cancel();
}

void NetlinkPathMonitor::start(Executor& queue, UpdateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // A monitor starts once: a second start() or one after cancel() does nothing, and the first
    // handler stays in place.
    if (impl_->started || impl_->cancelled)
        return;
    impl_->started = true;
    // Kept as a pointer, so the executor must live at least until cancel() has joined the reader.
    impl_->queue = &queue;
    impl_->delivery = std::make_shared<Delivery>();
    impl_->delivery->handler = std::move(handler);
    // On failure no thread runs and the handler is never called; the log is the only sign.
    // `started` stays set, so there is no second try.
    if (!impl_->openSocket())
        return;
    impl_->reader = std::thread([impl = impl_.get()] { impl->run(); });
}

void NetlinkPathMonitor::cancel() {
    std::thread reader;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled)
            return;
        impl_->cancelled = true;
        // Set before the reader is woken, so updates already queued are dropped when their turn
        // comes. A handler call that has begun is not waited for.
        if (impl_->delivery)
            impl_->delivery->cancelled = true;
        if (impl_->stop) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(impl_->stop.get(), &one, sizeof one);
        }
        // Moved out under the lock and joined after it, so the mutex is not held while the reader
        // finishes.
        reader = std::move(impl_->reader);
    }
    // Never the reader itself: updates reach handlers through the queue, not on the reader thread.
    if (reader.joinable())
        reader.join();
}

} // namespace velnor
