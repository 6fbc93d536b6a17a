#include "engine/speech/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/text.hpp"
#include "engine/speech/detail/decode_paths.hpp"
#include "engine/speech/detail/ffmpeg_api.hpp"
#include "engine/speech/detail/huge_pages.hpp"
#include "engine/speech/detail/sample_convert.hpp"

namespace nuvro::speech {

namespace {

// Only called once the libraries are loaded.
const detail::FfmpegApi& av() { return detail::ffmpeg().api; }

constexpr std::string_view kLogTarget = "nuvro_speech::ffmpeg";

// The library's failures come back as values; what it says on the way is diagnostics only.
log::Level level_of(int av_level) {
  if (av_level <= AV_LOG_FATAL) return log::Level::Warn;
  if (av_level <= AV_LOG_ERROR) return log::Level::Info;
  if (av_level <= AV_LOG_WARNING) return log::Level::Debug;
  return log::Level::Trace;
}

void log_callback(void* avcl, int av_level, const char* fmt, va_list vl) {
  if (av_level < 0) return;  // AV_LOG_QUIET
  const log::Level level = level_of(av_level);
  if (!log::enabled(level, kLogTarget)) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  va_copy(copy, vl);
  av().av_log_format_line2(avcl, av_level, fmt, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::event(level, kLogTarget, text);
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av().av_log_set_callback(log_callback); });
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av().av_strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
  return buf;
}

// Decoders: PCM, ADPCM, MP3, FLAC, Vorbis and AAC; nothing else is ever opened.
bool decoder_allowed(AVCodecID id) {
  if (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_AMR_NB) return true;  // PCM and ADPCM
  switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_AAC: return true;
    default: return false;
  }
}

// The names of the allowed decoders, for the stream analysis the container reader runs.
const std::string& decoder_allow_list() {
  static const std::string names = [] {
    std::string out;
    void* it = nullptr;
    while (const AVCodec* c = av().av_codec_iterate(&it)) {
      if (!av().av_codec_is_decoder(c) || !decoder_allowed(c->id)) continue;
      if (!out.empty()) out += ',';
      out += c->name;
    }
    return out;
  }();
  return names;
}

// Container readers: WAV, MP3, FLAC, Ogg, MP4/M4A (mov) and ADTS AAC.
constexpr const char* kDemuxerAllowList = "wav,mp3,flac,ogg,mov,aac";

struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

int read_memory(void* opaque, std::uint8_t* buf, int n) {
  auto* s = static_cast<MemorySource*>(opaque);
  if (s->pos >= s->size) return AVERROR_EOF;
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<MemorySource*>(opaque);
  const auto size = static_cast<std::int64_t>(s->size);
  std::int64_t to = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = static_cast<std::int64_t>(s->pos) + offset; break;
    case SEEK_END: to = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (to < 0) return AVERROR(EINVAL);
  s->pos = static_cast<std::size_t>(std::min(to, size));
  return to;
}

// Nested opens (playlists, references, external tracks) are never allowed: only the given
// bytes are read.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct IoFree {
  void operator()(AVIOContext* pb) const {
    av().av_freep(&pb->buffer);
    av().avio_context_free(&pb);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { av().avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av().av_dict_free(&d); }
};

SttError decode_error(std::string text) { return SttError::audio_decode(std::move(text)); }

bool sample_kind(int format, detail::SampleKind& kind, bool& planar) {
  using K = detail::SampleKind;
  planar = av().av_sample_fmt_is_planar(static_cast<AVSampleFormat>(format)) != 0;
  switch (av().av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8: kind = K::U8; return true;
    case AV_SAMPLE_FMT_S16: kind = K::S16; return true;
    case AV_SAMPLE_FMT_S32: kind = K::S32; return true;
    case AV_SAMPLE_FMT_S64: kind = K::S64; return true;
    case AV_SAMPLE_FMT_FLT: kind = K::F32; return true;
    case AV_SAMPLE_FMT_DBL: kind = K::F64; return true;
    default: return false;
  }
}

class Decoder {
 public:
  Decoder(AVCodecContext* ctx, PcmBuffer& out, const AudioLimits& limits) : ctx_(ctx), out_(out), limits_(limits) {}

  // Takes every frame the decoder has ready. False once the stream changed its rate or channel
  // count (the rest is not appended: one buffer never mixes two interleaves).
  SttResult<bool> take_frames(AVFrame* frame) {
    for (;;) {
      const int r = av().avcodec_receive_frame(ctx_, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return stt_fail(decode_error("decode: " + av_text(r)));
      const bool changed = frame->sample_rate != static_cast<int>(out_.sample_rate) ||
                           frame->ch_layout.nb_channels != static_cast<int>(out_.channels);
      if (changed) {
        av().av_frame_unref(frame);
        return false;
      }
      detail::SampleKind kind;
      bool planar = false;
      if (!sample_kind(frame->format, kind, planar)) {
        const char* name = av().av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
        av().av_frame_unref(frame);
        return stt_fail(decode_error(std::string("decode: unsupported sample format ") + (name ? name : "?")));
      }
      const auto frames = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
      auto room = check_room(frames);
      if (room) detail::append_samples(out_.samples, kind, planar, frame->extended_data, frames, out_.channels);
      av().av_frame_unref(frame);
      if (!room) return stt_fail(room.error());
    }
  }

  // Packed samples as they are in the packet (little-endian PCM needs no decoder pass).
  SttResult<void> append_packed(detail::SampleKind kind, const std::uint8_t* data, std::size_t frames) {
    auto room = check_room(frames);
    if (!room) return room;
    detail::append_samples(out_.samples, kind, false, &data, frames, out_.channels);
    return {};
  }

 private:
  SttResult<void> check_room(std::size_t frames) const {
    if (!detail::within_sample_cap(out_.samples.size(), static_cast<std::uint64_t>(frames) * out_.channels, limits_))
      return stt_fail(detail::decoded_sample_cap(limits_));
    return {};
  }

  AVCodecContext* ctx_;
  PcmBuffer& out_;
  const AudioLimits& limits_;
};

// Little-endian PCM whose packets are already packed samples of one of the converter's kinds.
std::optional<detail::SampleKind> packed_pcm_kind(AVCodecID id) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  switch (id) {
    case AV_CODEC_ID_PCM_U8: return detail::SampleKind::U8;
    case AV_CODEC_ID_PCM_S16LE: return detail::SampleKind::S16;
    case AV_CODEC_ID_PCM_S32LE: return detail::SampleKind::S32;
    case AV_CODEC_ID_PCM_S64LE: return detail::SampleKind::S64;
    case AV_CODEC_ID_PCM_F32LE: return detail::SampleKind::F32;
    case AV_CODEC_ID_PCM_F64LE: return detail::SampleKind::F64;
    default: return std::nullopt;
  }
}

// The first audio track that names a codec, or -1.
int first_audio_track(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) return static_cast<int>(i);
  }
  return -1;
}

bool header_is_exact(const AVCodecParameters* par) {
  const bool codec = (par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_AMR_NB) ||
                     par->codec_id == AV_CODEC_ID_FLAC || par->codec_id == AV_CODEC_ID_VORBIS;
  return codec && par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
}

}  // namespace

SttResult<PcmBuffer> detail::decode_with_ffmpeg(std::span<const std::uint8_t> bytes,
                                                const std::optional<std::string>& hint, const AudioLimits& limits) {
  if (const FfmpegLoad& lib = ffmpeg(); !lib.ok())
    return stt_fail(decode_error(detail::ffmpeg_unavailable(lib.error)));
  route_library_log();
  MemorySource src{bytes.data(), bytes.size()};
  constexpr int kIoBuffer = 1 << 16;
  auto* io_buf = static_cast<std::uint8_t*>(av().av_malloc(kIoBuffer));
  if (!io_buf) return stt_fail(decode_error("ffmpeg probe: " + av_text(AVERROR(ENOMEM))));
  std::unique_ptr<AVIOContext, IoFree> pb(
      av().avio_alloc_context(io_buf, kIoBuffer, 0, &src, read_memory, nullptr, seek_memory));
  if (!pb) {
    av().av_free(io_buf);
    return stt_fail(decode_error("ffmpeg probe: " + av_text(AVERROR(ENOMEM))));
  }
  AVFormatContext* raw = av().avformat_alloc_context();
  if (!raw) return stt_fail(decode_error("ffmpeg probe: " + av_text(AVERROR(ENOMEM))));
  raw->pb = pb.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_open;
  AVDictionary* opts_raw = nullptr;
  av().av_dict_set(&opts_raw, "format_whitelist", kDemuxerAllowList, 0);
  av().av_dict_set(&opts_raw, "protocol_whitelist", "", 0);
  av().av_dict_set(&opts_raw, "codec_whitelist", decoder_allow_list().c_str(), 0);
  // The WAV reader's packets default to 4 KiB; large ones cut the per-packet work of PCM.
  av().av_dict_set(&opts_raw, "max_size", "1048576", 0);
  // The raw readers (FLAC, ADTS) hand their parser 1 KiB at a time by default.
  av().av_dict_set(&opts_raw, "raw_packet_size", "65536", 0);
  std::unique_ptr<AVDictionary, DictFree> opts(opts_raw);
  // The name only carries the hint: the probe tries readers for that extension first.
  const std::string url = hint ? "input." + *hint : "input";
  AVDictionary* o = opts.release();
  int r = av().avformat_open_input(&raw, url.c_str(), nullptr, &o);  // frees `raw` on failure
  opts.reset(o);
  if (r < 0) return stt_fail(decode_error("ffmpeg probe: " + av_text(r)));
  std::unique_ptr<AVFormatContext, FormatFree> fmt(raw);
  // Stream analysis reads and decodes ahead (up to 5 MB); it is skipped where the header is
  // exact: PCM, ADPCM, FLAC and Vorbis state their rate and channels in it, while AAC (SBR
  // doubles the rate) and MP3 are confirmed from the data.
  int index = first_audio_track(fmt.get());
  if (index < 0 || !header_is_exact(fmt->streams[index]->codecpar)) {
    r = av().avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0) return stt_fail(decode_error("ffmpeg probe: " + av_text(r)));
    index = first_audio_track(fmt.get());
  }
  if (index < 0) return stt_fail(decode_error("no decodable track"));
  AVStream* stream = fmt->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  if (par->sample_rate <= 0) return stt_fail(decode_error("track missing sample rate"));
  if (par->ch_layout.nb_channels <= 0 || par->ch_layout.nb_channels > 0xFFFF)
    return stt_fail(decode_error("track missing channel layout"));

  if (!decoder_allowed(par->codec_id))
    return stt_fail(decode_error(std::string("codec: no decoder for ") + av().avcodec_get_name(par->codec_id)));
  const AVCodec* codec = av().avcodec_find_decoder(par->codec_id);
  if (!codec) return stt_fail(decode_error(std::string("codec: no decoder for ") + av().avcodec_get_name(par->codec_id)));
  std::unique_ptr<AVCodecContext, CodecFree> ctx(av().avcodec_alloc_context3(codec));
  if (!ctx) return stt_fail(decode_error("codec: " + av_text(AVERROR(ENOMEM))));
  r = av().avcodec_parameters_to_context(ctx.get(), par);
  if (r < 0) return stt_fail(decode_error("codec: " + av_text(r)));
  ctx->pkt_timebase = stream->time_base;
  // A damaged packet fails the call instead of being concealed.
  ctx->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
  r = av().avcodec_open2(ctx.get(), codec, nullptr);
  if (r < 0) return stt_fail(decode_error("codec: " + av_text(r)));

  PcmBuffer out;
  out.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  out.channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
  std::unique_ptr<AVPacket, PacketFree> pkt(av().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av().av_frame_alloc());
  if (!pkt || !frame) return stt_fail(decode_error("decode: " + av_text(AVERROR(ENOMEM))));
  Decoder dec(ctx.get(), out, limits);
  const bool pcm = par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
  const int pcm_block = pcm ? par->block_align : 0;
  const std::optional<detail::SampleKind> packed =
      pcm_block == par->ch_layout.nb_channels * (av().av_get_bits_per_sample(par->codec_id) / 8)
          ? packed_pcm_kind(par->codec_id)
          : std::nullopt;
  // Packed PCM is taken as the bytes it is. The WAV reader guesses from 16-bit data whether it
  // hides a compressed stream, and on a match its parser would drop every byte between frames.
  if (packed) fmt->flags |= AVFMT_FLAG_NOPARSE;
  // PCM cannot decode to more samples than its bytes hold; compressed audio starts with one sample
  // per input byte (about what lossless coding gives) and grows from there. Room never touched
  // costs no memory.
  const int bits = pcm ? av().av_get_bits_per_sample(par->codec_id) : 0;
  detail::reserve_decoded(out, bits >= 8 ? bytes.size() / static_cast<std::uint64_t>(bits / 8) : bytes.size(),
                          limits);
  for (;;) {
    r = av().av_read_frame(fmt.get(), pkt.get());
    if (r == AVERROR_EOF || (r < 0 && av().avio_feof(fmt->pb))) break;  // end of data, however it ends
    if (r < 0) return stt_fail(decode_error("packet: " + av_text(r)));
    if (pkt->stream_index != index) {
      av().av_packet_unref(pkt.get());
      continue;
    }
    // A file cut short ends in a partial frame of PCM; what is there decodes, whole frames only.
    if (pcm_block > 0 && pkt->size % pcm_block != 0) {
      pkt->size -= pkt->size % pcm_block;
      if (pkt->size == 0) {
        av().av_packet_unref(pkt.get());
        continue;
      }
    }
    if (packed && pcm_block > 0) {
      auto added = dec.append_packed(*packed, pkt->data, static_cast<std::size_t>(pkt->size / pcm_block));
      av().av_packet_unref(pkt.get());
      if (!added) return stt_fail(added.error());
      continue;
    }
    r = av().avcodec_send_packet(ctx.get(), pkt.get());
    av().av_packet_unref(pkt.get());
    if (r < 0 && r != AVERROR(EAGAIN)) return stt_fail(decode_error("decode: " + av_text(r)));
    auto more = dec.take_frames(frame.get());
    if (!more) return stt_fail(more.error());
    if (!*more) return out;
  }
  // What the decoder still holds (codec delay) comes out once the input is over.
  r = av().avcodec_send_packet(ctx.get(), nullptr);
  if (r < 0 && r != AVERROR_EOF) return stt_fail(decode_error("decode: " + av_text(r)));
  auto rest = dec.take_frames(frame.get());
  if (!rest) return stt_fail(rest.error());
  return out;
}

SttError detail::decoded_sample_cap(const AudioLimits& limits) {
  return decode_error("decoded audio exceeds " + std::to_string(limits.max_decoded_samples) + " samples");
}

bool detail::within_sample_cap(std::size_t have, std::uint64_t add, const AudioLimits& limits) {
  return add <= limits.max_decoded_samples && have <= limits.max_decoded_samples - add;
}

void detail::reserve_decoded(PcmBuffer& out, std::uint64_t room, const AudioLimits& limits) {
  constexpr std::uint64_t kMaxUpFront = std::uint64_t{1} << 26;
  out.samples.reserve(static_cast<std::size_t>(std::min({room, limits.max_decoded_samples, kMaxUpFront})));
  detail::advise_huge_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
}

namespace {

SttResult<PcmBuffer> decode_bytes(std::span<const std::uint8_t> bytes, const std::optional<std::string>& hint,
                                  const AudioLimits& limits) {
  if (auto plain = detail::decode_plain_wav(bytes, limits)) return std::move(*plain);
  if (auto plain = detail::decode_plain_flac(bytes, limits)) return std::move(*plain);
  return detail::decode_with_ffmpeg(bytes, hint, limits);
}

}  // namespace

std::optional<std::string> path_format_hint(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

std::string_view format_hint(const AudioFormat& format) {
  switch (format.kind) {
    case AudioFormat::Kind::Pcm: return "wav";
    case AudioFormat::Kind::Mulaw: return "raw";
    default: return format.name();
  }
}

SttResult<PcmBuffer> decode_to_pcm(AudioInput input, const AudioLimits& limits) {
  if (auto* f = std::get_if<AudioInput::File>(&input.value)) {
    auto hint = path_format_hint(f->path);
    auto bytes = read_audio_file(f->path, limits.max_file_bytes);
    if (!bytes) return stt_fail(bytes.error());
    return decode_bytes(*bytes, hint, limits);
  }
  if (auto* b = std::get_if<AudioInput::Bytes>(&input.value)) {
    static const std::vector<std::uint8_t> kEmpty;
    const std::vector<std::uint8_t>& data = b->data ? *b->data : kEmpty;
    return decode_bytes(data, std::string(format_hint(b->format)), limits);
  }
  return stt_fail(decode_error("decode_to_pcm called with already-decoded PCM input"));
}

}  // namespace nuvro::speech
