#pragma once
// The FFmpeg functions the decoder calls, looked up in the libraries when the first file that
// needs them is decoded. Linking them would load the system's builds (and the hundred-odd
// libraries those bring: display, fonts, network, video codecs) into every process that imports
// the module, to decode audio that most never touch.
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace nuvro::speech::detail {

#define NUVRO_FFMPEG_FUNCTIONS(X)                                                                   \
  X(av_log_set_callback) X(av_log_format_line2) X(av_strerror) X(av_malloc) X(av_free) X(av_freep) \
  X(av_dict_set) X(av_dict_free) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref)              \
  X(av_sample_fmt_is_planar) X(av_get_packed_sample_fmt) X(av_get_sample_fmt_name)                 \
  X(av_codec_iterate) X(av_codec_is_decoder) X(avcodec_find_decoder) X(avcodec_get_name)           \
  X(avcodec_alloc_context3) X(avcodec_parameters_to_context) X(avcodec_open2)                      \
  X(avcodec_free_context) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc)       \
  X(av_packet_free) X(av_packet_unref) X(av_get_bits_per_sample) X(avio_alloc_context)             \
  X(avio_context_free) X(avio_feof) X(avformat_alloc_context) X(avformat_open_input)               \
  X(avformat_find_stream_info) X(avformat_close_input) X(av_read_frame)

struct FfmpegApi {
#define NUVRO_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
  NUVRO_FFMPEG_FUNCTIONS(NUVRO_FFMPEG_MEMBER)
#undef NUVRO_FFMPEG_MEMBER
};

// A table with every function, or why there is none (the loader's text).
struct FfmpegLoad {
  FfmpegApi api;
  std::string error;
  bool ok() const { return error.empty(); }
};

// The libraries of the major versions the decoder was built against.
std::span<const char* const> ffmpeg_libraries();

// "FFmpeg libraries not available: " + `why` (the loader's text), and what to install: FFmpeg is
// not shipped with the module, and only the major versions built against will do.
std::string ffmpeg_unavailable(std::string_view why);

// Opens `libraries` (kept open for the life of the process) and looks every function up in them.
FfmpegLoad load_ffmpeg(std::span<const char* const> libraries);

// The process's table, loaded on the first call.
const FfmpegLoad& ffmpeg();

}  // namespace nuvro::speech::detail
