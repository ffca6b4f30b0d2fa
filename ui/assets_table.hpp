#pragma once
// The packed table that the build generates from the web UI (see gen/pack_assets.cpp).
#include <cstddef>
#include <span>

namespace varo::ui::assets::detail {

struct PackedEntry {
  const char* key;     // "/index.html", "/assets/…"
  std::size_t offset;  // into the blob
  std::size_t stored;  // Brotli-compressed size
  std::size_t size;    // decompressed size
};

std::span<const PackedEntry> packed_entries();
const unsigned char* packed_blob();

}  // namespace varo::ui::assets::detail
