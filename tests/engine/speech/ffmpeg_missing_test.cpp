#include <gtest/gtest.h>

#include <string>

#include "engine/speech/detail/ffmpeg_api.hpp"
#include "engine/speech/error.hpp"

namespace nuvro::speech {
namespace {

// FFmpeg is not shipped with the module: a machine without it is told what to install, in the
// major versions the decoder was built against (FFmpeg 5.1 on Debian 12), and that a later FFmpeg
// (Debian 13 has 7) will not do.
TEST(FfmpegMissingTest, ErrorNamesTheFfmpegVersionAndThePackagesToInstall) {
  const char* const missing[] = {"libavutil-not-installed.so.0"};
  const detail::FfmpegLoad load = detail::load_ffmpeg(missing);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(SttError::audio_decode(detail::ffmpeg_unavailable(load.error)).display(),
            "audio decode failed: FFmpeg libraries not available: " + load.error +
                "; compressed audio needs the system's FFmpeg 5 (libavcodec 59); another major version "
                "will not do (on Debian 12: apt install libavformat59 libavcodec59 libavutil57 "
                "libswresample4)");
}

}  // namespace
}  // namespace nuvro::speech
