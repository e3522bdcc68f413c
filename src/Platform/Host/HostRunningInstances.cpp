/*
 * Keeps one primary process per application identifier and lets others ask it to come forward. The
 * primary holds an flock on a lock file that also records its pid, and a listener thread serves a
 * Unix socket beside it. A client sends one line over that socket; the listener checks the user,
 * hands the request to the registered callback through its executor and answers. The lock alone
 * decides who is primary, so it is taken before the socket is touched and released after the
 * socket is removed. State holds all of this, and its mutex covers the callback, the executor and
 * the pending flag.
 */
#include "Platform/Host/HostRunningInstances.hpp"

#include "Platform/Host/XdgSystemFolders.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/SystemLog.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velnor {

namespace {

constexpr std::string_view kActivateRequest = "activate\n";
constexpr std::string_view kActivateAnswer = "ok";
// A client that connects and then says nothing must not hold up the next one for long.
constexpr auto kServeTimeout = std::chrono::seconds(1);
// Keeps "/proc/self/fd/N/<id>.sock" within a socket address.
constexpr std::size_t kMaxIdentifierLength = 80;

SystemLog singleInstanceLog() {
    return SystemLog("com.velnor.app", "SingleInstance");
}

// Sole owner of a file descriptor, closed on destruction or replacement. A moved-from object holds
// -1, so a descriptor is not closed twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : fd_(fd) {}
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

void validateIdentifier(std::string_view id) {
    // The identifier becomes part of file names. Allowing no slash and no leading dot keeps the
    // lock and socket inside the runtime folder and rules out names such as "..".
    bool ok = !id.empty() && id.size() <= kMaxIdentifierLength && id.front() != '.';
    for (char c : id)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_');
    if (!ok)
        throw Error("Недопустимый идентификатор приложения «" + std::string(id) + "»",
                    VelnorErrorCode::invalidBundleIdentifier, nullptr, "SingleInstanceError");
}

std::filesystem::path lockPath(const std::filesystem::path& folder, std::string_view id) {
    return folder / (std::string(id) + ".lock");
}

std::string socketName(std::string_view id) {
    return std::string(id) + ".sock";
}

// A socket address for folder/name. Paths too long for sun_path go through the folder's descriptor
// (/proc/self/fd/N/name), which stays open as long as the address is used.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
    Fd folderFd;

    bool make(const std::filesystem::path& folder, const std::string& name) {
        std::string path = (folder / name).string();
        // The comparison is >= because the terminating zero needs a byte too. The same applies to
        // the second check below.
        if (path.size() >= sizeof(addr.sun_path)) {
            folderFd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folderFd)
                return false;
            // The fixed parts take 20 characters (14 for the prefix, 1 for the slash, 5 for
            // ".sock"), so an 80-character identifier with a one-digit descriptor gives 101,
            // within the 108 bytes Linux offers.
            path = "/proc/self/fd/" + std::to_string(folderFd.get()) + "/" + name;
            if (path.size() >= sizeof(addr.sun_path))
                return false;
        }
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, path.size());
        addr.sun_path[path.size()] = '\0';
        // The length covers the family field, the path and its final zero: a 20-character path
        // gives 2 + 20 + 1 = 23.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return true;
    }
};

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose them. A failed query counts
    // as a different user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events`. False on time-out, error, or when `wakeFd` fires.
bool waitFor(int fd, short events, Deadline deadline, int wakeFd = -1) {
    while (true) {
        // Rounding up turns a remaining 0.4 ms into a 1 ms wait; rounding down would give 0 and
        // end the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // The cap of one minute keeps the value within poll's int. When a slice runs out, n is 0
        // and the loop measures the remaining time again.
        int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            continue;
        if (wakeFd >= 0 && fds[1].revents)
            return false;
        // A hang-up or error also counts as ready, so that the caller's next send or recv meets
        // the real condition and reports it.
        return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool sendAll(int fd, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error instead of a SIGPIPE that could end
        // the process. A partial send is normal; the loop continues with the rest.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// Reads one line (without its line break); none on time-out, end of stream or a line that is too long.
std::optional<std::string> readLine(int fd, Deadline deadline, int wakeFd = -1) {
    std::string line;
    char buffer[64];
    // A peer that sends no line break is given up once 64 bytes have gathered. Bytes after the
    // line break are dropped, which suits a protocol of one line each way.
    while (line.size() < 64) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            line.append(buffer, static_cast<std::size_t>(n));
            if (auto end = line.find('\n'); end != std::string::npos) {
                line.resize(end);
                return line;
            }
            continue;
        }
        if (n == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        // The wait happens only when nothing is there to read, and the same deadline covers the
        // whole line, so a peer sending one byte at a time cannot extend it.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline, wakeFd))
            continue;
        return std::nullopt;
    }
    return std::nullopt;
}

std::int32_t readPid(int fd) {
    char buffer[32] = {};
    // pread from offset 0 leaves the file position alone. Parsing stops at the line break, so
    // "4321\n" gives 4321; an empty or unreadable file gives 0.
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::int32_t pid = 0;
    if (n > 0)
        std::from_chars(buffer, buffer + n, pid);
    return pid;
}

// True while some open file description holds the lock at `path`.
bool lockIsHeld(const std::filesystem::path& path, std::int32_t* pid = nullptr) {
    // A fresh open matters: flock belongs to the open file description, so this test also sees a
    // lock held by another object in this same process.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    int rc;
    // A shared lock conflicts with the primary's exclusive one, while several processes asking at
    // once do not block each other.
    do
        rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    if (errno != EWOULDBLOCK)
        return false;
    // The pid is read only while the lock is held, because the file keeps its old contents after
    // the owner has gone.
    if (pid)
        *pid = readPid(fd.get());
    return true;
}

bool activate(const std::filesystem::path& folder, std::string_view id, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    SocketAddress address;
    if (!address.make(folder, socketName(id)))
        return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    // A Unix connect waits (for a full backlog) as long as the send time-out allows.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (micros <= 0)
        return false;
    // A time-out of 2.5 s becomes 2 seconds and 500,000 microseconds. Zero was turned away above
    // because the socket option reads it as waiting without limit.
    timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false; // no socket, or a stale one nobody listens on
    // The client checks the other side as well, so an "ok" from a listener of a different user is
    // not taken as success.
    if (!peerIsSameUser(fd.get()))
        return false;
    if (!sendAll(fd.get(), kActivateRequest, deadline))
        return false;
    auto answer = readLine(fd.get(), deadline);
    return answer && *answer == kActivateAnswer;
}

} // namespace

struct HostRunningInstances::State {
    std::filesystem::path folder;

    // Guards executor, callback and pending, which the listener thread and the callers of
    // onActivateRequest share.
    std::mutex mutex;
    Executor* executor = nullptr;
    std::shared_ptr<std::function<void()>> callback;
    // One flag, not a counter: several requests arriving before there is a callback lead to a
    // single call later.
    bool pending = false;

    std::string claimedId;
    Fd lockFd;
    Fd listenFd;
    Fd wakeFd;
    std::filesystem::path socketPath;
    std::thread listener;

    // Hands one activation request to the callback, or keeps it until there is one.
    void deliver() {
        Executor* target = nullptr;
        std::shared_ptr<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            if (!callback || !executor) {
                pending = true;
                return;
            }
            target = executor;
            // Sharing ownership keeps this function alive until the posted work has run, even if
            // onActivateRequest replaces it meanwhile.
            work = callback;
        }
        // Posting after the lock is released lets the callback register a new one without
        // deadlock, even on an executor that runs work at once.
        target->post([work] { (*work)(); });
    }

    void serve(int fd) {
        auto deadline = std::chrono::steady_clock::now() + kServeTimeout;
        if (!peerIsSameUser(fd)) {
            singleInstanceLog().error("activation request from another user refused");
            return;
        }
        // Passing wakeFd lets stop interrupt a client that stays silent instead of waiting out the
        // time limit.
        auto line = readLine(fd, deadline, wakeFd.get());
        // readLine strips the line break, so the comparison leaves out the last character of the
        // request constant.
        if (!line || *line != kActivateRequest.substr(0, kActivateRequest.size() - 1))
            return;
        deliver();
        // The answer means the request was handed over or kept as pending, not that the callback
        // has finished. A failed send changes nothing, since delivery has already happened.
        sendAll(fd, std::string(kActivateAnswer) + "\n", deadline);
    }

    void listen() {
        while (true) {
            pollfd fds[2] = {{listenFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            // The wake descriptor is looked at before any new client, so stopping wins over
            // waiting connections.
            if (n < 0 || fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            // The listening socket does not block, so a client that vanished between poll and
            // accept gives an empty Fd and the loop goes on.
            Fd client(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client)
                serve(client.get());
        }
    }

    // Opens the activation socket; a socket file left behind is stale, since we hold the lock.
    // Returns 0 or the errno of the step that failed.
    int startListening(std::string_view id) {
        socketPath = folder / socketName(id);
        if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
            return errno;
        SocketAddress address;
        if (!address.make(folder, socketName(id)))
            return ENAMETOOLONG;
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0)
            return errno;
        Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // The mode is narrowed before listen, and until listen a connect is refused, so no client
        // gets in under the wider mode.
        if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0 || !wake) {
            // errno is saved first because the unlink may overwrite it.
            int error = errno;
            ::unlink(socketPath.c_str());
            return error;
        }
        listenFd = std::move(fd);
        wakeFd = std::move(wake);
        // The thread reads both descriptors without a lock, so they must be in place before it
        // starts. It also uses this object by raw pointer, so stop has to join it before State
        // goes away.
        listener = std::thread([this] { listen(); });
        return 0;
    }

    void stop() {
        if (listener.joinable()) {
            std::uint64_t one = 1;
            // Nothing reads the eventfd, so it stays signalled and ends both a wait inside serve
            // and the next poll in listen.
            [[maybe_unused]] auto written = ::write(wakeFd.get(), &one, sizeof one);
            listener.join();
        }
        // The socket goes before the lock, so it never removes a successor's socket.
        if (listenFd)
            ::unlink(socketPath.c_str());
        listenFd.reset();
        wakeFd.reset();
        // Closing the descriptor releases the flock. The lock file itself stays: deleting it could
        // let two processes hold locks on different files under the same path.
        lockFd.reset();
    }
};

namespace {

// The primary seen from inside its own object. Bringing it forward calls the supplied function
// directly, without going through the socket.
class SelfInstance final : public RunningInstance {
public:
    SelfInstance(std::int32_t pid, std::function<void()> activate)
        : pid_(pid)
        , activate_(std::move(activate)) {}
    std::int32_t processIdentifier() const override { return pid_; }
    bool isTerminated() const override { return false; }
    void bringToFront() override { activate_(); }

private:
    std::int32_t pid_;
    std::function<void()> activate_;
};

// The primary of another process (or of another object in this one), known by its lock.
class LockHolder final : public RunningInstance {
public:
    LockHolder(std::filesystem::path folder, std::string id, std::int32_t pid)
        : folder_(std::move(folder))
        , id_(std::move(id))
        , pid_(pid) {}
    std::int32_t processIdentifier() const override { return pid_; }
    // Asks the lock anew on each call instead of checking the pid, which the system may have given
    // to an unrelated process. A successor holding the same identifier's lock also counts as
    // running.
    bool isTerminated() const override { return !lockIsHeld(lockPath(folder_, id_)); }
    void bringToFront() override { activate(folder_, id_, RunningInstances::defaultActivateTimeout); }

private:
    std::filesystem::path folder_;
    std::string id_;
    std::int32_t pid_;
};

} // namespace

HostRunningInstances::HostRunningInstances(std::filesystem::path runtimeFolder)
    : runtimeFolder_(std::move(runtimeFolder))
    , state_(std::make_shared<State>()) {
    state_->folder = runtimeFolder_;
}

HostRunningInstances::~HostRunningInstances() {
    // The listener is joined here explicitly, since destroying a thread that is still joinable
    // would terminate the process.
    state_->stop();
}

bool HostRunningInstances::claimPrimary(std::string_view bundleID) {
    validateIdentifier(bundleID);
    if (!state_->claimedId.empty()) {
        // Claiming the same identifier again must end here: a second open and flock would conflict
        // with the lock this object already holds.
        if (state_->claimedId == bundleID)
            return true;
        throw Error("Этот объект уже закреплён за «" + state_->claimedId + "»",
                    VelnorErrorCode::instanceAlreadyClaimed, nullptr, "SingleInstanceError");
    }

    std::error_code ec;
    // The error code is not examined, because makePrivateFolder on the next step decides whether
    // the claim can go on.
    std::filesystem::create_directories(runtimeFolder_.parent_path(), ec);
    if (!XdgSystemFolders::makePrivateFolder(runtimeFolder_))
        throw Error("Папка " + runtimeFolder_.string() + " не является личной папкой пользователя",
                    VelnorErrorCode::runtimeFolderNotPrivate, nullptr, "SingleInstanceError");

    auto path = lockPath(runtimeFolder_, bundleID);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw posixError(errno, "Не удалось открыть " + path.string());
    int rc;
    do
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        throw posixError(errno, "Не удалось заблокировать " + path.string());
    }

    std::string pid = std::to_string(::getpid()) + "\n";
    // Failing to record the pid is only logged, since the lock decides who is primary and the pid
    // is just information for others.
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
        singleInstanceLog().error("cannot record the pid in the lock file: %{public}s", std::strerror(errno));
    // The descriptor moves into State because the lock lasts only while it is open.
    state_->lockFd = std::move(fd);
    state_->claimedId = std::string(bundleID);

    // Without the socket this process is still the primary; it just cannot be brought forward by others.
    if (int error = state_->startListening(bundleID))
        singleInstanceLog().error("cannot open the activation socket in %{public}s: %{public}s",
                                  runtimeFolder_.string(), std::strerror(error));
    return true;
}

std::vector<std::shared_ptr<RunningInstance>>
HostRunningInstances::runningApplications(std::string_view bundleID) {
    validateIdentifier(bundleID);
    if (state_->claimedId == bundleID) {
        // A weak pointer, so a returned instance does not keep State alive; bringing it forward
        // after the directory has gone does nothing.
        std::weak_ptr<State> weak = state_;
        auto self = std::make_shared<SelfInstance>(static_cast<std::int32_t>(::getpid()), [weak] {
            if (auto state = weak.lock())
                state->deliver();
        });
        return {self};
    }
    std::int32_t pid = 0;
    // The result has at most one element, since one open file description at a time can hold the
    // exclusive lock.
    if (!lockIsHeld(lockPath(runtimeFolder_, bundleID), &pid))
        return {};
    return {std::make_shared<LockHolder>(runtimeFolder_, std::string(bundleID), pid)};
}

bool HostRunningInstances::activateOther(std::string_view bundleID, Duration timeout) {
    validateIdentifier(bundleID);
    // False covers no primary, a listener of another user and a missing or late answer alike.
    return activate(runtimeFolder_, bundleID, timeout);
}

void HostRunningInstances::onActivateRequest(Executor& executor, std::function<void()> callback) {
    bool deliverNow = false;
    {
        std::lock_guard lock(state_->mutex);
        // Only the address is kept, so the executor must outlive its use here.
        state_->executor = &executor;
        state_->callback = std::make_shared<std::function<void()>>(std::move(callback));
        // Taking and clearing the flag in the same locked section as storing the callback means an
        // earlier request is delivered once and a concurrent one is not lost.
        deliverNow = std::exchange(state_->pending, false);
    }
    // deliver takes the same mutex, so it has to be called after the block above has released it.
    if (deliverNow)
        state_->deliver();
}

} // namespace velnor
