// Encoder units: the unit of "bitrate" and the medium of the encoder families that korvanta's users name.
#include "encoder_units.hpp"

#include <cstring>

namespace {

constexpr int kBps = 1;
constexpr int kKbps = 1000;

// Checked with gst-inspect-1.0 where the element is installed (GStreamer
// 1.22: x264enc, x265enc, openh264enc, avenc_aac, voaacenc, opusenc,
// lamemp3enc); the others from their plug-ins' own property texts.
constexpr EncoderFamily kFamilies[] = {
    // "Bitrate in kbit/sec"
    {"x264enc", kKbps, EncoderMedium::video},
    {"x265enc", kKbps, EncoderMedium::video},
    // "Bitrate (in bits per second)"
    {"openh264enc", kBps, EncoderMedium::video},
    // VA-API, the va plug-in and gstreamer-vaapi: "The desired bitrate expressed in kbps"
    {"vah264enc", kKbps, EncoderMedium::video},
    {"vah265enc", kKbps, EncoderMedium::video},
    {"vah264lpenc", kKbps, EncoderMedium::video},
    {"vah265lpenc", kKbps, EncoderMedium::video},
    {"vaapih264enc", kKbps, EncoderMedium::video},
    {"vaapih265enc", kKbps, EncoderMedium::video},
    // NVENC of the nvcodec plug-in: "Bitrate in kbit/sec"
    {"nvh264enc", kKbps, EncoderMedium::video},
    {"nvh265enc", kKbps, EncoderMedium::video},
    // NVIDIA's V4L2 encoders on Jetson: bit/s (their default is 4000000)
    {"nvv4l2h264enc", kBps, EncoderMedium::video},
    {"nvv4l2h265enc", kBps, EncoderMedium::video},
    // V4L2 memory-to-memory: upstream has no "bitrate" (the rate is the
    // control video_bitrate in extra-controls, bit/s); a build that adds one
    // follows the control's unit.
    {"v4l2h264enc", kBps, EncoderMedium::video},
    {"v4l2h265enc", kBps, EncoderMedium::video},
    // Rockchip MPP: the rate is "bps", bit/s; the same unit for a build that
    // calls it "bitrate".
    {"mpph264enc", kBps, EncoderMedium::video},
    {"mpph265enc", kBps, EncoderMedium::video},
    // audio encoders that pipelines for korvanta carry beside the video one
    {"avenc_aac", kBps, EncoderMedium::audio},
    {"voaacenc", kBps, EncoderMedium::audio},
    {"fdkaacenc", kBps, EncoderMedium::audio},
    {"opusenc", kBps, EncoderMedium::audio},
    {"lamemp3enc", kKbps, EncoderMedium::audio},
};

} // namespace

std::span<const EncoderFamily> known_encoder_families()
{
  return kFamilies;
}

const EncoderFamily *find_encoder_family(const char *factory)
{
  if (factory == nullptr)
    return nullptr;
  for (const EncoderFamily &f : kFamilies)
    if (strcmp(f.factory, factory) == 0)
      return &f;
  return nullptr;
}

bool is_audio_encoder(const char *factory, const char *klass)
{
  if (const EncoderFamily *f = find_encoder_family(factory))
    return f->medium == EncoderMedium::audio;
  return klass != nullptr && strstr(klass, "Audio") != nullptr && strstr(klass, "Video") == nullptr;
}
