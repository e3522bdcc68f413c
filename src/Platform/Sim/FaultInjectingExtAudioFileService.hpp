#pragma once

#include "Platform/Audio/ExtAudioFile.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velnor::sim {

// An ExtAudioFileService over a real one whose calls can be made to fail with a chosen status, per
// call: the next writes fail with -34 (disk full), the creation fails with -54, the close fails with
// -36, and so on. A failed call does nothing in the real file. Counts every call, for tests.
class FaultInjectingExtAudioFileService final : public ExtAudioFileService {
public:
    enum class Call { create, setClientFormat, write, dispose };
    // Decides the status of one call; 0 lets the real call run. `index` counts calls of that kind
    // from 0, over all files of this service.
    using StatusRule = std::function<OSStatus(Call call, std::uint64_t index)>;

    explicit FaultInjectingExtAudioFileService(ExtAudioFileService& real);

    // The next calls of `call` return these statuses in order (0 lets that call through); later calls
    // run for real again.
    void failNext(Call call, std::initializer_list<OSStatus> statuses);
    // Every call of `call` returns `status` until cleared with 0.
    void failAlways(Call call, OSStatus status);
    // A rule consulted after the queued statuses; none clears it.
    void setRule(StatusRule rule);

    std::uint64_t calls(Call call) const;

    CreatedExtAudioFile create(const std::filesystem::path& path, AudioFileType type,
                               const AudioStreamDescription& dataFormat, bool eraseExisting = true,
                               unsigned mode = 0644) override;

    // The injected status for the next call of `call` (0: run it for real); used by the files.
    OSStatus decide(Call call);

private:
    static constexpr std::size_t kCalls = 4;
    ExtAudioFileService& real_;
    mutable std::mutex mutex_;
    std::array<std::deque<OSStatus>, kCalls> queued_;
    std::array<OSStatus, kCalls> always_{};
    std::array<std::uint64_t, kCalls> counts_{};
    StatusRule rule_;
};

} // namespace velnor::sim
