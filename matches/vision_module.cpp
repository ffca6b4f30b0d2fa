// The entry of the vision module (libvaro-vision.so): OpenCV's part of match recognition, with
// the OpenCV libraries it needs, loaded by vision.cpp when a picture is first recognised.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs/imgcodecs.hpp>  // the flags only: the codecs load on first use
#include <opencv2/imgproc.hpp>

#include "core/library.hpp"
#include "matches/vision_module.hpp"

namespace {

using namespace varo::matches::vision;

// OpenCV's picture codecs bring some ninety libraries of their own (GDAL and the formats it
// reads), about 200 ms and 30 MB: recognising the live picture needs none of them, so they are
// loaded with the first screenshot, once, and stay loaded.
using Imdecode = cv::Mat (*)(cv::InputArray, int);
// The header still declares exactly this overload (an unevaluated use: no link reference).
static_assert(std::is_same_v<decltype(static_cast<Imdecode>(&cv::imdecode)), Imdecode>);
varo::Result<Imdecode> open_imdecode() {
  Imdecode imdecode = nullptr;
  auto lib = VARO_TRY(varo::library::Library::open(VARO_OPENCV_IMGCODECS_SONAME, "图片解码库"));
  // cv::imdecode(cv::InputArray, int)
  lib.bind(imdecode, "_ZN2cv8imdecodeERKNS_11_InputArrayEi");
  VARO_TRY(lib.complete());
  return imdecode;
}

constinit varo::library::OnFirstUse<Imdecode> g_imdecode{open_imdecode};

// libpng's simple reader: it keeps its errors and warnings in the image's message, where the
// reader OpenCV uses prints them to standard error.
Decoded decode_png(std::string_view bytes) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  auto refused = [&] {
    out.detail = image.message;
    png_image_free(&image);
    return out;
  };
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return refused();
  image.format = PNG_FORMAT_BGR;
  Bgr bgr;
  bgr.width = image.width;
  bgr.height = image.height;
  // Zeroed: the alpha of a picture that has one is laid over black.
  bgr.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, bgr.pixels.data(), 0, nullptr)) return refused();
  out.picture = std::move(bgr);
  return out;
}

varo::Result<Decoded> decode(std::string_view bytes) {
  static constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return decode_png(bytes);
  const Imdecode imdecode = *VARO_TRY(g_imdecode.get());
  cv::Mat decoded;
  try {
    cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    decoded = imdecode(raw, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception& e) {
    return Decoded{std::nullopt, e.what()};
  }
  if (decoded.empty() || decoded.type() != CV_8UC3) return Decoded{};
  Bgr out;
  out.width = static_cast<std::uint32_t>(decoded.cols);
  out.height = static_cast<std::uint32_t>(decoded.rows);
  const std::size_t row = std::size_t(out.width) * 3;
  out.pixels.resize(row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::copy_n(decoded.ptr<std::uint8_t>(static_cast<int>(y)), row, out.pixels.data() + y * row);
  return Decoded{std::move(out), {}};
}

std::optional<Features> sift(const std::uint8_t* rgba, int side) {
  try {
    cv::Mat img(side, side, CV_8UC4, const_cast<std::uint8_t*>(rgba)), grey;
    cv::cvtColor(img, grey, cv::COLOR_RGBA2GRAY);
    auto detector = cv::SIFT::create(1000, 3, 0.04, 10, 1.6);
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc;
    detector->detectAndCompute(grey, cv::noArray(), kps, desc);
    Features f;
    for (std::size_t i = 0; i < kps.size() && int(i) < desc.rows; ++i) {
      f.points.emplace_back(kps[i].pt.x, kps[i].pt.y);
      std::array<float, 128> d{};
      const float* r = desc.ptr<float>(int(i));
      std::copy(r, r + 128, d.begin());
      f.descriptors.push_back(d);
    }
    return f;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

Grey grey_of(const cv::Mat& m) {
  Grey g;
  g.width = m.cols;
  g.height = m.rows;
  g.pixels.resize(std::size_t(m.cols) * m.rows);
  for (int y = 0; y < m.rows; ++y)
    std::copy_n(m.ptr<std::uint8_t>(y), m.cols, g.pixels.data() + std::size_t(y) * m.cols);
  return g;
}

std::optional<Shades> shades_for_reading(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t x0,
                                         std::uint32_t y0, const std::uint8_t* mask, int mask_width, int mask_height,
                                         int gap) {
  cv::Mat ink(mask_height, mask_width, CV_8U);
  for (int y = 0; y < mask_height; ++y)
    for (int x = 0; x < mask_width; ++x) ink.at<std::uint8_t>(y, x) = mask[std::size_t(y) * mask_width + x] ? 255 : 0;
  cv::Mat near;
  cv::dilate(ink, near, cv::Mat::ones(3, 3, CV_8U));
  cv::Mat shade(ink.size(), CV_8U, cv::Scalar(255));
  int darkest = 255, lightest = 0;
  for (int y = 0; y < mask_height; ++y) {
    const std::uint8_t* row = rgb + (std::size_t(y0 + y) * width + x0) * 3;
    for (int x = 0; x < mask_width; ++x, row += 3) {
      if (!near.at<std::uint8_t>(y, x)) continue;
      const int v = 255 - (77 * row[0] + 150 * row[1] + 29 * row[2]) / 256;
      shade.at<std::uint8_t>(y, x) = std::uint8_t(v);
      darkest = std::min(darkest, v);
      lightest = std::max(lightest, v);
    }
  }
  if (lightest > darkest)
    shade.convertTo(shade, CV_8U, 255.0 / (lightest - darkest), -255.0 * darkest / (lightest - darkest));
  shade.setTo(255, near == 0);
  // Only the rows of the figures: the engine sizes the characters of a line by the line's height,
  // and a tall box of white around one digit reads as no text at all.
  int top = 0, bottom = shade.rows;
  while (top < bottom && cv::countNonZero(near.row(top)) == 0) ++top;
  while (bottom > top && cv::countNonZero(near.row(bottom - 1)) == 0) --bottom;
  if (top >= bottom) return std::nullopt;
  shade = shade.rowRange(top, bottom).clone();
  Shades out;
  out.once = grey_of(shade);
  if (gap > 0) {
    cv::Mat white(shade.rows, gap, CV_8U, cv::Scalar(255)), twice;
    cv::hconcat(std::vector<cv::Mat>{shade, white, shade}, twice);
    out.twice = grey_of(twice);
  }
  return out;
}

Grey scaled_with_margin(const Grey& g, double scale, int pad) {
  const cv::Mat in(g.height, g.width, CV_8U, const_cast<std::uint8_t*>(g.pixels.data()));
  cv::Mat big;
  cv::resize(in, big, cv::Size(), scale, scale, scale > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  cv::copyMakeBorder(big, big, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(255));
  return grey_of(big);
}

constexpr ModuleEntry kEntry{kModuleVersion, &decode, &sift, &shades_for_reading, &scaled_with_margin};

}  // namespace

extern "C" __attribute__((visibility("default"))) const varo::matches::vision::ModuleEntry* varo_vision_module_entry() {
  return &kEntry;
}
