#include "media/encode/access_units.hpp"

#include <string>

namespace varo::media::encode::ffmpeg {

namespace {

std::size_t nal_header_at(std::span<const std::uint8_t> b, std::size_t i) {
  // i points at a 0,0,1 start code; returns the header index or npos.
  return i + 3 < b.size() ? i + 3 : std::string::npos;
}

// Calls f(start_code_position, nal_header_byte) for every start code whose header byte exists.
template <class F>
void for_each_nal(std::span<const std::uint8_t> b, F&& f) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    if (b[i + 2] != 1) continue;
    std::size_t h = nal_header_at(b, i);
    if (h == std::string::npos) break;
    std::size_t pos = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
    if (!f(pos, b[h])) return;
    i += 2;
  }
}

bool unit_worth_sending(std::span<const std::uint8_t> unit) {
  if (unit.size() < 4) return false;
  bool useful = false;
  for_each_nal(unit, [&](std::size_t, std::uint8_t h) {
    int t = h & 0x1f;
    if (t != 9 && t != 12) useful = true;
    return !useful;
  });
  return useful;
}

}  // namespace

std::vector<std::size_t> find_delimiters(std::span<const std::uint8_t> buf) {
  std::vector<std::size_t> out;
  for_each_nal(buf, [&](std::size_t pos, std::uint8_t h) {
    if ((h & 0x1f) == 9) out.push_back(pos);
    return true;
  });
  return out;
}

bool unit_has_keyframe(std::span<const std::uint8_t> unit) {
  bool key = false;
  for_each_nal(unit, [&](std::size_t, std::uint8_t h) {
    int t = h & 0x1f;
    if (t == 5 || t == 7) key = true;
    return !key;
  });
  return key;
}

AccessUnitSplitter::AccessUnitSplitter() { acc_.reserve(1 << 20); }

std::vector<EncodedUnit> AccessUnitSplitter::feed(std::span<const std::uint8_t> block) {
  acc_.insert(acc_.end(), block.begin(), block.end());
  std::vector<EncodedUnit> out;
  auto d = find_delimiters(acc_);
  if (d.size() < 2) return out;
  for (std::size_t i = 0; i + 1 < d.size(); ++i) {
    std::span<const std::uint8_t> u(acc_.data() + d[i], d[i + 1] - d[i]);
    if (!unit_worth_sending(u)) continue;
    out.push_back(EncodedUnit{std::vector<std::uint8_t>(u.begin(), u.end()), unit_has_keyframe(u)});
  }
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(d.back()));
  return out;
}

std::optional<EncodedUnit> AccessUnitSplitter::finish() {
  if (acc_.empty()) return std::nullopt;
  EncodedUnit u{std::move(acc_), false};
  u.key_frame = unit_has_keyframe(u.bytes);
  acc_.clear();
  return u;
}

}  // namespace varo::media::encode::ffmpeg
