// The audio floor beside the libraries it stands on, on the same data in one run, ours and the
// reference interleaved, with the ratio of their medians:
//   - two minutes of 4096-frame float32 planar stereo 48 kHz buffers written as a 16-bit CAF track,
//     against libsndfile's sf_writef_float with clipping on (interleaving as any caller of it must), with
//     the allocations per buffer after the first;
//   - one minute of stereo 48 kHz encoded to AAC 64 kbit/s in an .m4a, against libavcodec's AAC encoder
//     and libavformat's MPEG-4 muxer called directly with the same settings (one thread, the sample rate
//     as the movie's time scale) on the same planar buffers, re-cut into the encoder's frames;
//   - two minutes of 44.1 kHz stereo converted to 48 kHz through the pull converter, against calling
//     libswresample directly with the same settings.
// The lengths keep one run of each under a few seconds on a loaded machine (the encoder is the slow
// one); the work per buffer is the same at any length, so the ratios and the rates do not depend on it.
#include "AllocationCounter.hpp"
#include "MedianRatios.hpp"
#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "ScratchFolder.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sndfile.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

using namespace velnor;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBufferFrames = 4096;
constexpr double kTrackSeconds = 120;
constexpr double kAacSeconds = 60;
constexpr double kResampleSeconds = 120;

// Ten seconds of a speech-like signal (pink-ish noise under two drifting tones, with rare overs),
// planar, cut into 4096-frame buffers that the benchmarks cycle through.
std::vector<PcmBuffer> makeBuffers(double rate, std::uint32_t channels) {
    // A fixed seed gives each run the same noise, so separate runs time the same data.
    std::mt19937 engine(14);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    const auto total = std::uint32_t(rate * 10);
    std::vector<PcmBuffer> buffers;
    // Filter memory, one slot per channel, which limits channels to eight. It lives outside the
    // buffer loop so the noise carries on smoothly from one buffer to the next.
    float low[8] = {};
    // The last buffer is filled whole even past total: 480000 frames at 48 kHz become 118 buffers,
    // and 441000 at 44.1 kHz become 108.
    for (std::uint32_t start = 0; start < total; start += kBufferFrames) {
        auto buffer = PcmBuffer::make(AudioStreamDescription::float32(rate, channels), kBufferFrames);
        for (std::uint32_t i = 0; i < kBufferFrames; ++i) {
            const double t = double(start + i) / rate;
            for (std::uint32_t c = 0; c < channels; ++c) {
                // A one-pole low-pass keeps nine tenths of the old value and adds a tenth of fresh
                // noise. The channels take turns drawing from one engine and the tone scales with
                // c + 1, so left and right differ.
                low[c] = 0.9f * low[c] + 0.1f * noise(engine);
                float s = low[c] + float(0.3 * std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t * (c + 1)));
                // The index runs across the whole signal, so at 48 kHz it hits 0, 48013 and so on
                // up to 480130: eleven overs per channel in each pass through the buffers.
                if ((start + i) % 48013 == 0)
                    s = 1.3f; // an over now and then, so the clipping path runs
                buffer->floatChannel(c)[i] = s;
            }
        }
        buffer->setFrameLength(kBufferFrames);
        buffers.push_back(std::move(*buffer));
    }
    return buffers;
}

// Built on the first call and then shared, so ours and the reference read the very same samples.
// The benchmarks call this before their timing loop, which keeps the generation out of the
// measured time.
const std::vector<PcmBuffer>& buffers48k() {
    static const auto buffers = makeBuffers(48000, 2);
    return buffers;
}

const std::vector<PcmBuffer>& buffers44k() {
    static const auto buffers = makeBuffers(44100, 2);
    return buffers;
}

// Seconds of audio handled per second of wall time.
void countAudio(benchmark::State& state, double seconds) {
    // kIsRate divides the total by the elapsed time, so this is called after the loop, when
    // iterations() is final. Two minutes of audio handled in half a second shows as 240.
    state.counters["audio_x_realtime"] =
        benchmark::Counter(double(state.iterations()) * seconds, benchmark::Counter::kIsRate);
}

// Whole buffers only; the remainder is dropped. At 48 kHz, 120 s gives 5760000 / 4096 = 1406
// buffers and 60 s gives 703; at 44.1 kHz, 120 s gives 1291.
std::int64_t buffersOfAudio(double rate, double seconds) {
    return std::int64_t(rate * seconds) / kBufferFrames;
}

const fs::path& scratchFolder() {
    static const velnor::bench::ScratchFolder folder("audio");
    return folder.path();
}

// ---- 1. CAF track writing -------------------------------------------------------------------------

void BM_CafTrack_ExtAudioFile(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = buffersOfAudio(48000, kTrackSeconds);
    const fs::path path = scratchFolder() / "track.caf";
    SndfileExtAudioFileService service;
    long allocated = 0;
    for (auto _ : state) {
        auto [status, file] =
            service.create(path, AudioFileType::caf, AudioStreamDescription::int16(48000, 2));
        if (!file || file->setClientFormat(buffers[0].format()) != AudioStatus::noErr)
            throw std::runtime_error("cannot create the track");
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            // The first write may set up working memory, so counting starts with the second
            // buffer. The flag is set before bufferList(), so anything that call allocates is
            // charged to the buffer too.
            counting.store(i > 0, std::memory_order_relaxed);
            const AudioBufferList list = buffer.bufferList();
            if (file->write(kBufferFrames, list) != AudioStatus::noErr)
                throw std::runtime_error("write failed");
        }
        // Counting stops before dispose(), so closing the file is timed but its allocations are
        // left out. The exchange reads the total and resets it for the next iteration.
        counting.store(false);
        allocated += allocations.exchange(0);
        file->dispose();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    // The divisor leaves out the uncounted first buffer: one iteration of 1406 buffers divides by
    // 1405. A value of -1 marks a build without the allocation hooks.
    state.counters["allocs_per_buffer"] =
        VELNOR_COUNTS_ALLOCATIONS ? double(allocated) / double(state.iterations() * (count - 1)) : -1;
    countAudio(state, kTrackSeconds);
}

void BM_CafTrack_SndfileDirect(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = buffersOfAudio(48000, kTrackSeconds);
    const fs::path path = scratchFolder() / "direct.caf";
    std::vector<float> interleaved(kBufferFrames * 2);
    for (auto _ : state) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file)
            throw std::runtime_error("cannot create the track");
        // Without clipping, libsndfile lets samples beyond full scale wrap when it converts float
        // to 16 bits, so the 1.3 overs would turn into large values of the opposite sign.
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            const float* left = buffer.floatChannel(0);
            const float* right = buffer.floatChannel(1);
            for (std::uint32_t f = 0; f < kBufferFrames; ++f) {
                interleaved[2 * f] = left[f];
                interleaved[2 * f + 1] = right[f];
            }
            if (sf_writef_float(file, interleaved.data(), kBufferFrames) != kBufferFrames)
                throw std::runtime_error("write failed");
        }
        sf_close(file);
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    countAudio(state, kTrackSeconds);
}

// ---- 2. AAC encoding --------------------------------------------------------------------------------

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    // With RUSAGE_SELF this is the user and system time of all threads in the process. The
    // microseconds may add up past a million: 1.6 s user and 0.7 s system give 1 + 1300000 / 1e6 =
    // 2.3.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_AacM4a_AudioFileOutput(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = buffersOfAudio(48000, kAacSeconds);
    const fs::path path = scratchFolder() / "merged.m4a";
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        auto file = createAudioFile(path, AudioFileSettings::aacAudio(48000, 2, 64000));
        for (std::int64_t i = 0; i < count; ++i)
            file->write(buffers[std::size_t(i) % buffers.size()]);
        // Closing is timed because the reference's flush, trailer and file close are timed too.
        file->close();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    // CPU time is read around the whole loop, so unlike the wall time it includes the file removal
    // done while timing is paused.
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / double(state.iterations());
    countAudio(state, kAacSeconds);
}

// The encoder and muxer our .m4a output stands on, called directly: what any program writing AAC with
// FFmpeg does, and nothing else.
void BM_AacM4a_FfmpegDirect(benchmark::State& state) {
    const auto& buffers = buffers48k();
    const std::int64_t count = buffersOfAudio(48000, kAacSeconds);
    const fs::path path = scratchFolder() / "direct.m4a";
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    auto check = [](bool ok, const char* what) {
        if (!ok)
            throw std::runtime_error(std::string("direct AAC: ") + what);
    };
    for (auto _ : state) {
        AVFormatContext* muxer = nullptr;
        check(avformat_alloc_output_context2(&muxer, nullptr, "ipod", path.c_str()) >= 0, "muxer");
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        AVStream* stream = avformat_new_stream(muxer, nullptr);
        AVCodecContext* encoder = avcodec_alloc_context3(codec);
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = 48000;
        av_channel_layout_default(&encoder->ch_layout, 2);
        encoder->bit_rate = 64000;
        encoder->time_base = AVRational{1, 48000};
        encoder->thread_count = 1;
        // A muxer with this flag wants the codec configuration in the file header, not in the
        // packets. It must be set before avcodec_open2, which produces that configuration; the
        // parameters are copied to the stream only afterwards.
        if (muxer->oformat->flags & AVFMT_GLOBALHEADER)
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(encoder, codec, nullptr) >= 0, "encoder");
        check(avcodec_parameters_from_context(stream->codecpar, encoder) >= 0, "parameters");
        stream->time_base = encoder->time_base;
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        frame->format = AV_SAMPLE_FMT_FLTP;
        // frame_size is known only once the encoder is open. Format, sample count and channel
        // layout must be set before av_frame_get_buffer, which sizes the planes from them.
        frame->nb_samples = encoder->frame_size;
        frame->sample_rate = 48000;
        av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        check(av_frame_get_buffer(frame, 0) >= 0, "frame");
        check(avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0, "file");
        AVDictionary* options = nullptr;
        av_dict_set_int(&options, "movie_timescale", 48000, 0);
        check(avformat_write_header(muxer, &options) >= 0, "header");
        av_dict_free(&options);

        std::int64_t pts = 0;
        // Hands one frame to the encoder, then passes the packets that are ready to the muxer; a
        // frame may yield none or several. A null frame marks the end of input, and the same loop
        // then writes out what the encoder still held.
        auto send = [&](AVFrame* f) {
            check(avcodec_send_frame(encoder, f) >= 0, "encode");
            while (avcodec_receive_packet(encoder, packet) == 0) {
                // avformat_write_header may have replaced the stream's time base, so timestamps
                // are converted from the encoder's 1/48000 units to the one the muxer settled on.
                av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
                packet->stream_index = stream->index;
                check(av_write_frame(muxer, packet) >= 0, "write");
                av_packet_unref(packet);
            }
        };
        int filled = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            // Copies what fits into the current encoder frame, sends it when full and goes on with
            // the rest of the buffer; filled carries over between buffers. With 1024-sample AAC
            // frames, the first buffer makes exactly four, with pts 0, 1024, 2048 and 3072.
            for (std::uint32_t at = 0; at < kBufferFrames;) {
                // The encoder may still hold a reference to the samples sent last, and new ones
                // must not overwrite them. Midway through a frame nothing new has been sent, so
                // one check at its start is enough.
                if (filled == 0)
                    check(av_frame_make_writable(frame) >= 0, "writable");
                const int n = std::min<int>(frame->nb_samples - filled, int(kBufferFrames - at));
                for (int c = 0; c < 2; ++c)
                    std::memcpy(reinterpret_cast<float*>(frame->data[c]) + filled,
                                buffer.floatChannel(c) + at, std::size_t(n) * sizeof(float));
                filled += n;
                at += std::uint32_t(n);
                if (filled == frame->nb_samples) {
                    frame->pts = pts;
                    pts += filled;
                    send(frame);
                    filled = 0;
                }
            }
        }
        // A short last frame is sent with its true length. The frame is allocated anew in each
        // iteration, so the reduced nb_samples does not carry over.
        if (filled > 0) {
            frame->nb_samples = filled;
            frame->pts = pts;
            send(frame);
        }
        // The encoder is drained before the trailer, because the trailer writes the index of the
        // packets and none can follow it.
        send(nullptr);
        check(av_write_trailer(muxer) >= 0, "trailer");
        avio_closep(&muxer->pb);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
        avformat_free_context(muxer);
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["cpu_s"] = (cpuSeconds(RUSAGE_SELF) - cpuBefore) / double(state.iterations());
    countAudio(state, kAacSeconds);
}

// ---- 3. Sample-rate conversion ----------------------------------------------------------------------

constexpr std::uint32_t kOutFrames = kBufferFrames * 48000 / 44100 + 1024;

void BM_Resample44To48_AudioConverter(benchmark::State& state) {
    const auto& buffers = buffers44k();
    const std::int64_t count = buffersOfAudio(44100, kResampleSeconds);
    const AudioStreamDescription out = AudioStreamDescription::float32(48000, 2);
    // Room for what one input buffer becomes at 48 kHz, about 4458 frames, plus 1024 spare: 5482
    // in all.
    auto output = PcmBuffer::make(out, kOutFrames);
    std::int64_t produced = 0;
    for (auto _ : state) {
        auto converter = AudioConverter::make(buffers[0].format(), out);
        std::int64_t next = 0;
        // The converter calls this when it needs input and gets one whole buffer, whatever count
        // it asked for. next lives outside the lambda, so reading goes on where the previous
        // convert() call stopped.
        auto input = [&](std::uint32_t) {
            if (next >= count)
                return ConverterInput::endOfStream();
            return ConverterInput::haveData(buffers[std::size_t(next++) % buffers.size()]);
        };
        for (;;) {
            const auto result = converter->convert(*output, input);
            // Added before the status is looked at, so frames delivered together with endOfStream
            // are included.
            produced += output->frameLength();
            benchmark::DoNotOptimize(output->floatChannel(1)[0]);
            if (result.status == AudioConverter::Status::endOfStream)
                break;
            if (result.status == AudioConverter::Status::error)
                throw std::runtime_error("conversion failed");
        }
    }
    // The 1291 buffers hold 5287936 input frames, about 5755577 at 48 kHz. Comparing this counter
    // within the pair shows whether both did the same amount of work.
    state.counters["frames_out"] = double(produced) / double(state.iterations());
    countAudio(state, kResampleSeconds);
}

void BM_Resample44To48_SwresampleDirect(benchmark::State& state) {
    const auto& buffers = buffers44k();
    const std::int64_t count = buffersOfAudio(44100, kResampleSeconds);
    auto output = PcmBuffer::make(AudioStreamDescription::float32(48000, 2), kOutFrames);
    std::int64_t produced = 0;
    for (auto _ : state) {
        AVChannelLayout stereo{};
        av_channel_layout_default(&stereo, 2);
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &stereo, AV_SAMPLE_FMT_FLTP, 44100,
                                0, nullptr) < 0 ||
            swr_init(swr) < 0)
            throw std::runtime_error("cannot make the resampler");
        std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(output->floatChannel(0)),
                                reinterpret_cast<std::uint8_t*>(output->floatChannel(1))};
        for (std::int64_t i = 0; i < count; ++i) {
            const PcmBuffer& buffer = buffers[std::size_t(i) % buffers.size()];
            const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(buffer.floatChannel(0)),
                                         reinterpret_cast<const std::uint8_t*>(buffer.floatChannel(1))};
            produced += swr_convert(swr, out, int(kOutFrames), in, int(kBufferFrames));
            benchmark::DoNotOptimize(output->floatChannel(1)[0]);
        }
        // A null input flushes the samples held in the filter. One call need not empty it, so the
        // loop runs until nothing more comes out.
        for (int n; (n = swr_convert(swr, out, int(kOutFrames), nullptr, 0)) > 0;)
            produced += n;
        swr_free(&swr);
    }
    state.counters["frames_out"] = double(produced) / double(state.iterations());
    countAudio(state, kResampleSeconds);
}

} // namespace

// One iteration already covers minutes of audio, so the medians need repetitions asked for on the
// command line. UseRealTime makes the rate counters divide by wall time instead of the main
// thread's CPU time.
BENCHMARK(BM_CafTrack_ExtAudioFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CafTrack_SndfileDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AacM4a_AudioFileOutput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AacM4a_FfmpegDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Resample44To48_AudioConverter)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Resample44To48_SwresampleDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The names must match the functions registered above, or the table prints "(not run)" for the
// pair. With the goals at 0, no pair is judged met or missed.
int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"CAF track, 2 min", "BM_CafTrack_ExtAudioFile", "BM_CafTrack_SndfileDirect", 0},
         {"AAC .m4a, 1 min", "BM_AacM4a_AudioFileOutput", "BM_AacM4a_FfmpegDirect", 0},
         {"resample 44.1->48 kHz, 2 min", "BM_Resample44To48_AudioConverter",
          "BM_Resample44To48_SwresampleDirect", 0}});
}
