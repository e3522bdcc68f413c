#pragma once

#include "Dictation/DictationAudioEngine.hpp"
#include "Dictation/DictationError.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Platform/Audio/AudioEngineError.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velnor::testing {

// A scripted dictation audio system: the test decides what input there is, whether the microphone is
// blocked, whether starts fail, and pushes buffers, configuration changes, default-input changes and
// wake itself, each on the test's thread, the moment it asks.
class ScriptedDictationAudio final : public DictationAudioSystem {
public:
    class Engine;

    struct Input {
        DictationInputSnapshot snapshot{7, 48000, 48000, 1, DictationInputKind::builtIn};
        // The format the tap delivers; float planar at the snapshot's rate and channels when unset.
        std::optional<AudioStreamDescription> tapFormat;
    };

    Input input;
    bool blocked = false;
    int failStarts = 0;     // the next starts throw
    bool tapThrows = false; // installTap throws a platform error
    std::function<void()> onEngineStart;

    std::vector<Engine*> engines; // every engine made, in order (null once destroyed)
    int made = 0;

    std::unique_ptr<DictationAudioEngine> makeEngine() override;
    bool hasInputDevice() override { return input.snapshot.hasInput(); }
    bool microphoneBlocked() override { return blocked; }
    std::unique_ptr<DictationObservation> observeDefaultInputChange(std::function<void()> handler) override {
        return observe(defaultInputHandlers_, std::move(handler));
    }
    std::unique_ptr<DictationObservation> observeWake(std::function<void()> handler) override {
        return observe(wakeHandlers_, std::move(handler));
    }

    // The newest engine still alive; null when there is none.
    Engine* current() const {
        for (auto it = engines.rbegin(); it != engines.rend(); ++it)
            if (*it)
                return *it;
        return nullptr;
    }
    int liveEngines() const {
        int n = 0;
        for (Engine* e : engines)
            n += e != nullptr;
        return n;
    }
    int defaultInputObservers() const { return int(defaultInputHandlers_.size()); }
    int wakeObservers() const { return int(wakeHandlers_.size()); }
    void changeDefaultInput() { call(defaultInputHandlers_); }
    void wake() { call(wakeHandlers_); }

    // The tap format an engine would install now.
    AudioStreamDescription tapFormat() const {
        return input.tapFormat.value_or(
            AudioStreamDescription::float32(input.snapshot.hwRate, input.snapshot.hwChannels));
    }

private:
    using Handlers = std::map<int, std::function<void()>>;
    std::unique_ptr<DictationObservation> observe(Handlers& handlers, std::function<void()> handler) {
        const int id = nextId_++;
        handlers[id] = std::move(handler);
        return std::make_unique<DictationObservation>([&handlers, id] { handlers.erase(id); });
    }
    static void call(const Handlers& handlers) {
        const Handlers copy = handlers;
        for (const auto& [id, handler] : copy)
            handler();
    }

    Handlers defaultInputHandlers_;
    Handlers wakeHandlers_;
    int nextId_ = 0;
};

class ScriptedDictationAudio::Engine final : public DictationAudioEngine {
public:
    Engine(ScriptedDictationAudio& audio, int index)
        : audio_(audio)
        , index_(index) {}
    ~Engine() override { audio_.engines[std::size_t(index_)] = nullptr; }

    bool isRunning() const override { return running; }
    DictationInputSnapshot probeInput() override { return audio_.input.snapshot; }
    AudioStreamDescription installTap(BufferHandler handler) override {
        if (!audio_.input.snapshot.hasInput())
            throw DictationError::of(DictationError::Kind::noInputDevice);
        if (audio_.tapThrows)
            throw audioEngineError(-10868, "tap refused");
        tap_ = std::move(handler);
        return audio_.tapFormat();
    }
    void removeTap() override { tap_ = nullptr; }
    void prepare() override { ++prepares; }
    void start() override {
        ++starts;
        if (audio_.onEngineStart)
            audio_.onEngineStart();
        if (audio_.failStarts > 0) {
            --audio_.failStarts;
            throw audioEngineError(-10851, "start refused");
        }
        running = true;
    }
    void stop() override {
        if (running)
            ++stops;
        running = false;
    }
    std::unique_ptr<DictationObservation> observeConfigurationChange(std::function<void()> handler) override {
        configHandler_ = std::move(handler);
        return std::make_unique<DictationObservation>([this] { configHandler_ = nullptr; });
    }
    std::map<std::string, std::string> selectionNote() const override { return {{"micChoice", "system"}}; }

    // The platform's notice, on the notice's own thread (here: the caller's). The engine stops, as a
    // real one does, unless told otherwise.
    void configurationChanged(bool stops = true) {
        if (stops)
            running = false;
        if (auto handler = configHandler_)
            handler();
    }
    bool hasTap() const { return tap_ != nullptr; }
    // Hands a buffer to the tap, as the tap thread does, when the engine runs.
    void deliver(const PcmBuffer& buffer) {
        if (running && tap_)
            tap_(buffer);
    }

    bool running = false;
    int starts = 0;
    int stops = 0;
    int prepares = 0;

private:
    ScriptedDictationAudio& audio_;
    int index_;
    BufferHandler tap_;
    std::function<void()> configHandler_;
};

inline std::unique_ptr<DictationAudioEngine> ScriptedDictationAudio::makeEngine() {
    ++made;
    auto engine = std::make_unique<Engine>(*this, int(engines.size()));
    engines.push_back(engine.get());
    return engine;
}

} // namespace velnor::testing
