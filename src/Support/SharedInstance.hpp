#pragma once

#include <atomic>
#include <typeinfo>

namespace velnor {

namespace detail {
// Throws std::logic_error naming `tag`: a shared instance was asked for before one was installed.
[[noreturn]] void throwNotInstalled(const std::type_info& tag);
} // namespace detail

// The slot behind a `shared()` accessor. The composition root builds the process's instance and
// installs it here; the accessor only returns it. Nothing is built on first use: asking before anything
// was installed is a programming error and throws std::logic_error with the type's name. `Tag` tells
// two slots of one type apart. Safe from any thread.
//
//   ServerClient& ServerClient::shared() { return SharedInstance<ServerClient>::get(); }
//   SharedInstance<ServerClient>::Scope installed(client); // in the root or a test fixture
template <class T, class Tag = T> class SharedInstance {
public:
    SharedInstance() = delete;

    static T& get() {
        if (T* instance = slot_.load(std::memory_order_acquire))
            return *instance;
        detail::throwNotInstalled(typeid(Tag));
    }

    // Null while none is installed.
    static T* find() noexcept { return slot_.load(std::memory_order_acquire); }

    // Installs `instance` (null uninstalls) and returns the previous one. The caller keeps it alive
    // while it is installed.
    static T* install(T* instance) noexcept { return slot_.exchange(instance, std::memory_order_acq_rel); }

    // Installs an instance for the scope's lifetime, then puts back the one before.
    class Scope {
    public:
        explicit Scope(T& instance)
            : previous_(install(&instance)) {}
        ~Scope() { install(previous_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        T* previous_;
    };

private:
    static inline constinit std::atomic<T*> slot_{nullptr};
};

} // namespace velnor
