#include "engine/speech/detail/ffmpeg_api.hpp"

#include <dlfcn.h>
#include <vector>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/ffversion.h>
#include <libavutil/version.h>
#include <libswresample/version.h>

namespace nuvro::speech::detail {

std::span<const char* const> ffmpeg_libraries() {
  // Only the sonames of the headers compiled against: another major version lays its structures
  // out differently.
  static constexpr const char* kNames[] = {
      "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
      "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
      "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
  };
  return kNames;
}

std::string ffmpeg_unavailable(std::string_view why) {
  // FFMPEG_VERSION is the release built against ("5.1.9-0+deb12u1"); its first number is the
  // major version whose libraries share these sonames, so a system with only a later FFmpeg
  // (Debian 13's 7) has none of them. Debian names each library's package after its soname
  // (libavcodec.so.59: libavcodec59); libavcodec needs libswresample.
  const std::string_view release = FFMPEG_VERSION;
  const std::string_view major = release.substr(0, release.find_first_not_of("0123456789"));
  std::string out = "FFmpeg libraries not available: ";
  out += why;
  out += "; compressed audio needs the system's FFmpeg ";
  out += major.empty() ? release : major;
  out += " (libavcodec " AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) "); another major version will not do"
         " (on Debian 12: apt install libavformat" AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)
         " libavcodec" AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) " libavutil" AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)
         " libswresample" AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR) ")";
  return out;
}

FfmpegLoad load_ffmpeg(std::span<const char* const> libraries) {
  FfmpegLoad out;
  std::vector<void*> handles;
  for (const char* name : libraries) {
    void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      out.error = why ? why : std::string(name) + ": cannot be opened";
      return out;
    }
    handles.push_back(h);
  }
  auto find = [&](const char* symbol) -> void* {
    for (void* h : handles) {
      if (void* p = ::dlsym(h, symbol)) return p;
    }
    return nullptr;
  };
#define NUVRO_FFMPEG_LOOKUP(name)                                              \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(find(#name));        \
  if (!out.api.name) {                                                         \
    out.error = std::string("no function " #name " in the FFmpeg libraries");  \
    return out;                                                                \
  }
  NUVRO_FFMPEG_FUNCTIONS(NUVRO_FFMPEG_LOOKUP)
#undef NUVRO_FFMPEG_LOOKUP
  return out;
}

const FfmpegLoad& ffmpeg() {
  static const FfmpegLoad loaded = load_ffmpeg(ffmpeg_libraries());
  return loaded;
}

}  // namespace nuvro::speech::detail
