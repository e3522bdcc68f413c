#pragma once

// Clips as small files in a folder, their length taken from mock time (or fixed), for the dictation
// controller's tests.

#include "Dictation/DictationError.hpp"
#include "Dictation/DictationRecorder.hpp"
#include "Support/Clock.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velnor {

// Busy for a moment without giving up the processor.
inline void spin(int steps) {
    std::atomic<int> counter{0};
    for (int i = 0; i < steps; ++i)
        counter.fetch_add(1, std::memory_order_relaxed);
}

// Clips as small files in a folder, their length taken from mock time (or fixed); starts can be made to
// fail, and something can happen while a start runs. Thread-safe.
class FakeClipRecorder final : public DictationClipRecorder {
public:
    FakeClipRecorder(std::filesystem::path folder, Clock& clock)
        : folder_(std::move(folder))
        , clock_(clock) {
        std::filesystem::create_directories(folder_);
    }

    std::filesystem::path start(bool resetsLoopGuard) override {
        std::filesystem::path url;
        std::function<void()> during;
        {
            std::lock_guard lock(mutex_);
            guardResets_.push_back(resetsLoopGuard);
            if (failure_)
                std::rethrow_exception(failure_);
            if (!armed_)
                throw DictationError::of(DictationError::Kind::disarmed);
            if (recording_)
                throw DictationError::of(DictationError::Kind::alreadyRecording);
            url = folder_ / ("clip-" + std::to_string(++made_) + ".wav");
            if (content_)
                std::filesystem::copy_file(*content_, url, std::filesystem::copy_options::overwrite_existing);
            else
                std::ofstream(url) << "audio";
            recording_ = url;
            startedAt_ = clock_.monotonicNow();
            during = std::exchange(duringNextStart_, nullptr);
        }
        if (during)
            during();
        return url;
    }
    std::optional<StoppedClip> stopClip() override {
        std::optional<StoppedClip> stopped;
        {
            std::lock_guard lock(mutex_);
            if (!recording_)
                return std::nullopt;
            const double seconds =
                fixedSeconds_ ? *fixedSeconds_ : toSeconds(clock_.monotonicNow() - startedAt_);
            stopped = StoppedClip{*std::exchange(recording_, std::nullopt), seconds};
        }
        // Like the recorder's own (the idle stop scheduled, the log written), a stop takes a moment
        // after the clip has closed.
        spin(2000);
        std::this_thread::yield();
        return stopped;
    }
    bool isRecording(const std::filesystem::path& clip) const override {
        std::lock_guard lock(mutex_);
        return recording_ == clip;
    }
    bool isRecording() const override {
        std::lock_guard lock(mutex_);
        return recording_.has_value();
    }
    bool isArmed() const override {
        std::lock_guard lock(mutex_);
        return armed_;
    }
    bool lastClipWasCold() const override {
        std::lock_guard lock(mutex_);
        return cold_;
    }

    // Each new clip holds a copy of `source`'s audio; none: a few bytes that are no audio at all.
    void setContent(std::optional<std::filesystem::path> source) {
        std::lock_guard lock(mutex_);
        content_ = std::move(source);
    }
    void failStarts(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    void setCold(bool cold) {
        std::lock_guard lock(mutex_);
        cold_ = cold;
    }
    void setFixedSeconds(double seconds) {
        std::lock_guard lock(mutex_);
        fixedSeconds_ = seconds;
    }
    void duringNextStart(std::function<void()> step) {
        std::lock_guard lock(mutex_);
        duringNextStart_ = std::move(step);
    }
    std::optional<std::filesystem::path> recording() const {
        std::lock_guard lock(mutex_);
        return recording_;
    }
    std::vector<bool> guardResets() const {
        std::lock_guard lock(mutex_);
        return guardResets_;
    }

private:
    std::filesystem::path folder_;
    Clock& clock_;
    mutable std::mutex mutex_;
    bool armed_ = true;
    bool cold_ = false;
    std::optional<double> fixedSeconds_;
    std::optional<std::filesystem::path> content_;
    std::exception_ptr failure_;
    std::function<void()> duringNextStart_;
    std::optional<std::filesystem::path> recording_;
    MonotonicTime startedAt_;
    int made_ = 0;
    std::vector<bool> guardResets_;
};

} // namespace velnor
