#pragma once

namespace velnor {

// The shared system-audio permission verdict as capture uses it: whether a recording runs (while it
// does, the verdict is answered from what is stored, without probing), and that system audio was
// actually heard (which proves the permission granted). Thread-safe.
class SystemAudioPermissionChecking {
public:
    virtual ~SystemAudioPermissionChecking() = default;

    virtual void setRecording(bool recording) = 0;
    virtual void noteObservedSound() = 0;
};

} // namespace velnor
