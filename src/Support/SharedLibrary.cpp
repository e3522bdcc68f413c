#include "Support/SharedLibrary.hpp"

#include <dlfcn.h>

namespace velnor {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
    // RTLD_NOW: a missing symbol of the library's own dependencies fails here, with a reason, and not at
    // some later call in the middle of a recording.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        return std::unexpected("не удалось загрузить библиотеку " + name + ": " +
                               (reason ? reason : "причина неизвестна"));
    }
    return SharedLibrary(handle, name);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* symbol) const {
    ::dlerror();
    void* address = ::dlsym(handle_, symbol);
    if (!address)
        return std::unexpected("в библиотеке " + name_ + " нет функции " + symbol);
    return address;
}

} // namespace velnor
