/*
 * Puts a layer over a real audio file service in which creating, setting the format, writing and
 * closing first ask decide() for a status. Zero passes the call on to the real object; anything
 * else is returned in place of its status, though a close still reaches the real file. create()
 * wraps the file it gets in an object that refers back to this service, so counts and staged
 * failures are shared by all its files. The service must therefore outlive those files.
 */
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"

#include <utility>

namespace velnor::sim {
namespace {

using Call = FaultInjectingExtAudioFileService::Call;

class FaultInjectingExtAudioFile final : public ExtAudioFile {
public:
    FaultInjectingExtAudioFile(std::unique_ptr<ExtAudioFile> real, FaultInjectingExtAudioFileService& service)
        : real_(std::move(real))
        , service_(service) {}

    OSStatus setClientFormat(const AudioStreamDescription& format) override {
        if (const OSStatus status = service_.decide(Call::setClientFormat))
            return status;
        return real_->setClientFormat(format);
    }
    OSStatus write(std::uint32_t frames, const AudioBufferList& data) override {
        if (const OSStatus status = service_.decide(Call::write))
            return status;
        return real_->write(frames, data);
    }
    OSStatus dispose() override {
        // The real file is closed either way, as a failed close on the platform still releases it.
        const OSStatus injected = service_.decide(Call::dispose);
        const OSStatus status = real_->dispose();
        // An injected status hides the real one; without it the real close status is reported.
        return injected ? injected : status;
    }
    std::int64_t framesWritten() const override { return real_->framesWritten(); }

private:
    std::unique_ptr<ExtAudioFile> real_;
    FaultInjectingExtAudioFileService& service_;
};

} // namespace

FaultInjectingExtAudioFileService::FaultInjectingExtAudioFileService(ExtAudioFileService& real)
    : real_(real) {}

void FaultInjectingExtAudioFileService::failNext(Call call, std::initializer_list<OSStatus> statuses) {
    std::lock_guard lock(mutex_);
    auto& queue = queued_[std::size_t(call)];
    // New statuses go behind those still waiting. A 0 takes up a place like any other: {0, -34}
    // for write on an empty queue lets one write run and fails the next.
    queue.insert(queue.end(), statuses.begin(), statuses.end());
}

void FaultInjectingExtAudioFileService::failAlways(Call call, OSStatus status) {
    std::lock_guard lock(mutex_);
    always_[std::size_t(call)] = status;
}

void FaultInjectingExtAudioFileService::setRule(StatusRule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

std::uint64_t FaultInjectingExtAudioFileService::calls(Call call) const {
    std::lock_guard lock(mutex_);
    return counts_[std::size_t(call)];
}

// A queued status comes first, then the standing failure, then the rule. A queued 0 thus lets its
// call through even while failAlways() is in force.
OSStatus FaultInjectingExtAudioFileService::decide(Call call) {
    std::lock_guard lock(mutex_);
    const auto i = std::size_t(call);
    // Counted before anything is decided, so failed calls count too: after two queued write
    // statuses the rule first sees a write with index 2.
    const std::uint64_t index = counts_[i]++;
    if (!queued_[i].empty()) {
        const OSStatus status = queued_[i].front();
        queued_[i].pop_front();
        return status;
    }
    if (always_[i] != AudioStatus::noErr)
        return always_[i];
    // The rule runs with mutex_ held, so it must not call back into this service.
    return rule_ ? rule_(call, index) : AudioStatus::noErr;
}

CreatedExtAudioFile FaultInjectingExtAudioFileService::create(const std::filesystem::path& path,
                                                              AudioFileType type,
                                                              const AudioStreamDescription& dataFormat,
                                                              bool eraseExisting, unsigned mode) {
    if (const OSStatus status = decide(Call::create))
        return {status, nullptr};
    auto created = real_.create(path, type, dataFormat, eraseExisting, mode);
    // Without a file there is nothing to wrap, and the real service's own status goes to the
    // caller unchanged.
    if (!created.file)
        return created;
    return {AudioStatus::noErr, std::make_unique<FaultInjectingExtAudioFile>(std::move(created.file), *this)};
}

} // namespace velnor::sim
