#pragma once

#include <mutex>

namespace velnor {

// Tells other parts that recordings are being moved between folders: the orphan sweep stays away and
// the retention pass counts as busy while it is active. A counter, since the legacy migration enters
// once more inside the storage controller's relocation. Safe from any thread.
class RelocationGate {
public:
    RelocationGate() = default;
    RelocationGate(const RelocationGate&) = delete;
    RelocationGate& operator=(const RelocationGate&) = delete;

    // The process's gate, shared by the storage controller, the migration and their readers, as the
    // composition root installed it (SharedInstance).
    static RelocationGate& shared();

    void enter();
    // Never goes below 0.
    void leave();
    bool isActive() const;
    int depth() const;

    // Entered for the lifetime of the object.
    class Scope {
    public:
        explicit Scope(RelocationGate& gate)
            : gate_(gate) {
            gate_.enter();
        }
        ~Scope() { gate_.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RelocationGate& gate_;
    };

private:
    mutable std::mutex mutex_;
    int depth_ = 0;
};

} // namespace velnor
