#include "capture_helper/encode/texture.hpp"

#include <cstring>

namespace lumo::capture {

namespace {
bool ValidNv12Size(std::uint64_t w, std::uint64_t h) {
  return w >= 2 && h >= 2 && w <= 8192 && h <= 8192 && w % 2 == 0 && h % 2 == 0 && w * h <= 9'437'184;
}
}  // namespace

std::shared_ptr<Texture> MakeTexture(const GraphicsDevice* device, TextureFormat format, std::uint32_t width,
                                     std::uint32_t height) {
  auto t = std::make_shared<Texture>();
  t->device = device;
  t->format = format;
  t->width = width;
  t->height = height;
  const std::size_t size = format == TextureFormat::Nv12 ? static_cast<std::size_t>(width) * height * 3 / 2
                                                         : static_cast<std::size_t>(width) * height * 4;
  t->data.resize(size);
  return t;
}

ImageView ViewOf(const Texture& texture) {
  ImageView v;
  v.format = texture.format;
  v.width = texture.width;
  v.height = texture.height;
  v.stride = texture.stride();
  v.data = texture.data.data();
  v.uv = texture.format == TextureFormat::Nv12 ? texture.uv() : nullptr;
  return v;
}

Outcome<std::shared_ptr<Texture>> UploadNv12(const GraphicsDevice* device, const std::uint8_t* bytes,
                                             std::uint32_t width, std::uint32_t height) {
  if (device == nullptr || bytes == nullptr || !ValidNv12Size(width, height))
    return Fail("decoded-input-upload", kFailingCode, kEInvalidArg);
  auto t = MakeTexture(device, TextureFormat::Nv12, width, height);
  std::memcpy(t->data.data(), bytes, t->data.size());
  return t;
}

Outcome<std::shared_ptr<Texture>> CopyCroppedTexture(const GraphicsDevice* device, const ImageView& source,
                                                     std::uint32_t frame_width, std::uint32_t frame_height,
                                                     const CropRect& crop) {
  if (source.format != TextureFormat::Nv12 || source.width < frame_width || source.height < frame_height ||
      !ValidNv12Size(source.width, source.height))
    return Fail("decoded-texture-size", "decoder texture exceeds source bounds");
  const auto w = static_cast<std::uint32_t>(crop.right - crop.left);
  const auto h = static_cast<std::uint32_t>(crop.bottom - crop.top);
  auto t = MakeTexture(device, TextureFormat::Nv12, w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(t->data.data() + static_cast<std::size_t>(y) * w,
                source.data + static_cast<std::size_t>(crop.top + y) * source.stride + crop.left, w);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    std::memcpy(t->uv() + static_cast<std::size_t>(y) * w,
                source.uv + static_cast<std::size_t>(crop.top / 2 + y) * source.stride + crop.left, w);
  return t;
}

}  // namespace lumo::capture
