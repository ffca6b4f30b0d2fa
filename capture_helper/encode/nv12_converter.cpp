#include "capture_helper/encode/nv12_converter.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "capture_helper/encode/bgra_nv12.hpp"

namespace lumo::capture {

namespace {

std::uint32_t FitDimension(double scale, std::uint32_t presentation, std::uint32_t output) {
  auto fitted = static_cast<std::int64_t>(std::nearbyint(scale * presentation));  // ties to even
  fitted &= ~std::int64_t{1};
  fitted = std::clamp<std::int64_t>(fitted, 2, output);
  return static_cast<std::uint32_t>(fitted);
}

const libyuv::YuvConstants* MatrixFor(std::int32_t color_space) {
  switch (color_space) {
    case 7: return &libyuv::kYuvJPEGConstants;
    case 8: return &libyuv::kYuvH709Constants;
    case 9: return &libyuv::kYuvF709Constants;
    default: return &libyuv::kYuvI601Constants;
  }
}

void FillBlack(Texture& t) {
  if (t.format == TextureFormat::Nv12) {
    const std::size_t luma = static_cast<std::size_t>(t.width) * t.height;
    std::memset(t.data.data(), 16, luma);
    std::memset(t.data.data() + luma, 128, t.data.size() - luma);
  } else {
    for (std::size_t i = 0; i < t.data.size(); i += 4) {
      t.data[i] = t.data[i + 1] = t.data[i + 2] = 0;
      t.data[i + 3] = 255;
    }
  }
}

// NV12 scaled to its letterboxed place in an NV12 output `ow` pixels wide; libyuv's result.
int ScaleNv12Into(const ImageView& input, int si, int sh, Texture& out, const LetterboxRect& rect, std::uint32_t ow,
                  std::vector<std::uint8_t>& scaled) {
  const int fw = static_cast<int>(rect.right - rect.left);
  const int fh = static_cast<int>(rect.bottom - rect.top);
  scaled.resize(static_cast<std::size_t>(fw) * fh * 3 / 2);
  const int rc = libyuv::NV12Scale(input.data, static_cast<int>(input.stride), input.uv, static_cast<int>(input.stride),
                                   si, sh, scaled.data(), fw, scaled.data() + static_cast<std::size_t>(fw) * fh, fw, fw,
                                   fh, libyuv::kFilterBilinear);
  for (int y = 0; y < fh; ++y)
    std::memcpy(out.data.data() + static_cast<std::size_t>(rect.top + y) * ow + rect.left,
                scaled.data() + static_cast<std::size_t>(y) * fw, fw);
  for (int y = 0; y < fh / 2; ++y)
    std::memcpy(out.uv() + static_cast<std::size_t>(rect.top / 2 + y) * ow + rect.left,
                scaled.data() + static_cast<std::size_t>(fw) * fh + static_cast<std::size_t>(y) * fw, fw);
  return rc;
}

// Waking the helpers costs CPU on every frame, so they share only what is worth it in
// latency: a scaling pass, or a picture larger than 720p converted in place (about a
// millisecond of one core at 1080p). Up to 720p one core converts in place in a
// fraction of a millisecond.
std::size_t BandCount(int fw, int fh, bool scale) {
  constexpr std::size_t kOneCorePixels = 1280 * 720;
  const bool split = scale || static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh) > kOneCorePixels;
  return split ? std::clamp<std::size_t>(static_cast<std::size_t>(fh) / 64, 1, 8) : 1;
}

// A picture of 32-bit BGRA rows.
struct BgraRows {
  const std::uint8_t* data;
  int stride, width, height;
};

// Scaled and converted band by band on a few threads: each band's scaled rows are
// still in cache when they are converted. A picture that already has the fitted
// size is converted in place, without a scaling pass, in one pass over its pixels.
// `scratch` holds the scaled picture when it is scaled; without a pool it runs as one band.
bool ToNv12InBands(const BgraRows& src, Texture& out, const LetterboxRect& rect, std::uint32_t ow,
                   std::vector<std::uint8_t>& scratch, BandPool* pool, std::size_t bands) {
  const int fw = static_cast<int>(rect.right - rect.left);
  const int fh = static_cast<int>(rect.bottom - rect.top);
  const bool scale = fw != src.width || fh != src.height;
  std::uint8_t* const y_out = out.data.data() + static_cast<std::size_t>(rect.top) * ow + rect.left;
  std::uint8_t* const uv_out = out.uv() + static_cast<std::size_t>(rect.top / 2) * ow + rect.left;
  // Band edges on even rows: two rows share each chroma row.
  auto edge = [&](std::size_t b) { return b == bands ? fh : static_cast<int>((fh * b / bands) & ~std::size_t{1}); };
  auto band = [&](std::size_t b) {
    const int top = edge(b), rows = edge(b + 1) - top;
    const std::uint8_t* from = src.data + static_cast<std::size_t>(top) * src.stride;
    int from_stride = src.stride;
    int r = 0;
    if (scale) {
      r |= libyuv::ARGBScaleClip(src.data, src.stride, src.width, src.height, scratch.data(), fw * 4, fw, fh, 0, top,
                                 fw, rows, libyuv::kFilterBilinear);
      from = scratch.data() + static_cast<std::size_t>(top) * fw * 4;
      from_stride = fw * 4;
    }
    BgraToNv12(from, static_cast<std::size_t>(from_stride), y_out + static_cast<std::size_t>(top) * ow, ow,
               uv_out + static_cast<std::size_t>(top / 2) * ow, ow, fw, rows);
    return r == 0;
  };
  return pool ? pool->Run(bands, band) : band(0);
}

}  // namespace

LetterboxRect ComputeLetterbox(std::uint32_t ow, std::uint32_t oh, std::uint32_t pw, std::uint32_t ph) {
  const double scale = std::min(static_cast<double>(oh) / ph, static_cast<double>(ow) / pw);
  const std::uint32_t fw = FitDimension(scale, pw, ow);
  const std::uint32_t fh = FitDimension(scale, ph, oh);
  LetterboxRect r;
  r.left = (ow - fw) / 2;
  r.top = (oh - fh) / 2;
  r.right = r.left + fw;
  r.bottom = r.top + fh;
  return r;
}

VideoProcessorConverter::VideoProcessorConverter(const GraphicsDevice* device, const VideoProfile& output,
                                                 std::int32_t output_color_space)
    : device_(device), output_(output), output_color_space_(output_color_space) {}

std::shared_ptr<Texture> VideoProcessorConverter::OutputTexture(TextureFormat format, std::uint32_t width,
                                                                std::uint32_t height) {
  // A picture only this converter still holds is free: nobody can take a new reference to
  // it but us. Three cover one being encoded and one kept by the encoder for repeats.
  constexpr std::size_t kKept = 3;
  for (auto& t : recycled_)
    if (t.use_count() == 1 && t->format == format && t->width == width && t->height == height) return t;
  auto fresh = MakeTexture(device_, format, width, height);
  if (recycled_.size() < kKept) {
    recycled_.push_back(fresh);
  } else {
    for (auto& t : recycled_)
      if (t.use_count() == 1) {
        t = fresh;
        break;
      }
  }
  return fresh;
}

Outcome<std::shared_ptr<Texture>> VideoProcessorConverter::Convert(const ImageView& input, std::uint32_t iw,
                                                                   std::uint32_t ih, std::uint32_t pw, std::uint32_t ph,
                                                                   std::int32_t ics) {
  if (device_ == nullptr) return Fail("video-processor-device", kFailingCode, Hresult(0x80004002u));
  if (input.data == nullptr || iw < 1 || ih < 1 || iw > 16384 || ih > 16384 || iw > input.width || ih > input.height ||
      pw < 1 || ph < 1)
    return Fail("capture-size", "captured window dimensions are invalid");

  const auto ow = static_cast<std::uint32_t>(output_.width);
  const auto oh = static_cast<std::uint32_t>(output_.height);
  if (output_color_space_ == kColorSpaceStudio601 && ics != kColorSpaceRgbFull709 && ics != kColorSpaceStudio601) {
    if (!intermediate_)
      intermediate_ = std::make_unique<VideoProcessorConverter>(device_, output_, kColorSpaceRgbFull709);
    auto rgb = VARO_TRY(intermediate_->Convert(input, iw, ih, pw, ph, ics));
    return Convert(ViewOf(*rgb), ow, oh, ow, oh, kColorSpaceRgbFull709);
  }
  if (!has_processor_ || iw != input_width_ || ih != input_height_ || ics != input_color_space_) {
    has_processor_ = true;
    input_width_ = iw;
    input_height_ = ih;
    input_color_space_ = ics;
    ++processors_made_;
  }

  const bool nv12_out = output_color_space_ != kColorSpaceRgbFull709;
  auto out = OutputTexture(nv12_out ? TextureFormat::Nv12 : TextureFormat::Bgra8, ow, oh);
  auto rect = ComputeLetterbox(ow, oh, pw, ph);
  if (nv12_out) {
    // Chroma is shared by 2x2 pixels: the picture starts on an even pixel.
    rect.left &= ~1u;
    rect.top &= ~1u;
  }
  // Only bars need black; a picture that fills the output overwrites every byte.
  if (rect.left != 0 || rect.top != 0 || rect.right != ow || rect.bottom != oh) FillBlack(*out);
  const int fw = static_cast<int>(rect.right - rect.left);
  const int fh = static_cast<int>(rect.bottom - rect.top);
  const int si = static_cast<int>(iw), sh = static_cast<int>(ih);
  int rc = 0;

  if (input.format == TextureFormat::Nv12 && nv12_out) {
    rc = ScaleNv12Into(input, si, sh, *out, rect, ow, scratch_);
  } else {
    // Everything else goes through 32-bit BGRA (libyuv's "ARGB" byte order).
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* src = input.data;
    int src_stride = static_cast<int>(input.stride);
    if (input.format == TextureFormat::Nv12) {
      rgb.resize(static_cast<std::size_t>(si) * sh * 4);
      rc = libyuv::NV12ToARGBMatrix(input.data, src_stride, input.uv, src_stride, rgb.data(), si * 4, MatrixFor(ics),
                                    si, sh);
      src = rgb.data();
      src_stride = si * 4;
    }
    if (nv12_out) {
      const bool scale = fw != si || fh != sh;
      if (scale) scratch_.resize(static_cast<std::size_t>(fw) * fh * 4);
      const std::size_t bands = BandCount(fw, fh, scale);
      if (bands > 1 && !bands_) bands_ = std::make_unique<BandPool>(kBandHelpers);
      if (!ToNv12InBands(BgraRows{src, src_stride, si, sh}, *out, rect, ow, scratch_, bands_.get(), bands)) rc = 1;
    } else {
      rc |= libyuv::ARGBScale(src, src_stride, si, sh,
                              out->data.data() + static_cast<std::size_t>(rect.top) * ow * 4 + rect.left * 4,
                              static_cast<int>(ow * 4), fw, fh, libyuv::kFilterBilinear);
    }
  }
  if (rc != 0) return Fail("video-processor-blit", kFailingCode, kEFail);
  return out;
}

}  // namespace lumo::capture
