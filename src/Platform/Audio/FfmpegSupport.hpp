#pragma once

// Shared by the FFmpeg-based audio code; included by .cpp files only, never by public headers.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace velnor::ffmpeg {

// Caps every FFmpeg allocation and quiets its logging, once per process, before our first FFmpeg call:
// a hostile header (a table claiming billions of entries) then fails with an error instead of taking
// gigabytes. Our own buffers stay far below the cap.
void prepare();

// FFmpeg's text for an error code.
std::string errorText(int code);

// A channel layout for `channels`: the usual one where FFmpeg has it, else channels in unspecified order.
AVChannelLayout layoutFor(int channels);

} // namespace velnor::ffmpeg
