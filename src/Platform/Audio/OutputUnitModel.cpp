/*
 * Keeps the state machine of audio output units: a unit is made, configured through properties,
 * initialised, started, stopped and disposed, and each step checks the state the earlier ones
 * left. The derived model supplies device formats, I/O cycles and sample data through virtual
 * hooks. During a cycle the model calls callInput, whose callback can fetch the frames through
 * render. Each unit's state sits under its own mutex, which is released before the cycle hooks and
 * the callback run; the journal has a separate mutex, and the counters are atomic.
 */
#include "Platform/Audio/OutputUnitModel.hpp"

#include "Platform/Audio/AudioBufferList.hpp"
#include "Platform/Audio/AudioTimeStamp.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace velnor {

namespace {
std::string_view scopeName(AudioScope scope) {
    switch (scope) {
    case AudioScope::input:
        return "input";
    case AudioScope::output:
        return "output";
    case AudioScope::global:
        break;
    }
    return "global";
}
} // namespace

OutputUnitModel::~OutputUnitModel() = default;

void OutputUnitModel::keepJournal() {
    std::lock_guard lock(journalMutex_);
    journaling_ = true;
}

std::vector<std::string> OutputUnitModel::journal() const {
    std::lock_guard lock(journalMutex_);
    return journal_;
}

// Dropped until keepJournal has been called, so earlier calls never appear. Most callers note
// before they check for faults or state, so a noted call may still have failed.
void OutputUnitModel::note(std::string call) {
    std::lock_guard lock(journalMutex_);
    if (journaling_)
        journal_.push_back(std::move(call));
}

// Takes the unit's mutex itself, so getProperty calls it without holding that lock.
AudioDeviceID OutputUnitModel::readBack(Unit& unit) const {
    std::lock_guard lock(unit.mutex);
    return unit.device;
}

AudioComponent OutputUnitModel::findNextComponent(AudioComponent previous,
                                                  const AudioComponentDescription& description) {
    // There is a single component to find, so a search continued from any previous one ends at
    // once.
    if (fault(Operation::findComponent) != AudioStatus::noErr || previous != nullptr)
        return nullptr;
    const AudioComponentDescription hal{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                        kAudioUnitManufacturer_Apple};
    return description == hal ? &halOutput_ : nullptr;
}

OSStatus OutputUnitModel::instanceNew(AudioComponent component, AudioUnit& unit) {
    // Cleared first, so a failed call leaves the caller a null handle.
    unit = nullptr;
    if (component != &halOutput_)
        return AudioStatus::paramError;
    if (const OSStatus status = fault(Operation::instanceNew); status != AudioStatus::noErr)
        return status;
    // Ownership passes to the caller as a raw handle, and instanceDispose takes it back.
    unit = makeUnit().release();
    if (unit)
        ++live_;
    note("new");
    return AudioStatus::noErr;
}

OSStatus OutputUnitModel::instanceDispose(AudioUnit handle) {
    if (!handle)
        return AudioStatus::paramError;
    auto* unit = static_cast<Unit*>(handle);
    note("dispose");
    // The I/O must have ended before the memory goes, or a cycle could still use the deleted unit.
    uninitializeUnit(*unit);
    delete unit;
    --live_;
    return AudioStatus::noErr;
}

OSStatus OutputUnitModel::setProperty(AudioUnit handle, std::uint32_t property, AudioScope scope,
                                      std::uint32_t element, const void* data, std::uint32_t size) {
    if (!handle || !data)
        return AudioStatus::paramError;
    auto& unit = *static_cast<Unit*>(handle);
    note("set " + std::to_string(property) + " " + std::string(scopeName(scope)) + " " +
         std::to_string(element));
    // A deliberate fault comes before the checks of property, size and element, and leaves the
    // unit unchanged.
    if (const OSStatus status = fault(Operation::setProperty); status != AudioStatus::noErr)
        return status;
    // The size must match exactly, while getProperty accepts a larger buffer. The copy by bytes
    // makes no demand on the alignment of `data`.
    auto read = [&](auto& value) {
        if (size != sizeof(value))
            return false;
        std::memcpy(&value, data, sizeof(value));
        return true;
    };
    switch (property) {
    case AudioUnitProperty::enableIO: {
        std::uint32_t on = 0;
        if (!read(on))
            return AudioUnitStatus::invalidPropertyValue;
        std::lock_guard lock(unit.mutex);
        if (scope == AudioScope::input && element == kInputElement)
            unit.inputEnabled = on;
        else if (scope == AudioScope::output && element == kOutputElement)
            unit.outputEnabled = on;
        else
            return AudioUnitStatus::invalidElement;
        return AudioStatus::noErr;
    }
    case AudioUnitProperty::currentDevice: {
        AudioDeviceID device = kAudioObjectUnknown;
        if (!read(device))
            return AudioUnitStatus::invalidPropertyValue;
        if (scope != AudioScope::global || element != 0)
            return AudioUnitStatus::invalidElement;
        // Only the status matters here: a device that cannot report a format is refused and the
        // earlier binding stays. The model is asked before the mutex is taken.
        if (auto format = deviceFormat(device); !format)
            return format.status();
        std::lock_guard lock(unit.mutex);
        unit.device = device;
        return AudioStatus::noErr;
    }
    case AudioUnitProperty::streamFormat: {
        AudioStreamDescription format;
        if (!read(format))
            return AudioUnitStatus::invalidPropertyValue;
        // The client format lives on the output scope of the input element, the side from which
        // captured frames leave the unit. The input scope there is the device's own format and
        // cannot be set.
        if (scope != AudioScope::output || element != kInputElement)
            return AudioUnitStatus::invalidElement;
        if (format.sampleFormat() != SampleFormat::float32)
            return AudioUnitStatus::formatNotSupported;
        std::lock_guard lock(unit.mutex);
        unit.client = format;
        return AudioStatus::noErr;
    }
    case AudioUnitProperty::maximumFramesPerSlice: {
        std::uint32_t frames = 0;
        if (!read(frames) || frames == 0)
            return AudioUnitStatus::invalidPropertyValue;
        std::lock_guard lock(unit.mutex);
        unit.maxFrames = frames;
        return AudioStatus::noErr;
    }
    case AudioUnitProperty::setInputCallback: {
        AURenderCallbackStruct callback;
        if (!read(callback))
            return AudioUnitStatus::invalidPropertyValue;
        // callInput copies the callback under the same mutex, so a cycle sees the old procedure
        // and context or the new pair, never a mix.
        std::lock_guard lock(unit.mutex);
        unit.callback = callback;
        return AudioStatus::noErr;
    }
    default:
        return AudioUnitStatus::invalidProperty;
    }
}

OSStatus OutputUnitModel::getProperty(AudioUnit handle, std::uint32_t property, AudioScope scope,
                                      std::uint32_t element, void* data, std::uint32_t& size) {
    if (!handle || !data)
        return AudioStatus::paramError;
    auto& unit = *static_cast<Unit*>(handle);
    note("get " + std::to_string(property) + " " + std::string(scopeName(scope)) + " " +
         std::to_string(element));
    if (const OSStatus status = fault(Operation::getProperty); status != AudioStatus::noErr)
        return status;
    // `size` is the buffer's capacity on entry and the bytes written on success: reading the
    // 4-byte frame limit into an 8-byte buffer sets it to 4. On failure it is left alone.
    auto write = [&](const auto& value) {
        if (size < sizeof(value))
            return AudioUnitStatus::invalidPropertyValue;
        std::memcpy(data, &value, sizeof(value));
        size = sizeof(value);
        return AudioStatus::noErr;
    };
    switch (property) {
    case AudioUnitProperty::currentDevice:
        return write(readBack(unit));
    case AudioUnitProperty::maximumFramesPerSlice: {
        std::lock_guard lock(unit.mutex);
        return write(unit.maxFrames);
    }
    case AudioUnitProperty::streamFormat: {
        AudioDeviceID device;
        std::optional<AudioStreamDescription> client;
        {
            // Both values are copied under one lock so that they belong together, and the lock is
            // gone before the model is asked for the device format.
            std::lock_guard lock(unit.mutex);
            device = unit.device;
            client = unit.client;
        }
        if (element != kInputElement || scope == AudioScope::global)
            return AudioUnitStatus::invalidElement;
        // Until a client format is set or initialize fills it in, the output scope reports the
        // device's format as well.
        if (scope == AudioScope::output && client)
            return write(*client);
        auto format = deviceFormat(device);
        if (!format)
            return format.status();
        return write(*format);
    }
    default:
        return AudioUnitStatus::invalidProperty;
    }
}

// Checks the bound device and the client format against each other before marking the unit
// initialised. A 48000 Hz client on a 44100 Hz device is refused, while a differing channel count
// is not checked here.
OSStatus OutputUnitModel::initialize(AudioUnit handle) {
    if (!handle)
        return AudioStatus::paramError;
    auto& unit = *static_cast<Unit*>(handle);
    note("initialize");
    if (const OSStatus status = fault(Operation::initialize); status != AudioStatus::noErr)
        return status;
    AudioDeviceID device;
    {
        std::lock_guard lock(unit.mutex);
        // Initialising again succeeds without doing anything and is not counted.
        if (unit.initialized)
            return AudioStatus::noErr;
        device = unit.device;
    }
    const auto format = deviceFormat(device);
    if (!format)
        return format.status();
    // A model may report a rate or channel count of 0 for a device that is present but cannot
    // deliver input.
    if (format->sampleRate <= 0 || format->channelsPerFrame == 0)
        return AudioUnitStatus::failedInitialization;
    std::lock_guard lock(unit.mutex);
    if (unit.inputEnabled == 0)
        return AudioUnitStatus::failedInitialization;
    // The input side converts no rate: the client takes the device's.
    if (unit.client && unit.client->sampleRate != format->sampleRate)
        return AudioUnitStatus::formatNotSupported;
    // From here on an initialised unit has a client format; start and render dereference it
    // without a check of their own.
    if (!unit.client)
        unit.client = *format;
    unit.initialized = true;
    ++initializations_;
    return AudioStatus::noErr;
}

OSStatus OutputUnitModel::uninitialize(AudioUnit handle) {
    if (!handle)
        return AudioStatus::paramError;
    note("uninitialize");
    uninitializeUnit(*static_cast<Unit*>(handle));
    return AudioStatus::noErr;
}

void OutputUnitModel::uninitializeUnit(Unit& unit) {
    stopUnit(unit);
    std::lock_guard lock(unit.mutex);
    // Counts only a real change of state, so uninitialising twice, or disposing an uninitialised
    // unit, adds nothing.
    if (std::exchange(unit.initialized, false))
        ++uninitializations_;
}

OSStatus OutputUnitModel::start(AudioUnit handle) {
    if (!handle)
        return AudioStatus::paramError;
    auto& unit = *static_cast<Unit*>(handle);
    note("start");
    AudioDeviceID device;
    AudioStreamDescription client;
    {
        std::lock_guard lock(unit.mutex);
        if (!unit.initialized)
            return AudioUnitStatus::uninitialized;
        if (unit.running)
            return AudioStatus::noErr;
        // This fault is asked for with the unit's mutex held, unlike those of the other calls, so
        // an override must not take that mutex.
        if (const OSStatus status = fault(Operation::start); status != AudioStatus::noErr)
            return status;
        // Set before the cycles begin, because callInput drops a cycle of a unit not marked
        // running and the first one could come before startIO returns.
        unit.running = true;
        device = unit.device;
        client = *unit.client;
    }
    const OSStatus status = startIO(unit, device, client);
    // Takes the early mark back, so a later start tries again instead of returning success at
    // once.
    if (status != AudioStatus::noErr) {
        std::lock_guard lock(unit.mutex);
        unit.running = false;
    }
    return status;
}

OSStatus OutputUnitModel::stop(AudioUnit handle) {
    if (!handle)
        return AudioStatus::paramError;
    note("stop");
    // This hook runs for an explicit stop only; uninitialize and dispose go straight to stopUnit.
    stopping();
    stopUnit(*static_cast<Unit*>(handle));
    return AudioStatus::noErr;
}

void OutputUnitModel::stopUnit(Unit& unit) {
    {
        // Clearing the flag first makes later cycles return early. The lock must be released
        // before stopIO waits, since a cycle in flight may need it in callInput or render and the
        // two would block each other.
        std::lock_guard lock(unit.mutex);
        unit.running = false;
    }
    // Every stop waits for the cycle in flight, also one that found the unit stopped already.
    stopIO(unit);
}

OSStatus OutputUnitModel::render(AudioUnit handle, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                 std::uint32_t bus, std::uint32_t frames, AudioBufferList& data) {
    if (!handle)
        return AudioStatus::paramError;
    auto& unit = *static_cast<Unit*>(handle);
    {
        // Checks the request against the unit's state under the lock. The frame limit is
        // inclusive: with the initial 1156, a request for 1156 frames passes and one for 1157 is
        // refused. The initialised test must precede the shape test, which reads the client
        // format.
        std::lock_guard lock(unit.mutex);
        if (!unit.initialized)
            return AudioUnitStatus::uninitialized;
        if (bus != kInputElement)
            return AudioUnitStatus::invalidElement;
        if (frames > unit.maxFrames)
            return AudioUnitStatus::tooManyFramesToProcess;
        if (!data.fits(*unit.client, frames))
            return AudioStatus::paramError;
    }
    if (const OSStatus status = fault(Operation::render); status != AudioStatus::noErr)
        return status;
    // Called without the lock, so a model that needs unit state here must lock for itself.
    return fill(unit, frames, data);
}

// A stopped unit or one without a callback counts as success, so the model's cycle need not treat
// either as an error.
OSStatus OutputUnitModel::callInput(Unit& unit, const AudioTimeStamp& time, std::uint32_t frames) {
    AURenderCallbackStruct callback;
    {
        std::lock_guard lock(unit.mutex);
        if (!unit.running)
            return AudioStatus::noErr;
        // The copy lets the callback run unlocked, as it may call render, which takes the same
        // non-recursive mutex. It can therefore still be running after `running` turns false,
        // which is why stopping a unit also waits in stopIO.
        callback = unit.callback;
    }
    if (!callback.inputProc)
        return AudioStatus::noErr;
    AudioUnitRenderActionFlags flags = 0;
    // No buffers are passed along; the callback gets the frames by calling render with its own.
    return callback.inputProc(callback.inputProcRefCon, &flags, &time, kInputElement, frames, nullptr);
}

} // namespace velnor
