#pragma once
// Pictures in memory standing in for device textures. A texture belongs to one device
// (the adapter's context); encoders refuse a texture of another device just as they would
// a texture of another GPU.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_helper/protocol/protocol.hpp"

namespace lumo::capture {

// DXGI format values, as the reports and the parent know them.
enum class TextureFormat : std::int32_t { Bgra8 = 87, Nv12 = 103 };

// DXGI colour-space values the helper uses.
inline constexpr std::int32_t kColorSpaceRgbFull709 = 0;
inline constexpr std::int32_t kColorSpaceStudio601 = 6;
inline constexpr std::int32_t kColorSpaceStudio709 = 8;

struct GraphicsDevice {
  std::string name;
  // Set when the device is lost; the removal reason is reported as an HRESULT.
  std::atomic<HRESULT> removed_reason{0};
};

// Packed picture: NV12 is width x height luma bytes, then height/2 rows of width
// interleaved U and V bytes; B8G8R8A8 is width x 4 bytes per row.
struct Texture {
  const GraphicsDevice* device = nullptr;
  TextureFormat format = TextureFormat::Nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;

  std::uint32_t stride() const { return format == TextureFormat::Nv12 ? width : width * 4; }
  const std::uint8_t* uv() const { return data.data() + static_cast<std::size_t>(width) * height; }
  std::uint8_t* uv() { return data.data() + static_cast<std::size_t>(width) * height; }
};
using TexturePtr = std::shared_ptr<const Texture>;

std::shared_ptr<Texture> MakeTexture(const GraphicsDevice* device, TextureFormat format, std::uint32_t width,
                                     std::uint32_t height);

// A read-only view of a picture that lives elsewhere (a captured frame, a decoded picture).
struct ImageView {
  TextureFormat format = TextureFormat::Bgra8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row (of the luma plane for NV12)
  const std::uint8_t* data = nullptr;
  const std::uint8_t* uv = nullptr;  // NV12 only
};
ImageView ViewOf(const Texture& texture);

// Packed NV12 bytes into a new texture of the device (stage "decoded-input-upload").
Outcome<std::shared_ptr<Texture>> UploadNv12(const GraphicsDevice* device, const std::uint8_t* bytes,
                                             std::uint32_t width, std::uint32_t height);

struct CropRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// The crop rectangle of an NV12 source of `frame_width` x `frame_height` into a new texture.
Outcome<std::shared_ptr<Texture>> CopyCroppedTexture(const GraphicsDevice* device, const ImageView& source,
                                                     std::uint32_t frame_width, std::uint32_t frame_height,
                                                     const CropRect& crop);

}  // namespace lumo::capture
