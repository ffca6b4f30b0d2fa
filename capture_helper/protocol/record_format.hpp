#pragma once
// The record framing both ends of the helper's pipes speak: a 32-byte big-endian header
// ("SMED", version 2) followed by the payload. Header-only and free of any other part of the
// code base, so the helper program and the application can both include it without linking
// each other. Each side keeps its own acceptance rules; only the layout and the limits both
// sides agree on live here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace lumo::record {

inline constexpr char kMagic[4] = {'S', 'M', 'E', 'D'};
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 32;

enum Kind : std::uint8_t {
  kAudio = 1,
  kH264 = 2,
  kStatus = 3,
  kVp8 = 4,
  kFrameBegin = 5,
  kOutputError = 6,
  kControl = 7,
};

// Payload limits per kind: status and error texts, control texts, media.
inline constexpr std::size_t kMaxTextPayload = 4096;
inline constexpr std::size_t kMaxPayload = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxControlPayload = 64;
// Largest timestamp or duration (100 ns ticks) a record may carry.
inline constexpr std::uint64_t kMaxTime = 92'233'720'368'547'758ULL;

constexpr std::size_t PayloadLimit(std::uint8_t kind) {
  switch (kind) {
    case kStatus:
    case kOutputError: return kMaxTextPayload;
    case kControl: return kMaxControlPayload;
    default: return kMaxPayload;
  }
}

struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t kind = 0;
  std::uint8_t flag = 0;
  std::uint8_t layer = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t duration = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t length = 0;
};

namespace detail {
inline void PutBe(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

inline std::uint64_t GetBe(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace detail

inline std::array<std::uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  std::memcpy(b.data(), kMagic, sizeof kMagic);
  b[4] = h.version;
  b[5] = h.kind;
  b[6] = h.flag;
  b[7] = h.layer;
  detail::PutBe(&b[8], h.timestamp, 8);
  detail::PutBe(&b[16], h.duration, 8);
  detail::PutBe(&b[24], h.width, 2);
  detail::PutBe(&b[26], h.height, 2);
  detail::PutBe(&b[28], h.length, 4);
  return b;
}

// True when the first four of `bytes` read "SMED".
inline bool HasMagic(const std::uint8_t* bytes) { return std::memcmp(bytes, kMagic, sizeof kMagic) == 0; }

// Decodes the fields of `kHeaderSize` bytes; the magic is checked apart (HasMagic).
inline Header DecodeHeader(const std::uint8_t* b) {
  Header h;
  h.version = b[4];
  h.kind = b[5];
  h.flag = b[6];
  h.layer = b[7];
  h.timestamp = detail::GetBe(&b[8], 8);
  h.duration = detail::GetBe(&b[16], 8);
  h.width = static_cast<std::uint16_t>(detail::GetBe(&b[24], 2));
  h.height = static_cast<std::uint16_t>(detail::GetBe(&b[26], 2));
  h.length = static_cast<std::uint32_t>(detail::GetBe(&b[28], 4));
  return h;
}

// Header and payload as one block; the header's length is taken from the payload.
inline std::vector<std::uint8_t> EncodeRecord(const Header& h, std::string_view payload) {
  Header copy = h;
  copy.length = static_cast<std::uint32_t>(payload.size());
  const auto head = EncodeHeader(copy);
  // Sized once and copied into: GCC 12 misreads an insert after the header as out of bounds.
  std::vector<std::uint8_t> out(kHeaderSize + payload.size());
  std::memcpy(out.data(), head.data(), kHeaderSize);
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

// A control record (kind 7) carrying `text`, as the parent writes it to the helper.
inline std::vector<std::uint8_t> EncodeControlRecord(std::string_view text) {
  Header h;
  h.kind = kControl;
  return EncodeRecord(h, text);
}

}  // namespace lumo::record
