/*
 * Loads the FFmpeg libraries at run time and keeps one table of their functions for the process.
 * The first call to load() builds it in a function-local static, so the outcome, good or bad, is
 * kept and not retried. The helpers at the end call through that table and need a successful
 * load() first.
 */
#include "Platform/Audio/FfmpegSupport.hpp"

#include "Support/SharedLibrary.hpp"
#include "Support/SystemLog.hpp"

namespace velnor::ffmpeg {
namespace {

// "libavutil" with major 59 gives "libavutil.so.59".
std::string soname(const char* base, int major) {
    return std::string(base) + ".so." + std::to_string(major);
}

const LoadedTable<Api>& loaded() {
    static const LoadedTable<Api> table([](std::string& error) {
        auto api = loadApi(LibraryNames::installed(), error);
        if (!api) {
            // Said once here, since the converter's interface has no room for a reason.
            SystemLog("com.velnor.app", "FFmpeg").error("%{public}s", error);
            return api;
        }
        // The shift gives 268435456 bytes, 256 MiB, as the limit for a single allocation.
        api->av_max_alloc(std::size_t(256) << 20);
        api->av_log_set_level(AV_LOG_QUIET);
        return api;
    });
    return table;
}

} // namespace

LibraryNames LibraryNames::installed() {
    return {soname("libavutil", LIBAVUTIL_VERSION_MAJOR),
            soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR),
            soname("libavcodec", LIBAVCODEC_VERSION_MAJOR), soname("libavformat", LIBAVFORMAT_VERSION_MAJOR)};
}

std::optional<Api> loadApi(const LibraryNames& names, std::string& error) {
    Api api;
    // In dependency order, so that each library's own needs are already there.
    std::optional<SharedLibrary> library;
    auto open = [&](const std::string& name) {
        return (library = SharedLibrary::open(name, error)).has_value();
    };
// Each entry starts with &&, so a function list extends the open() before it into one condition.
// The first failure stops the chain, and error keeps its reason.
#define VELNOR_FFMPEG_RESOLVE(name) &&library->resolve(api.name, #name, error)
    const bool ok = open(names.avutil) VELNOR_FFMPEG_AVUTIL(VELNOR_FFMPEG_RESOLVE) &&
                    open(names.swresample) VELNOR_FFMPEG_SWRESAMPLE(VELNOR_FFMPEG_RESOLVE) &&
                    open(names.avcodec) VELNOR_FFMPEG_AVCODEC(VELNOR_FFMPEG_RESOLVE) &&
                    open(names.avformat) VELNOR_FFMPEG_AVFORMAT(VELNOR_FFMPEG_RESOLVE);
#undef VELNOR_FFMPEG_RESOLVE
    if (!ok)
        return std::nullopt;
    return api;
}

const Api* load() {
    return loaded().table();
}

std::string loadFailure() {
    return loaded().failure();
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    api().av_strerror(code, text, sizeof text);
    return text;
}

AVChannelLayout layoutFor(int channels) {
    AVChannelLayout layout{};
    api().av_channel_layout_default(&layout, channels);
    // A count that did not get a default layout is described by its number of channels alone.
    if (layout.nb_channels != channels) {
        api().av_channel_layout_uninit(&layout);
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.nb_channels = channels;
    }
    return layout;
}

} // namespace velnor::ffmpeg
