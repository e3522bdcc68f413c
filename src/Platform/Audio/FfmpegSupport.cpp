#include "Platform/Audio/FfmpegSupport.hpp"

#include <mutex>

namespace velnor::ffmpeg {

void prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_max_alloc(std::size_t(256) << 20);
        av_log_set_level(AV_LOG_QUIET);
    });
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

AVChannelLayout layoutFor(int channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    if (layout.nb_channels != channels) {
        av_channel_layout_uninit(&layout);
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.nb_channels = channels;
    }
    return layout;
}

} // namespace velnor::ffmpeg
