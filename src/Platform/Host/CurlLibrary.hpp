#pragma once

// libcurl, loaded on the first request rather than at launch (it brings a dozen libraries of its own:
// HTTP/2, IDN, Kerberos, LDAP, SSH ...). Included by .cpp files only, never by public headers.

// Calls go through the table below, where curl.h's type-checking macros (which take the functions'
// names) would rewrite them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <optional>
#include <string>

namespace velnor::libcurl {

// Every libcurl function we call; a slot of the table each, resolved together when the library loads.
#define VELNOR_LIBCURL_FUNCTIONS(X)                                                                          \
    X(curl_global_init)                                                                                      \
    X(curl_easy_init)                                                                                        \
    X(curl_easy_cleanup)                                                                                     \
    X(curl_easy_setopt)                                                                                      \
    X(curl_easy_getinfo)                                                                                     \
    X(curl_easy_strerror)                                                                                    \
    X(curl_slist_append)                                                                                     \
    X(curl_slist_free_all)                                                                                   \
    X(curl_multi_init)                                                                                       \
    X(curl_multi_cleanup)                                                                                    \
    X(curl_multi_add_handle)                                                                                 \
    X(curl_multi_remove_handle)                                                                              \
    X(curl_multi_perform)                                                                                    \
    X(curl_multi_info_read)                                                                                  \
    X(curl_multi_poll)                                                                                       \
    X(curl_multi_wakeup)                                                                                     \
    X(curl_multi_timeout)

struct Api {
#define VELNOR_LIBCURL_SLOT(name) decltype(&::name) name = nullptr;
    VELNOR_LIBCURL_FUNCTIONS(VELNOR_LIBCURL_SLOT)
#undef VELNOR_LIBCURL_SLOT
};

// The file name of the library we were built against ("libcurl.so.4").
std::string installedName();

// Loads `name` and resolves the table, then initialises libcurl; none when that fails, with `error`
// naming the library or function.
std::optional<Api> loadApi(const std::string& name, std::string& error);

// libcurl for this process: loaded on the first call from any thread, once. Null when it could not be
// loaded; `loadFailure()` then says why.
const Api* load();
std::string loadFailure();

} // namespace velnor::libcurl
