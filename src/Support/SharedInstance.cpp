/*
 * Builds the error for a shared instance requested too early, turning the type's mangled name into
 * a readable one.
 */
#include "Support/SharedInstance.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace velnor::detail {

void throwNotInstalled(const std::type_info& tag) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it must be released with free; if it
    // fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(tag.name(), nullptr, nullptr, &status),
                                                std::free);
    const std::string type = status == 0 && name ? name.get() : tag.name();
    throw std::logic_error("the shared " + type + " was asked for before the composition root installed one");
}

} // namespace velnor::detail
