#pragma once

// libpulse, loaded when the application first looks for a sound server rather than by the loader at
// launch (it brings its own common library, D-Bus and X11 client libraries). Included by .cpp files
// only, never by public headers.
#include <optional>
#include <pulse/pulseaudio.h>
#include <string>

namespace velnor::libpulse {

// Every libpulse function we call; a slot of the table each, resolved together when the library loads.
#define VELNOR_LIBPULSE_FUNCTIONS(X)                                                                         \
    X(pa_channel_map_init_extend)                                                                            \
    X(pa_context_connect)                                                                                    \
    X(pa_context_disconnect)                                                                                 \
    X(pa_context_get_server_info)                                                                            \
    X(pa_context_get_sink_info_list)                                                                         \
    X(pa_context_get_source_info_list)                                                                       \
    X(pa_context_get_source_output_info_list)                                                                \
    X(pa_context_get_state)                                                                                  \
    X(pa_context_new_with_proplist)                                                                          \
    X(pa_context_set_state_callback)                                                                         \
    X(pa_context_set_subscribe_callback)                                                                     \
    X(pa_context_subscribe)                                                                                  \
    X(pa_context_unref)                                                                                      \
    X(pa_frame_size)                                                                                         \
    X(pa_gettimeofday)                                                                                       \
    X(pa_operation_cancel)                                                                                   \
    X(pa_operation_get_state)                                                                                \
    X(pa_operation_unref)                                                                                    \
    X(pa_proplist_free)                                                                                      \
    X(pa_proplist_gets)                                                                                      \
    X(pa_proplist_new)                                                                                       \
    X(pa_proplist_sets)                                                                                      \
    X(pa_sample_spec_valid)                                                                                  \
    X(pa_stream_connect_playback)                                                                            \
    X(pa_stream_connect_record)                                                                              \
    X(pa_stream_disconnect)                                                                                  \
    X(pa_stream_drain)                                                                                       \
    X(pa_stream_drop)                                                                                        \
    X(pa_stream_get_state)                                                                                   \
    X(pa_stream_new)                                                                                         \
    X(pa_stream_peek)                                                                                        \
    X(pa_stream_set_read_callback)                                                                           \
    X(pa_stream_set_state_callback)                                                                          \
    X(pa_stream_unref)                                                                                       \
    X(pa_stream_write)                                                                                       \
    X(pa_threaded_mainloop_free)                                                                             \
    X(pa_threaded_mainloop_get_api)                                                                          \
    X(pa_threaded_mainloop_in_thread)                                                                        \
    X(pa_threaded_mainloop_lock)                                                                             \
    X(pa_threaded_mainloop_new)                                                                              \
    X(pa_threaded_mainloop_set_name)                                                                         \
    X(pa_threaded_mainloop_signal)                                                                           \
    X(pa_threaded_mainloop_start)                                                                            \
    X(pa_threaded_mainloop_stop)                                                                             \
    X(pa_threaded_mainloop_unlock)                                                                           \
    X(pa_threaded_mainloop_wait)                                                                             \
    X(pa_timeval_add)

struct Api {
#define VELNOR_LIBPULSE_SLOT(name) decltype(&::name) name = nullptr;
    VELNOR_LIBPULSE_FUNCTIONS(VELNOR_LIBPULSE_SLOT)
#undef VELNOR_LIBPULSE_SLOT
};

// The file name of the library we were built against ("libpulse.so.0").
std::string installedName();

// Loads `name` and resolves the table; none when that fails, with `error` naming the library or function.
std::optional<Api> loadApi(const std::string& name, std::string& error);

// libpulse for this process: loaded on the first call from any thread, once. Null when it could not be
// loaded; `loadFailure()` then says why.
const Api* load();
std::string loadFailure();

// The table, for code that works on a connection (which could only be made once load() succeeded).
inline const Api& api() {
    return *load();
}

} // namespace velnor::libpulse
