// Encoder units: the unit of "bitrate" and the medium of the encoder families that korvanta's users name.
#pragma once

#include <cstddef>
#include <span>

enum class EncoderMedium { video, audio };

struct EncoderFamily {
  const char *factory;
  int bitrate_div; // 1: "bitrate" in bit/s (name it venc_bps), 1000: kbit/s (venc_kbps)
  EncoderMedium medium;
};

// Every family the table knows, for tests that check it against the elements installed.
std::span<const EncoderFamily> known_encoder_families();

// The family of an element factory, or nullptr for one the table does not know.
const EncoderFamily *find_encoder_family(const char *factory);

// Whether an element of this factory and class metadata encodes audio: a
// family the table knows as audio, or an unknown one whose class says
// "Audio" and not "Video".
bool is_audio_encoder(const char *factory, const char *klass);
