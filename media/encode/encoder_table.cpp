#include "media/encode/encoder_table.hpp"

namespace varo::media::encode {

namespace {

// The hardware rows of the vendors whose encoders ffmpeg offers on every platform, and here VAAPI
// in the place of the system's own hardware encoder; it needs its device and an upload of the
// frames into GPU surfaces.
std::vector<std::string> vaapi_args() {
  return {"-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload"};
}
// The software rows: "superfast" is what holds 1080p at 60 fps, and the replay buffer's one-second
// key-frame grid must not be broken by scene-cut key frames.
std::vector<std::string> x26x_args() { return {"-preset", "superfast", "-sc_threshold", "0"}; }

struct CodecRows {
  std::vector<EncoderSpec> hardware;
  EncoderSpec software;
};

const CodecRows& rows(VideoCodec codec) {
  static const CodecRows kRows[] = {
      {{{"h264_nvenc", {}, true, "nvenc"},
        {"h264_qsv", {}, true, "qsv"},
        {"h264_amf", {}, true, "amf"},
        {"h264_vaapi", vaapi_args(), true, "mf-hw"}},
       {"libx264", x26x_args(), false, "mf-sw"}},
      {{{"hevc_nvenc", {}, true, "nvenc"},
        {"hevc_qsv", {}, true, "qsv"},
        {"hevc_amf", {}, true, "amf"},
        {"hevc_vaapi", vaapi_args(), true, "mf-hw"}},
       {"libx265", x26x_args(), false, "mf-sw"}},
      {{{"av1_nvenc", {}, true, "nvenc"},
        {"av1_qsv", {}, true, "qsv"},
        {"av1_amf", {}, true, "amf"},
        {"av1_vaapi", vaapi_args(), true, "mf-hw"}},
       {"libsvtav1", {}, false, "mf-sw"}},
  };
  return kRows[static_cast<int>(codec)];
}

}  // namespace

std::string_view codec_id(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::Hevc: return "hevc";
    case VideoCodec::Av1: return "av1";
  }
  return "h264";
}

std::string_view codec_label(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::Hevc: return "H.265";
    case VideoCodec::Av1: return "AV1";
  }
  return "H.264";
}

const std::vector<EncoderSpec>& hardware_rows(VideoCodec codec) { return rows(codec).hardware; }
const EncoderSpec& software_row(VideoCodec codec) { return rows(codec).software; }

}  // namespace varo::media::encode
