/*
 * Turns two forms of encoder output into whole H.264 access units. AccessUnitSplitter cuts an
 * Annex B stream at its delimiters, while FlvUnitReader walks FLV tags and rewrites their
 * length-prefixed NAL units with start codes. Both collect blocks in acc_ and keep the incomplete
 * tail there between calls, so a block may end anywhere, even inside a start code. The scanner
 * for_each_nal serves the delimiter search, the key frame test and the filter for units without
 * content.
 */
#include "media/encode/access_units.hpp"

#include <string>
#include <utility>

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
    // A four-byte start code is reported from its extra leading zero, so that this zero goes with
    // the unit it opens. For 00 00 00 01 09 the match is at i = 1 and pos is 0.
    std::size_t pos = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
    // The visitor returns false to end the scan early.
    if (!f(pos, b[h])) return;
    // With the loop's own ++i this moves on three bytes, to the NAL header just reported.
    i += 2;
  }
}

// A unit made up only of delimiters (type 9) and filler data (type 12) holds no picture and is not
// handed on; the first NAL of another type settles it.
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
    // An IDR slice (5) or an SPS (7) marks the unit as a key frame.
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
  // A unit ends where the next delimiter starts, so one delimiter alone proves nothing complete.
  // With delimiters at 0, 500 and 900, two units come out and the bytes from 900 on stay for the
  // next call.
  if (d.size() < 2) return out;
  for (std::size_t i = 0; i + 1 < d.size(); ++i) {
    std::span<const std::uint8_t> u(acc_.data() + d[i], d[i + 1] - d[i]);
    if (!unit_worth_sending(u)) continue;
    out.push_back(EncodedUnit{std::vector<std::uint8_t>(u.begin(), u.end()), unit_has_keyframe(u)});
  }
  // Bytes ahead of the first delimiter go too, without having been part of a unit. The last
  // delimiter moves to the front and opens the next unit.
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(d.back()));
  return out;
}

std::optional<EncodedUnit> AccessUnitSplitter::finish() {
  if (acc_.empty()) return std::nullopt;
  EncodedUnit u{std::move(acc_), false};
  u.key_frame = unit_has_keyframe(u.bytes);
  // A moved-from vector has an unspecified content; clearing it makes a second finish() return
  // nothing.
  acc_.clear();
  return u;
}

}  // namespace varo::media::encode::ffmpeg

namespace varo::media::encode::ffmpeg {

namespace {

constexpr std::size_t kFlvHeader = 9, kTagHeader = 11, kTagTrailer = 4;
constexpr std::uint8_t kVideoTag = 9, kAvc = 7;
// No access unit comes near this; a larger tag is a stream out of step.
constexpr std::size_t kLargestTag = 8u << 20;

// Big-endian integer of up to four bytes; the caller has checked that they lie within b.
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

void put_nal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), nal.begin(), nal.end());
}

// The SPS and PPS of an AVC decoder configuration record, in Annex B form; none when it is cut short.
std::optional<std::vector<std::uint8_t>> parameter_sets_of(std::span<const std::uint8_t> rec,
                                                           std::size_t& length_size) {
  if (rec.size() < 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= rec.size()) return std::nullopt;
    // The SPS count is in the low five bits (0xE1 gives 1), whereas the PPS count takes the whole
    // byte.
    const std::size_t count = list == 0 ? rec[at] & 0x1F : rec[at];
    ++at;
    for (std::size_t i = 0; i < count; ++i) {
      if (at + 2 > rec.size()) return std::nullopt;
      const std::size_t n = be(rec, at, 2);
      at += 2;
      if (at + n > rec.size()) return std::nullopt;
      put_nal(out, rec.subspan(at, n));
      at += n;
    }
  }
  // Written only once both lists are parsed, so a record cut short leaves the length size in use
  // as it was. 0xFF gives 3 + 1 = 4 bytes.
  length_size = (rec[4] & 3) + 1;
  return out;
}

}  // namespace

std::optional<EncodedUnit> FlvUnitReader::unit_of(std::span<const std::uint8_t> nalus) const {
  std::vector<std::span<const std::uint8_t>> nals;
  bool idr = false, sps = false;
  for (std::size_t at = 0; at < nalus.size();) {
    if (at + length_size_ > nalus.size()) return std::nullopt;
    const std::size_t n = be(nalus, at, length_size_);
    at += length_size_;
    // An empty NAL is refused along with an overrunning one, because nal[0] is read right below.
    // Either rejects the whole unit.
    if (n == 0 || at + n > nalus.size()) return std::nullopt;
    const auto nal = nalus.subspan(at, n);
    idr = idr || (nal[0] & 0x1F) == 5;
    sps = sps || (nal[0] & 0x1F) == 7;
    nals.push_back(nal);
    at += n;
  }
  EncodedUnit u;
  u.bytes.reserve(nalus.size() + parameter_sets_.size() + 4 * nals.size());
  // Nothing is inserted for a picture without an IDR slice or one that brings its own SPS.
  // Otherwise delimiter, SEI, IDR becomes delimiter, SPS, PPS, SEI, IDR.
  bool sets_placed = !idr || sps;
  for (const auto& nal : nals) {
    // The parameter sets go after the delimiter, which opens the unit.
    if (!sets_placed && (nal[0] & 0x1F) != 9) {
      u.bytes.insert(u.bytes.end(), parameter_sets_.begin(), parameter_sets_.end());
      sets_placed = true;
    }
    put_nal(u.bytes, nal);
  }
  if (!unit_worth_sending(u.bytes)) return std::nullopt;
  u.key_frame = unit_has_keyframe(u.bytes);
  return u;
}

void FlvUnitReader::take_tag(std::span<const std::uint8_t> body) {
  // Five bytes precede the payload: frame type and codec, packet type, and a three-byte
  // composition time. A first byte of 0x17 has codec 7.
  if (body.size() < 5 || (body[0] & 0x0F) != kAvc) return;
  const auto payload = body.subspan(5);
  switch (body[1]) {
    case 0:
      if (auto sets = parameter_sets_of(payload, length_size_)) parameter_sets_ = std::move(*sets);
      return;
    case 1:
      if (auto u = unit_of(payload)) out_.push_back(std::move(*u));
      return;
    default: return;  // end of sequence
  }
}

std::vector<EncodedUnit> FlvUnitReader::feed(std::span<const std::uint8_t> block) {
  if (broken_) return {};
  acc_.insert(acc_.end(), block.begin(), block.end());
  std::span<const std::uint8_t> b(acc_);
  std::size_t at = 0;
  if (!header_done_) {
    if (b.size() < kFlvHeader) return {};
    const std::size_t offset = be(b, 5, 4);
    if (b[0] != 'F' || b[1] != 'L' || b[2] != 'V' || offset < kFlvHeader || offset > 1024) {
      broken_ = true;
      acc_.clear();
      return {};
    }
    if (b.size() < offset + kTagTrailer) return {};
    // Four bytes of previous-tag size follow the header, so the usual offset of 9 puts the first
    // tag at 13.
    at = offset + kTagTrailer;
    header_done_ = true;
  }
  while (b.size() - at >= kTagHeader) {
    const std::size_t size = be(b, at + 1, 3);
    // The three-byte size field could claim almost 16 MiB, hence the bound. Bit 0x20 marks a
    // filtered tag, whose body is not plain video data.
    if (size > kLargestTag || (b[at] & 0x20) != 0) {
      broken_ = true;
      break;
    }
    // The tag waits until its trailer has arrived as well, which keeps `at` within the buffer and
    // the subtraction in the loop condition from wrapping.
    if (b.size() - at < kTagHeader + size + kTagTrailer) break;
    if ((b[at] & 0x1F) == kVideoTag) take_tag(b.subspan(at + kTagHeader, size));
    at += kTagHeader + size + kTagTrailer;
  }
  if (broken_) acc_.clear();
  else acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(at));
  // Units finished before the framing broke are still returned by this call.
  return std::exchange(out_, {});
}

}  // namespace varo::media::encode::ffmpeg
