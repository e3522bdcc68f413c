/*
 * Fills a table of libcurl function pointers at run time and keeps one such table for the process.
 * The first load() or loadFailure() builds it inside a function-local static, which C++
 * initialises once even when several threads arrive together; later calls read that same result.
 */
#include "Platform/Host/CurlLibrary.hpp"

#include "Support/SharedLibrary.hpp"

namespace velnor::libcurl {
namespace {

const LoadedTable<Api>& loaded() {
    static const LoadedTable<Api> table([](std::string& error) { return loadApi(installedName(), error); });
    return table;
}

} // namespace

std::string installedName() {
    return VELNOR_LIBCURL_SONAME;
}

std::optional<Api> loadApi(const std::string& name, std::string& error) {
    const auto library = SharedLibrary::open(name, error);
    if (!library)
        return std::nullopt;
    Api api;
// Each name adds one && term, so the chain stops at the first function that cannot be resolved,
// before curl_global_init is called.
#define VELNOR_LIBCURL_RESOLVE(function) &&library->resolve(api.function, #function, error)
    if (!(true VELNOR_LIBCURL_FUNCTIONS(VELNOR_LIBCURL_RESOLVE)))
        return std::nullopt;
#undef VELNOR_LIBCURL_RESOLVE
    // Not thread-safe in older releases: done here, where loading is serialised, before any handle exists.
    if (const CURLcode code = api.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        error = "не удалось подготовить библиотеку " + name + ": " + api.curl_easy_strerror(code);
        return std::nullopt;
    }
    return api;
}

const Api* load() {
    return loaded().table();
}

std::string loadFailure() {
    return loaded().failure();
}

} // namespace velnor::libcurl
