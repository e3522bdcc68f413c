/*
 * Stages faults in front of the real file system. Each operation first passes through enter(),
 * which counts it, holds it while a hang rule applies and throws if a failure rule matches; only
 * then does the real work run, with the mutex released. File contents are written through a
 * function that charges the space budgets, so a write can stop partway as on a full disk. The
 * scope that enter() returns marks the call as active until the operation ends, and the destructor
 * waits for the last one. Rules, counters and epoch share one mutex and one condition variable.
 */
#include "Platform/Sim/FakeFileSystem.hpp"

#include "Support/Files.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace velnor::sim {

namespace {

// Compares whole path components, so "/a/bc" is not under "/a/b", while "/a/b" itself is. An empty
// prefix has no components and matches every path.
bool isUnder(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    // Normalised by text alone: "/a/x/../b" counts as "/a/b", but symbolic links are not followed.
    const std::filesystem::path normalPath = path.lexically_normal();
    const std::filesystem::path normalPrefix = prefix.lexically_normal();
    auto it = normalPath.begin();
    for (const std::filesystem::path& part : normalPrefix) {
        if (part.empty())
            continue; // the trailing separator of "/a/b/"
        if (it == normalPath.end() || *it != part)
            return false;
        ++it;
    }
    return true;
}

// Chooses the kind of action a staged error reports, so that it reads like a real failure of that
// operation. Removals and moves report the general kind.
FileAction actionFor(FileOperation operation) {
    switch (operation) {
    case FileOperation::stat:
    case FileOperation::lstat:
    case FileOperation::list:
    case FileOperation::read:
    case FileOperation::sha256:
    case FileOperation::space:
    case FileOperation::realPath:
        return FileAction::read;
    case FileOperation::createDirectory:
    case FileOperation::write:
    case FileOperation::syncFile:
    case FileOperation::copy:
    case FileOperation::setPermissions:
    case FileOperation::setModificationDate:
    case FileOperation::isWritable:
        return FileAction::write;
    case FileOperation::remove:
    case FileOperation::removeEmptyDirectory:
    case FileOperation::rename:
    case FileOperation::moveNoReplace:
    case FileOperation::any:
        break;
    }
    return FileAction::other;
}

} // namespace

FakeFileSystem::FakeFileSystem() = default;

FakeFileSystem::~FakeFileSystem() {
    std::unique_lock lock(mutex_);
    hangRules_.clear();
    // Calls already blocked wait for the epoch to change; clearing the rules only keeps later
    // calls from blocking.
    ++hangEpoch_;
    changed_.notify_all();
    // The wait gives up the mutex, which each ending call needs to lower the count. Members must
    // not go away before the last call has left.
    changed_.wait(lock, [&] { return active_ == 0; });
}

FakeFileSystem::CallScope::~CallScope() {
    // A scope that was moved from has no owner, so the call is counted down just once.
    if (!owner_)
        return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->active_;
    // Notified with the mutex held: the destructor cannot finish its wait, and destroy the
    // condition variable, until this scope lets go.
    owner_->changed_.notify_all();
}

void FakeFileSystem::fail(FileOperation operation, const std::filesystem::path& prefix, int errnoValue,
                          int times) {
    // A stored rule with 0 calls left would never be counted down or removed and so would fail for
    // ever, like a negative count.
    if (times == 0)
        return;
    std::lock_guard lock(mutex_);
    failRules_.push_back({operation, prefix, errnoValue, times});
}

void FakeFileSystem::limitSpace(const std::filesystem::path& prefix, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Shared, because a write in progress keeps charging its budgets even after clearFaults() has
    // dropped them from the list.
    budgets_.push_back(std::make_shared<Budget>(Budget{prefix, bytes}));
}

void FakeFileSystem::setSpace(const std::filesystem::path& prefix, VolumeSpace space) {
    std::lock_guard lock(mutex_);
    spaceRules_.push_back({prefix, space});
}

void FakeFileSystem::hang(FileOperation operation, const std::filesystem::path& prefix) {
    std::lock_guard lock(mutex_);
    hangRules_.push_back({operation, prefix});
}

void FakeFileSystem::releaseHung() {
    std::lock_guard lock(mutex_);
    hangRules_.clear();
    // A number rather than a flag: calls blocked before this go on even if a new hang rule is
    // added before they wake.
    ++hangEpoch_;
    changed_.notify_all();
}

std::size_t FakeFileSystem::hungCalls() const {
    std::lock_guard lock(mutex_);
    return hung_;
}

bool FakeFileSystem::waitForHungCalls(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Woken by enter(), which notifies when a call blocks. The answer is false if the count is
    // still short when the limit passes.
    return changed_.wait_for(lock, limit, [&] { return hung_ >= count; });
}

void FakeFileSystem::clearFaults() {
    std::lock_guard lock(mutex_);
    failRules_.clear();
    budgets_.clear();
    spaceRules_.clear();
    hangRules_.clear();
    ++hangEpoch_;
    changed_.notify_all();
}

std::size_t FakeFileSystem::callCount(FileOperation operation) const {
    std::lock_guard lock(mutex_);
    if (operation == FileOperation::any) {
        std::size_t total = 0;
        // Stops short of the last slot, which belongs to `any` itself; the total is the sum of the
        // real operations.
        for (std::size_t i = 0; i + 1 < operationCount; ++i)
            total += calls_[i];
        return total;
    }
    return calls_[static_cast<std::size_t>(operation)];
}

FakeFileSystem::CallScope FakeFileSystem::enter(FileOperation operation, const std::filesystem::path& path,
                                                const std::filesystem::path& other) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the scope exists, because the scope's destructor counts down. From here
        // on the destructor of the file system waits for this call.
        ++active_;
    }
    CallScope scope(this); // declared before the lock, so it ends after it
    std::unique_lock lock(mutex_);
    // Counted before any hang or failure, so blocked and failed calls are included.
    ++calls_[static_cast<std::size_t>(operation)];
    // The path a rule matched: the first path when it does, else the second.
    const auto matched = [&](FileOperation ruleOperation,
                             const std::filesystem::path& prefix) -> const std::filesystem::path* {
        if (ruleOperation != operation && ruleOperation != FileOperation::any)
            return nullptr;
        // The first path is preferred, so when both lie under the prefix the error names the
        // source of a move or copy.
        if (isUnder(path, prefix))
            return &path;
        if (!other.empty() && isUnder(other, prefix))
            return &other;
        return nullptr;
    };

    const bool held = std::ranges::any_of(
        hangRules_, [&](const HangRule& rule) { return matched(rule.operation, rule.prefix) != nullptr; });
    if (held) {
        // Remembers the epoch it blocked in: a call blocked in epoch 3 goes on once a release
        // makes it 4, whatever rules exist by then.
        const std::uint64_t epoch = hangEpoch_;
        ++hung_;
        // Wakes waitForHungCalls(), which watches this count.
        changed_.notify_all();
        changed_.wait(lock, [&] { return hangEpoch_ != epoch; });
        --hung_;
        changed_.notify_all();
    }

    // Read after any hang, so a released call can still fail by a rule that is in place by then.
    // Rules are tried in the order they were added, and only the first match is used up.
    for (auto it = failRules_.begin(); it != failRules_.end(); ++it) {
        const std::filesystem::path* failing = matched(it->operation, it->prefix);
        if (!failing)
            continue;
        // Copied out first, since erasing the rule below invalidates the iterator.
        const int errnoValue = it->errnoValue;
        // With 2 calls staged, the first match leaves 1 and the second leaves 0 and removes the
        // rule. A negative count is never changed and so never runs out.
        if (it->remaining > 0 && --it->remaining == 0)
            failRules_.erase(it);
        const std::filesystem::path failingPath = *failing;
        lock.unlock();
        throw fileError(errnoValue, actionFor(operation), failingPath);
    }
    return scope;
}

WriteFunction FakeFileSystem::budgetedWrite(const std::filesystem::path& path) {
    std::vector<std::shared_ptr<Budget>> budgets;
    {
        std::lock_guard lock(mutex_);
        // Budgets are picked once per operation; a limit added while the write is running does not
        // affect it.
        for (const auto& budget : budgets_)
            if (isUnder(path, budget->prefix))
                budgets.push_back(budget);
    }
    // An empty function stands for no limit at all.
    if (budgets.empty())
        return {};
    return [this, budgets = std::move(budgets)](int fd, const void* data, std::size_t size) -> ssize_t {
        std::size_t allowed = size;
        {
            std::lock_guard lock(mutex_);
            // The tightest budget decides. With 100 and 40 bytes left, a write of 64 is cut to 40
            // and leaves 60 and 0; the next one then fails with ENOSPC.
            for (const auto& budget : budgets)
                allowed = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, budget->remaining));
            for (const auto& budget : budgets)
                budget->remaining -= allowed;
        }
        if (allowed == 0) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t written = ::write(fd, data, allowed);
        // Saved because taking the lock below may change errno, which the caller reads after a
        // failed write.
        const int writeErrno = errno;
        // What did not reach the disk goes back to every budget: all of it after an error, 10
        // bytes when 30 of 40 were written.
        const std::size_t unused = written < 0 ? allowed : allowed - static_cast<std::size_t>(written);
        if (unused > 0) {
            std::lock_guard lock(mutex_);
            for (const auto& budget : budgets)
                budget->remaining += unused;
        }
        errno = writeErrno;
        return written;
    };
}

bool FakeFileSystem::exists(const std::filesystem::path& path) {
    try {
        // Goes through stat(), so it counts as one and obeys its rules; a staged failure such as
        // EACCES reads as absent.
        stat(path);
        return true;
    } catch (const Error&) {
        return false;
    }
}

FileStatus FakeFileSystem::stat(const std::filesystem::path& path) {
    // The scope must be a named local: a temporary would end before the host call, and destruction
    // would no longer wait for it.
    const CallScope call = enter(FileOperation::stat, path);
    return host_.stat(path);
}

FileStatus FakeFileSystem::lstat(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::lstat, path);
    return host_.lstat(path);
}

std::vector<DirectoryEntry> FakeFileSystem::list(const std::filesystem::path& folder) {
    const CallScope call = enter(FileOperation::list, folder);
    return host_.list(folder);
}

void FakeFileSystem::createDirectory(const std::filesystem::path& path, mode_t mode) {
    const CallScope call = enter(FileOperation::createDirectory, path);
    host_.createDirectory(path, mode);
}

std::string FakeFileSystem::read(const std::filesystem::path& path, std::size_t maxBytes) {
    const CallScope call = enter(FileOperation::read, path);
    return host_.read(path, maxBytes);
}

std::array<std::uint8_t, 32> FakeFileSystem::sha256(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::sha256, path);
    return host_.sha256(path);
}

void FakeFileSystem::writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const CallScope call = enter(FileOperation::write, path);
    // Calls the replace helper directly instead of the host file system, so that the budgeted
    // write function can be passed in.
    atomicReplace(path, bytes, mode, budgetedWrite(path));
}

void FakeFileSystem::remove(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::remove, path);
    host_.remove(path);
}

void FakeFileSystem::removeEmptyDirectory(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::removeEmptyDirectory, path);
    host_.removeEmptyDirectory(path);
}

void FakeFileSystem::syncFile(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::syncFile, path);
    host_.syncFile(path);
}

void FakeFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Both paths are given, so a rule on either the source's or the target's folder applies.
    const CallScope call = enter(FileOperation::rename, from, to);
    host_.rename(from, to);
}

void FakeFileSystem::moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const CallScope call = enter(FileOperation::moveNoReplace, from, to);
    host_.moveNoReplace(from, to);
}

void FakeFileSystem::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    const CallScope call = enter(FileOperation::copy, from, to);
    // Only the target's budgets are charged, since copying puts no new bytes under the source.
    copyItem(from, to, budgetedWrite(to));
}

VolumeSpace FakeFileSystem::space(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::space, path);
    std::optional<std::uint64_t> budgetLeft;
    {
        std::lock_guard lock(mutex_);
        // Searched from the back, so the latest matching rule wins, and it overrides the budgets
        // and the host's figures.
        for (auto it = spaceRules_.rbegin(); it != spaceRules_.rend(); ++it)
            if (isUnder(path, it->prefix))
                return it->space;
        for (const auto& budget : budgets_)
            if (isUnder(path, budget->prefix))
                budgetLeft = std::min(budgetLeft.value_or(budget->remaining), budget->remaining);
    }
    VolumeSpace space = host_.space(path);
    if (budgetLeft) {
        // Budgets only lower the figures: with 300 bytes left the answer is 300, unless the host
        // itself has less.
        space.available = std::min(space.available, *budgetLeft);
        space.free = std::min(space.free, *budgetLeft);
    }
    return space;
}

void FakeFileSystem::setPermissions(const std::filesystem::path& path, mode_t mode) {
    const CallScope call = enter(FileOperation::setPermissions, path);
    host_.setPermissions(path, mode);
}

void FakeFileSystem::setModificationDate(const std::filesystem::path& path, Date date) {
    const CallScope call = enter(FileOperation::setModificationDate, path);
    host_.setModificationDate(path, date);
}

bool FakeFileSystem::isWritable(const std::filesystem::path& path) {
    try {
        // Entered inside the try block, so a staged failure turns into false instead of reaching
        // the caller.
        const CallScope call = enter(FileOperation::isWritable, path);
        return host_.isWritable(path);
    } catch (const Error&) {
        return false;
    }
}

std::filesystem::path FakeFileSystem::realPath(const std::filesystem::path& path) {
    const CallScope call = enter(FileOperation::realPath, path);
    return host_.realPath(path);
}

} // namespace velnor::sim
