#include "Support/SharedLibrary.hpp"

#include <dlfcn.h>

namespace velnor {

std::optional<SharedLibrary> SharedLibrary::open(const std::string& name, std::string& error) {
    // RTLD_NOW: a missing symbol of the library's own dependencies fails here, with a reason, and not at
    // some later call in the middle of a recording.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        error = "не удалось загрузить библиотеку " + name + ": " + (reason ? reason : "причина неизвестна");
        return std::nullopt;
    }
    return SharedLibrary(handle, name);
}

void* SharedLibrary::symbol(const char* symbol, std::string& error) const {
    ::dlerror();
    void* address = ::dlsym(handle_, symbol);
    if (!address)
        error = "в библиотеке " + name_ + " нет функции " + symbol;
    return address;
}

} // namespace velnor
