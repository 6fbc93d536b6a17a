#pragma once
// Audio fixtures made at test time: a sine as samples, as a hand-written PCM WAV, and encoded by
// the platform's own encoders into any container (FLAC, MP3, Ogg Vorbis, M4A, ADTS AAC, Ogg Opus,
// WebM, ADPCM WAV), with encoder options where asked. Encoding goes through a temporary file,
// since the MP4 writer must seek.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace nuvro::test_support {

// Interleaved samples of a 440 Hz sine at half amplitude, the same on every channel.
inline std::vector<float> sine(std::uint32_t rate, std::uint16_t channels, double secs, double freq = 440.0) {
  const auto frames = static_cast<std::size_t>(std::llround(rate * secs));
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The 16 bytes of a WAV format chunk's body; `block` -1 is the true frame size.
inline void put_wav_format(std::vector<std::uint8_t>& out, std::uint16_t format_tag, std::uint16_t channels,
                           std::uint32_t rate, std::uint16_t bits, int block = -1) {
  const std::uint32_t align = block >= 0 ? static_cast<std::uint32_t>(block) : channels * (bits / 8u);
  put_le(out, format_tag, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, static_cast<std::uint64_t>(rate) * align, 4);
  put_le(out, align, 2);
  put_le(out, bits, 2);
}

// A RIFF WAV around raw little-endian sample bytes; `format_tag` 1 (integer PCM) or 3 (float).
// `data_size_claim` overrides the data chunk's stated size (a header that lies).
inline std::vector<std::uint8_t> wav_file(const std::vector<std::uint8_t>& data, std::uint32_t rate,
                                          std::uint16_t channels, std::uint16_t bits, std::uint16_t format_tag = 1,
                                          std::int64_t data_size_claim = -1) {
  std::vector<std::uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_le(out, 36 + data.size(), 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_wav_format(out, format_tag, channels, rate, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_le(out, data_size_claim >= 0 ? static_cast<std::uint64_t>(data_size_claim) : data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// 16-bit PCM WAV of the given integer samples (interleaved).
inline std::vector<std::uint8_t> wav_s16(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                         std::uint16_t channels) {
  std::vector<std::uint8_t> data;
  for (std::int16_t s : samples) put_le(data, static_cast<std::uint16_t>(s), 2);
  return wav_file(data, rate, channels, 16);
}

inline std::vector<std::uint8_t> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A scratch file removed at the end of the scope.
struct TempPath {
  std::string path;
  explicit TempPath(const std::string& suffix = "") {
    char tmpl[] = "/tmp/nuvro-speech-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    std::remove(tmpl);
    path = std::string(tmpl) + suffix;
  }
  ~TempPath() { std::remove(path.c_str()); }
  void write(const std::vector<std::uint8_t>& bytes) const { write_file(path, bytes); }
};

namespace detail {

inline void fill_frame(AVFrame* f, const std::vector<float>& pcm, std::size_t first, int channels) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int bps = av_get_bytes_per_sample(fmt);
  for (int i = 0; i < f->nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float v = pcm[(first + i) * channels + c];
      std::uint8_t* dst = planar ? f->extended_data[c] + i * bps : f->extended_data[0] + (i * channels + c) * bps;
      switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: *dst = static_cast<std::uint8_t>(std::lround(v * 127.0f) + 128); break;
        case AV_SAMPLE_FMT_S16: {
          const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
          std::memcpy(dst, &s, 2);
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          const auto s = static_cast<std::int32_t>(std::lround(static_cast<double>(v) * 2147483647.0));
          std::memcpy(dst, &s, 4);
          break;
        }
        case AV_SAMPLE_FMT_FLT: std::memcpy(dst, &v, 4); break;
        case AV_SAMPLE_FMT_DBL: {
          const double d = v;
          std::memcpy(dst, &d, 8);
          break;
        }
        default: throw std::runtime_error("fixture: unhandled sample format");
      }
    }
  }
}

inline void check(int r, const char* what) {
  if (r < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, buf, sizeof buf);
    throw std::runtime_error(std::string("fixture ") + what + ": " + buf);
  }
}

}  // namespace detail

// What an encoder is asked for beyond its defaults.
struct EncodeOptions {
  const char* sample_fmt = nullptr;  // e.g. "s32"; the encoder's first format by default
  int bits_per_raw_sample = 0;       // e.g. 24 with "s32"
  int compression_level = -1;        // the encoder's default
  int frame_size = 0;                // samples per frame; the encoder's choice by default
  std::vector<std::pair<std::string, std::string>> options;  // the encoder's own options
};

// `pcm` (interleaved) encoded with `encoder` into the container `muxer`.
inline std::vector<std::uint8_t> encode(const char* muxer, const char* encoder, const std::vector<float>& pcm,
                                        int rate, int channels, const EncodeOptions& opts = {}) {
  TempPath tmp;
  AVFormatContext* oc = nullptr;
  detail::check(avformat_alloc_output_context2(&oc, nullptr, muxer, tmp.path.c_str()), "muxer");
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (!codec) throw std::runtime_error(std::string("fixture: no encoder ") + encoder);
  AVStream* st = avformat_new_stream(oc, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_fmt = opts.sample_fmt ? av_get_sample_fmt(opts.sample_fmt)
                   : codec->sample_fmts ? codec->sample_fmts[0]
                                        : AV_SAMPLE_FMT_S16;
  ctx->bits_per_raw_sample = opts.bits_per_raw_sample;
  ctx->compression_level = opts.compression_level;
  if (opts.frame_size > 0) ctx->frame_size = opts.frame_size;
  ctx->sample_rate = rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->time_base = {1, rate};
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : opts.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);
  detail::check(avcodec_open2(ctx, codec, &options), "encoder open");
  // An option the encoder does not know is left in the dictionary: a fixture that is not what it
  // says fails here.
  const bool unknown = av_dict_count(options) != 0;
  av_dict_free(&options);
  if (unknown) throw std::runtime_error(std::string("fixture: ") + encoder + " ignores an option");
  detail::check(avcodec_parameters_from_context(st->codecpar, ctx), "parameters");
  st->time_base = ctx->time_base;
  detail::check(avio_open(&oc->pb, tmp.path.c_str(), AVIO_FLAG_WRITE), "open");
  detail::check(avformat_write_header(oc, nullptr), "header");
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    for (;;) {
      const int r = avcodec_receive_packet(ctx, pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      detail::check(r, "encode");
      av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
      pkt->stream_index = st->index;
      detail::check(av_interleaved_write_frame(oc, pkt), "write");
    }
  };
  const std::size_t frames = pcm.size() / channels;
  const int chunk = ctx->frame_size > 0 ? ctx->frame_size : 1024;
  for (std::size_t at = 0; at < frames; at += chunk) {
    frame->nb_samples = static_cast<int>(std::min<std::size_t>(chunk, frames - at));
    if (ctx->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
        frame->nb_samples < ctx->frame_size && !(codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME))
      break;  // the encoder takes only whole frames
    frame->format = ctx->sample_fmt;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    detail::check(av_frame_get_buffer(frame, 0), "frame");
    detail::fill_frame(frame, pcm, at, channels);
    frame->pts = static_cast<std::int64_t>(at);
    detail::check(avcodec_send_frame(ctx, frame), "send");
    av_frame_unref(frame);
    drain();
  }
  detail::check(avcodec_send_frame(ctx, nullptr), "flush");
  drain();
  detail::check(av_write_trailer(oc), "trailer");
  avio_closep(&oc->pb);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_free_context(oc);
  return read_whole(tmp.path);
}

}  // namespace nuvro::test_support
