/*
 * Loads libpulse and fills the function table once per process, in a function-local static that
 * load and loadFailure share, so both report the same attempt.
 */
#include "Platform/Host/PulseLibrary.hpp"

#include "Support/SharedLibrary.hpp"

namespace velnor::libpulse {
namespace {

const LoadedTable<Api>& loaded() {
    static const LoadedTable<Api> table([](std::string& error) { return loadApi(installedName(), error); });
    return table;
}

} // namespace

std::string installedName() {
    return VELNOR_LIBPULSE_SONAME;
}

std::optional<Api> loadApi(const std::string& name, std::string& error) {
    const auto library = SharedLibrary::open(name, error);
    if (!library)
        return std::nullopt;
    Api api;
#define VELNOR_LIBPULSE_RESOLVE(function) &&library->resolve(api.function, #function, error)
    // Expands to true && resolve(...) && resolve(...), which stops at the first function that
    // cannot be resolved; a partly filled table is never returned.
    if (!(true VELNOR_LIBPULSE_FUNCTIONS(VELNOR_LIBPULSE_RESOLVE)))
        return std::nullopt;
#undef VELNOR_LIBPULSE_RESOLVE
    return api;
}

const Api* load() {
    return loaded().table();
}

std::string loadFailure() {
    return loaded().failure();
}

} // namespace velnor::libpulse
