#pragma once

// Shared by the FFmpeg-based audio code; included by .cpp files only, never by public headers.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <optional>
#include <string>

namespace velnor::ffmpeg {

// Every FFmpeg function we call, by the library that exports it. FFmpeg is loaded when first used, not
// at launch (libavformat alone brings over a hundred libraries), so calls go through a table.
#define VELNOR_FFMPEG_AVUTIL(X)                                                                              \
    X(av_max_alloc)                                                                                          \
    X(av_log_set_level)                                                                                      \
    X(av_strerror)                                                                                           \
    X(av_malloc)                                                                                             \
    X(av_free)                                                                                               \
    X(av_freep)                                                                                              \
    X(av_dict_set_int)                                                                                       \
    X(av_dict_free)                                                                                          \
    X(av_channel_layout_default)                                                                             \
    X(av_channel_layout_copy)                                                                                \
    X(av_channel_layout_uninit)                                                                              \
    X(av_frame_alloc)                                                                                        \
    X(av_frame_free)                                                                                         \
    X(av_frame_get_buffer)                                                                                   \
    X(av_frame_make_writable)
#define VELNOR_FFMPEG_SWRESAMPLE(X)                                                                          \
    X(swr_alloc_set_opts2)                                                                                   \
    X(swr_set_matrix)                                                                                        \
    X(swr_init)                                                                                              \
    X(swr_convert)                                                                                           \
    X(swr_free)
#define VELNOR_FFMPEG_AVCODEC(X)                                                                             \
    X(avcodec_find_encoder_by_name)                                                                          \
    X(avcodec_alloc_context3)                                                                                \
    X(avcodec_free_context)                                                                                  \
    X(avcodec_open2)                                                                                         \
    X(avcodec_parameters_to_context)                                                                         \
    X(avcodec_parameters_from_context)                                                                       \
    X(avcodec_send_packet)                                                                                   \
    X(avcodec_receive_frame)                                                                                 \
    X(avcodec_send_frame)                                                                                    \
    X(avcodec_receive_packet)                                                                                \
    X(av_packet_alloc)                                                                                       \
    X(av_packet_free)                                                                                        \
    X(av_packet_unref)                                                                                       \
    X(av_packet_rescale_ts)
#define VELNOR_FFMPEG_AVFORMAT(X)                                                                            \
    X(avio_alloc_context)                                                                                    \
    X(avio_context_free)                                                                                     \
    X(avio_open)                                                                                             \
    X(avio_closep)                                                                                           \
    X(av_probe_input_buffer2)                                                                                \
    X(avformat_alloc_context)                                                                                \
    X(avformat_open_input)                                                                                   \
    X(avformat_close_input)                                                                                  \
    X(av_find_best_stream)                                                                                   \
    X(av_read_frame)                                                                                         \
    X(av_guess_format)                                                                                       \
    X(avformat_alloc_output_context2)                                                                        \
    X(avformat_free_context)                                                                                 \
    X(avformat_new_stream)                                                                                   \
    X(avformat_write_header)                                                                                 \
    X(av_write_frame)                                                                                        \
    X(av_write_trailer)

struct Api {
#define VELNOR_FFMPEG_SLOT(name) decltype(&::name) name = nullptr;
    VELNOR_FFMPEG_AVUTIL(VELNOR_FFMPEG_SLOT)
    VELNOR_FFMPEG_SWRESAMPLE(VELNOR_FFMPEG_SLOT)
    VELNOR_FFMPEG_AVCODEC(VELNOR_FFMPEG_SLOT)
    VELNOR_FFMPEG_AVFORMAT(VELNOR_FFMPEG_SLOT)
#undef VELNOR_FFMPEG_SLOT
};

// The file names of the four libraries, with the major versions of the headers we compiled against.
struct LibraryNames {
    std::string avutil, swresample, avcodec, avformat;
    static LibraryNames installed();
};

// Loads the libraries and resolves the table; none when that fails, with `error` naming the library or
// function.
std::optional<Api> loadApi(const LibraryNames& names, std::string& error);

// FFmpeg for this process: loaded on the first call from any thread, once; then every FFmpeg allocation
// is capped and its logging quiet, so a hostile header (a table claiming billions of entries) fails with
// an error instead of taking gigabytes (our own buffers stay far below the cap). Null when it could not
// be loaded; `loadFailure()` then says why.
const Api* load();
std::string loadFailure();

// The table, for code that has already had a non-null load().
inline const Api& api() {
    return *load();
}

// FFmpeg's text for an error code.
std::string errorText(int code);

// A channel layout for `channels`: the usual one where FFmpeg has it, else channels in unspecified order.
AVChannelLayout layoutFor(int channels);

} // namespace velnor::ffmpeg
