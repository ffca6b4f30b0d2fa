#include "replay/ts_join.hpp"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <iterator>

namespace varo::replay::ts {

namespace {

constexpr std::uint8_t kSync = 0x47;

bool unit_start(const std::uint8_t* p) { return (p[1] & 0x40) != 0; }
std::uint16_t pid_of(const std::uint8_t* p) { return static_cast<std::uint16_t>(((p[1] & 0x1f) << 8) | p[2]); }
bool has_payload(const std::uint8_t* p) { return (p[3] & 0x10) != 0; }

// Where the payload of a packet begins, or kPacketSize when it has none.
std::size_t payload_offset(const std::uint8_t* p) {
  if (!has_payload(p)) return kPacketSize;
  std::size_t at = 4;
  if (p[3] & 0x20) at += 1 + static_cast<std::size_t>(p[4]);
  return at < kPacketSize ? at : kPacketSize;
}

// A PES time field: 33 bits of 90 kHz ticks between marker bits.
std::uint64_t read_time(const std::uint8_t* t) {
  return (static_cast<std::uint64_t>((t[0] >> 1) & 0x07) << 30) | (static_cast<std::uint64_t>(t[1]) << 22) |
         (static_cast<std::uint64_t>(t[2] >> 1) << 15) | (static_cast<std::uint64_t>(t[3]) << 7) |
         static_cast<std::uint64_t>(t[4] >> 1);
}

// The presentation time of a picture's PES header at the start of this packet's payload.
std::optional<std::uint64_t> picture_pts(const std::uint8_t* p) {
  if (!unit_start(p)) return std::nullopt;
  const std::size_t at = payload_offset(p);
  if (kPacketSize - at < 14) return std::nullopt;
  const std::uint8_t* h = p + at;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[3] & 0xf0) != 0xe0) return std::nullopt;
  if ((h[7] & 0x80) == 0) return std::nullopt;
  return read_time(h + 9);
}

constexpr std::uint64_t kTimeWrap = 1ull << 33;
// Within one writer a stream's next packet starts where its last one ended, to a tick or two of
// rounding (sound at 44.1 kHz); a join that moved it is off by a frame's part or more.
constexpr std::int64_t kRunsOn = 45;  // half a millisecond

void write_time(std::uint8_t* t, std::uint64_t v) {
  t[0] = static_cast<std::uint8_t>((t[0] & 0xf0) | ((v >> 29) & 0x0e) | 1);
  t[1] = static_cast<std::uint8_t>(v >> 22);
  t[2] = static_cast<std::uint8_t>(((v >> 14) & 0xfe) | 1);
  t[3] = static_cast<std::uint8_t>(v >> 7);
  t[4] = static_cast<std::uint8_t>(((v << 1) & 0xfe) | 1);
}
// `to - from` on the 33-bit clock, the short way round.
std::int64_t distance(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t d = (to - from) & (kTimeWrap - 1);
  return d >= kTimeWrap / 2 ? static_cast<std::int64_t>(d) - static_cast<std::int64_t>(kTimeWrap)
                            : static_cast<std::int64_t>(d);
}

// Where the times of a PES header at the start of this packet's payload lie.
struct PesHeader {
  std::size_t pts = 0;             // offset of the presentation time in the packet
  std::optional<std::size_t> dts;  // of the decode time, when it has one
  std::size_t payload = 0;         // where the elementary stream's bytes begin
  bool audio = false;
};
std::optional<PesHeader> pes_header(const std::uint8_t* p) {
  if (!unit_start(p)) return std::nullopt;
  const std::size_t at = payload_offset(p);
  if (kPacketSize - at < 9) return std::nullopt;
  const std::uint8_t* h = p + at;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) return std::nullopt;
  const std::uint8_t id = h[3];
  if (id < 0xc0 || id > 0xef) return std::nullopt;  // pictures and sound; the rest carry no times of ours
  if ((h[6] & 0xc0) != 0x80) return std::nullopt;
  const unsigned flags = h[7] >> 6;
  const std::size_t length = h[8];
  if ((flags != 2 && flags != 3) || length < (flags == 3 ? 10u : 5u) || at + 9 + length > kPacketSize)
    return std::nullopt;
  PesHeader out{at + 9, std::nullopt, at + 9 + length, id < 0xe0};
  if (flags == 3) out.dts = at + 14;
  return out;
}

// The offset of the packet's PCR, when its adaptation field carries one.
std::optional<std::size_t> pcr_at(const std::uint8_t* p) {
  if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return std::nullopt;
  return 6;
}
void shift_pcr(std::uint8_t* c, std::uint64_t by) {
  std::uint64_t base = (static_cast<std::uint64_t>(c[0]) << 25) | (static_cast<std::uint64_t>(c[1]) << 17) |
                       (static_cast<std::uint64_t>(c[2]) << 9) | (static_cast<std::uint64_t>(c[3]) << 1) |
                       static_cast<std::uint64_t>(c[4] >> 7);
  base = (base + by) & (kTimeWrap - 1);
  c[0] = static_cast<std::uint8_t>(base >> 25);
  c[1] = static_cast<std::uint8_t>(base >> 17);
  c[2] = static_cast<std::uint8_t>(base >> 9);
  c[3] = static_cast<std::uint8_t>(base >> 1);
  c[4] = static_cast<std::uint8_t>((c[4] & 0x7f) | ((base & 1) << 7));
}

// The AAC frames of an ADTS payload: where each begins and how many samples it holds.
struct AdtsFrames {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> samples;
  std::uint32_t rate = 0;
  // How long frames [0, n) last, in 90 kHz ticks: counted in samples, so that no rounding adds up.
  std::uint64_t ticks(std::size_t n) const {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n && i < samples.size(); ++i) s += samples[i];
    return s * 90'000 / rate;
  }
  std::uint64_t ticks() const { return ticks(samples.size()); }
};

// None when the payload is not whole ADTS frames of one rate.
std::optional<AdtsFrames> adts_frames(const std::vector<std::uint8_t>& b) {
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
  AdtsFrames f;
  std::size_t at = 0;
  while (at + 7 <= b.size()) {
    if (b[at] != 0xff || (b[at + 1] & 0xf6) != 0xf0) return std::nullopt;
    const unsigned index = (b[at + 2] >> 2) & 0x0f;
    if (index >= std::size(kRates) || (f.rate != 0 && f.rate != kRates[index])) return std::nullopt;
    f.rate = kRates[index];
    const std::size_t length = (static_cast<std::size_t>(b[at + 3] & 0x03) << 11) |
                               (static_cast<std::size_t>(b[at + 4]) << 3) | (b[at + 5] >> 5);
    if (length < 7) return std::nullopt;
    f.offsets.push_back(at);
    f.samples.push_back(1024u * ((b[at + 6] & 0x03u) + 1));
    at += length;
  }
  if (at != b.size() || f.rate == 0) return std::nullopt;
  return f;
}

// How long the AAC frames of an ADTS payload last, in 90 kHz ticks; 0 when it is not whole ADTS.
std::uint64_t adts_ticks(const std::vector<std::uint8_t>& b) {
  const auto f = adts_frames(b);
  return f ? f->ticks() : 0;
}

// One PES packet of a picture or sound stream: the transport packets it lies in, and its times.
struct Unit {
  std::uint16_t pid = 0;
  bool audio = false;
  std::uint64_t pts = 0, decoded = 0;
  std::vector<std::size_t> packets;   // the first is where it starts
  std::vector<std::uint8_t> payload;  // sound only: its AAC frames say how long it lasts
};

std::vector<Unit> units_of(std::span<const std::uint8_t> data) {
  std::vector<Unit> units;
  std::unordered_map<std::uint16_t, std::size_t> reading;  // per PID, the unit its packets go on
  for (std::size_t i = 0; (i + 1) * kPacketSize <= data.size(); ++i) {
    const std::uint8_t* p = data.data() + i * kPacketSize;
    const std::uint16_t pid = pid_of(p);
    if (const auto pes = pes_header(p)) {
      Unit u{pid, pes->audio, read_time(p + pes->pts), read_time(p + (pes->dts ? *pes->dts : pes->pts)), {i}, {}};
      if (u.audio) u.payload.assign(p + pes->payload, p + kPacketSize);
      reading[pid] = units.size();
      units.push_back(std::move(u));
    } else if (unit_start(p)) {
      reading.erase(pid);  // a table or a stream without our times
    } else if (const auto it = reading.find(pid); it != reading.end()) {
      Unit& u = units[it->second];
      u.packets.push_back(i);
      if (u.audio && has_payload(p)) u.payload.insert(u.payload.end(), p + payload_offset(p), p + kPacketSize);
    }
  }
  return units;
}

void remove_packets(std::vector<std::uint8_t>& data, const std::vector<bool>& drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < drop.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) std::copy_n(data.data() + i * kPacketSize, kPacketSize, data.data() + kept * kPacketSize);
    ++kept;
  }
  data.resize(kept * kPacketSize);
}

// The muxer packs the frames of a quiet moment into one sound packet (up to about a quarter of a
// second). Where a cut falls inside such a packet, the packet is written anew with only the frames
// [from, to), its times moved with the first it keeps, in as many of its transport packets as that
// takes: the last ones where frames go from its start, so that the stream's counters run on into
// its next packet; the first ones where they go from its end. The packets it no longer needs are
// marked in `drop`. False, with nothing changed, where the packet is not one the writer makes.
bool keep_frames(std::vector<std::uint8_t>& data, const std::vector<std::size_t>& packets,
                 const std::vector<std::uint8_t>& payload, const AdtsFrames& frames, std::size_t from, std::size_t to,
                 std::vector<bool>& drop) {
  const std::size_t n = frames.offsets.size();
  if (packets.empty() || from >= to || to > n || (from == 0 && to == n)) return false;
  const std::uint8_t* first = data.data() + packets.front() * kPacketSize;
  const auto pes = pes_header(first);
  if (!pes || !pes->audio || pcr_at(first)) return false;
  const std::size_t at = payload_offset(first);
  std::vector<std::uint8_t> out(first + at, first + pes->payload);
  const std::size_t length = (static_cast<std::size_t>(out[4]) << 8) | out[5];
  if (length != 0 && length != out.size() - 6 + payload.size()) return false;
  const std::size_t begin = frames.offsets[from], end = to < n ? frames.offsets[to] : payload.size();
  out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(begin),
             payload.begin() + static_cast<std::ptrdiff_t>(end));
  if (length != 0) {
    const std::size_t now = out.size() - 6;
    out[4] = static_cast<std::uint8_t>(now >> 8);
    out[5] = static_cast<std::uint8_t>(now);
  }
  const std::uint64_t moved = frames.ticks(from);
  for (const auto field : {std::optional<std::size_t>(pes->pts), pes->dts})
    if (field) {
      std::uint8_t* t = out.data() + (*field - at);
      write_time(t, (read_time(t) + moved) & (kTimeWrap - 1));
    }
  // A sound packet that starts where the reader may begin carries that mark on.
  const bool random_access = (first[3] & 0x20) && first[4] >= 1 && (first[5] & 0x40);
  std::vector<std::array<std::uint8_t, kPacketSize>> written;
  for (std::size_t pos = 0; pos < out.size();) {
    std::array<std::uint8_t, kPacketSize> p{};
    const bool flagged = written.empty() && random_access;
    const std::size_t room = kPacketSize - 4 - (flagged ? 2 : 0), left = out.size() - pos;
    const std::size_t take = std::min(room, left);
    const std::size_t field = kPacketSize - 4 - take;  // the adaptation field's whole length
    p[0] = kSync;
    p[1] = static_cast<std::uint8_t>((first[1] & 0xbf) | (written.empty() ? 0x40 : 0));
    p[2] = first[2];
    p[3] = static_cast<std::uint8_t>((first[3] & 0xc0) | (field > 0 ? 0x30 : 0x10));
    if (field > 0) {
      p[4] = static_cast<std::uint8_t>(field - 1);
      if (field > 1) {
        p[5] = flagged ? 0x40 : 0x00;
        std::fill(p.begin() + 6, p.begin() + 4 + static_cast<std::ptrdiff_t>(field), 0xff);
      }
    }
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(pos), take,
                p.begin() + 4 + static_cast<std::ptrdiff_t>(field));
    pos += take;
    written.push_back(p);
  }
  if (written.size() > packets.size()) return false;
  const std::size_t skip = from > 0 ? packets.size() - written.size() : 0;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    std::uint8_t* slot = data.data() + packets[k] * kPacketSize;
    if (k < skip || k >= skip + written.size()) {
      drop[packets[k]] = true;
      continue;
    }
    const std::uint8_t counter = slot[3] & 0x0f;
    std::copy(written[k - skip].begin(), written[k - skip].end(), slot);
    slot[3] = static_cast<std::uint8_t>((slot[3] & 0xf0) | counter);
  }
  return true;
}

constexpr std::uint64_t kMostTrimmed = 45'000;  // half a second

// The shortest step between two pictures' decode times: a picture's length.
std::optional<std::uint64_t> picture_step(const std::vector<Unit>& units) {
  std::optional<std::uint64_t> step, decoded;
  for (const auto& u : units) {
    if (u.audio) continue;
    if (decoded)
      if (const auto d = distance(*decoded, u.decoded); d > 0 && (!step || static_cast<std::uint64_t>(d) < *step))
        step = static_cast<std::uint64_t>(d);
    decoded = u.decoded;
  }
  return step;
}

// A stream's start in a file of a writer that replaced another, while it is judged. A new writer's
// sound starts with frames that lie before the old one's end (the encoder's priming, the old one's
// padding): those that mostly overlap it are left out, so that the sound runs on and moves by less
// than half a frame.
struct Start {
  std::uint16_t pid = 0;
  bool decided = false;
  std::vector<std::size_t> packets;  // of the packet being judged
  std::uint64_t raw = 0;             // its presentation time
  std::vector<std::uint8_t> payload;
  int left_out = 0;
};

// The stream's shift stays where its start runs on from `expected`, else it moves there.
void settle(Start& s, std::uint64_t& shift, std::uint64_t expected) {
  if (std::llabs(distance(expected, (s.raw + shift) & (kTimeWrap - 1))) > kRunsOn)
    shift = (expected - s.raw) & (kTimeWrap - 1);
  s.decided = true;
}

// The sound packet being judged is whole: it is left out or it settles the stream's shift.
void judge(Start& s, std::optional<std::uint64_t> expected, std::uint64_t& shift, std::vector<std::uint8_t>& data,
           std::vector<bool>& dropped) {
  if (!expected) return void(s.decided = true);
  const auto frames = adts_frames(s.payload);
  const std::uint64_t length = frames ? frames->ticks() : 0;
  const std::int64_t before = distance((s.raw + shift) & (kTimeWrap - 1), *expected);
  if (length != 0 && s.left_out < 16 && before > 0 && static_cast<std::uint64_t>(before) * 2 >= length) {
    for (const auto i : s.packets) dropped[i] = true;
    ++s.left_out;
    return;
  }
  // Of a quiet moment's packet, the frames that lie mostly before the stream's end go.
  if (length != 0 && before > 0) {
    std::size_t cut = 0;
    while (cut + 1 < frames->offsets.size() && frames->ticks(cut) < static_cast<std::uint64_t>(before) &&
           (static_cast<std::uint64_t>(before) - frames->ticks(cut)) * 2 >= frames->ticks(cut + 1) - frames->ticks(cut))
      ++cut;
    if (cut > 0 && keep_frames(data, s.packets, s.payload, *frames, cut, frames->offsets.size(), dropped))
      s.raw = (s.raw + frames->ticks(cut)) & (kTimeWrap - 1);
  }
  settle(s, shift, *expected);
}

}  // namespace

bool transport_packets(std::span<const std::uint8_t> data) {
  if (data.size() % kPacketSize != 0) return false;
  for (std::size_t at = 0; at < data.size(); at += kPacketSize)
    if (data[at] != kSync) return false;
  return true;
}

std::size_t whole_units_end(std::span<const std::uint8_t> data) {
  std::size_t end = 0;
  for (std::size_t at = 0; at + kPacketSize <= data.size(); at += kPacketSize) {
    const std::uint8_t* p = data.data() + at;
    if (p[0] != kSync) break;
    if (unit_start(p)) end = at;
  }
  return end;
}

PictureTimes picture_times(std::span<const std::uint8_t> data) {
  PictureTimes t;
  for (std::size_t at = 0; at + kPacketSize <= data.size(); at += kPacketSize) {
    const std::uint8_t* p = data.data() + at;
    if (p[0] != kSync) break;
    if (auto pts = picture_pts(p)) {
      if (!t.first) t.first = pts;
      t.last = pts;
    }
  }
  return t;
}

ContinuityJoin::ContinuityJoin() { last_.fill(-1); }

bool ContinuityJoin::append(std::span<std::uint8_t> data) {
  if (!transport_packets(data)) return false;
  // Each stream keeps its own steps within the file; only where it starts moves.
  std::array<std::uint8_t, 8192> shift{};
  std::bitset<8192> seen;
  for (std::size_t at = 0; at < data.size(); at += kPacketSize) {
    std::uint8_t* p = data.data() + at;
    const std::uint16_t pid = pid_of(p);
    if (pid == 0x1fff) continue;  // null packets carry no counter that matters
    const std::uint8_t cc = p[3] & 0x0f;
    if (!seen[pid]) {
      seen[pid] = true;
      if (last_[pid] >= 0) {
        // A packet without payload repeats the counter; one with payload steps it.
        const int want = has_payload(p) ? (last_[pid] + 1) & 0x0f : last_[pid];
        shift[pid] = static_cast<std::uint8_t>((want - cc) & 0x0f);
      }
    }
    const std::uint8_t renumbered = static_cast<std::uint8_t>((cc + shift[pid]) & 0x0f);
    p[3] = static_cast<std::uint8_t>((p[3] & 0xf0) | renumbered);
    last_[pid] = static_cast<std::int8_t>(renumbered);
  }
  return true;
}

std::optional<std::uint64_t> TimelineJoin::picture_step() const {
  for (const auto& [pid, t] : tracks_)
    if (!t.audio && t.step != 0) return t.step;
  return std::nullopt;
}

bool TimelineJoin::append(std::vector<std::uint8_t>& data) {
  if (!transport_packets(data)) return false;
  const std::size_t count = data.size() / kPacketSize;
  auto packet = [&](std::size_t i) { return data.data() + i * kPacketSize; };

  // Where each stream starts in this file decides its shift for the whole file.
  std::vector<Start> starts;
  std::vector<bool> dropped(count);
  // Where the stream's next packet runs on from, as written; none before it has a length.
  auto expected_of = [](const Track& t) -> std::optional<std::uint64_t> {
    if (!t.latest) return std::nullopt;
    const std::uint64_t lasts = t.audio ? adts_ticks(t.payload) : 0;
    const std::uint64_t length = lasts != 0 ? lasts : t.step;
    if (length == 0) return std::nullopt;
    return (*t.latest + length) & (kTimeWrap - 1);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = packet(i);
    const std::uint16_t pid = pid_of(p);
    auto s = std::find_if(starts.begin(), starts.end(), [&](const Start& x) { return x.pid == pid; });
    const auto pes = pes_header(p);
    if (pes && s != starts.end() && !s->decided) {
      Track& t = tracks_[pid];
      judge(*s, expected_of(t), t.shift, data, dropped);
    }
    if (!pes) {
      if (s != starts.end() && !s->decided && !unit_start(p) && has_payload(p)) {
        s->packets.push_back(i);
        s->payload.insert(s->payload.end(), p + payload_offset(p), p + kPacketSize);
      }
      continue;
    }
    if (s != starts.end() && s->decided) continue;
    if (s == starts.end()) s = starts.insert(starts.end(), Start{pid});
    Track& t = tracks_[pid];
    s->packets.assign({i});
    s->raw = read_time(p + pes->pts);
    if (!pes->audio || !t.audio) {
      // A file starts with a key picture: nothing in it is shown before it.
      if (const auto expected = expected_of(t)) settle(*s, t.shift, *expected);
      else s->decided = true;
      continue;
    }
    s->payload.assign(p + pes->payload, p + kPacketSize);
  }
  for (auto& s : starts)
    if (!s.decided)
      if (const auto expected = expected_of(tracks_[s.pid])) settle(s, tracks_[s.pid].shift, *expected);

  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (dropped[i]) continue;
    std::uint8_t* p = packet(i);
    const auto found = tracks_.find(pid_of(p));
    const auto pes = pes_header(p);
    if (found != tracks_.end() || pes) {
      Track& t = found != tracks_.end() ? found->second : tracks_[pid_of(p)];
      if (t.shift != 0)
        if (const auto c = pcr_at(p)) shift_pcr(p + *c, t.shift);
      if (!pes) {
        if (t.audio && !unit_start(p) && has_payload(p))
          t.payload.insert(t.payload.end(), p + payload_offset(p), p + kPacketSize);
      } else {
        for (const auto field : {std::optional<std::size_t>(pes->pts), pes->dts})
          if (field && t.shift != 0) write_time(p + *field, (read_time(p + *field) + t.shift) & (kTimeWrap - 1));
        const std::uint64_t decoded = read_time(p + (pes->dts ? *pes->dts : pes->pts));
        if (t.decoded)
          if (const auto d = distance(*t.decoded, decoded); d > 0) t.step = static_cast<std::uint64_t>(d);
        t.decoded = decoded;
        const std::uint64_t shown = read_time(p + pes->pts);
        if (!t.latest || distance(*t.latest, shown) > 0) t.latest = shown;
        t.audio = pes->audio;
        if (t.audio) t.payload.assign(p + pes->payload, p + kPacketSize);
      }
    }
    if (kept != i) std::copy_n(p, kPacketSize, packet(kept));
    ++kept;
  }
  data.resize(kept * kPacketSize);
  return true;
}

bool trim_sound_before_pictures(std::vector<std::uint8_t>& data) {
  if (!transport_packets(data)) return false;
  const auto units = units_of(data);
  // The first picture shown: with B-frames, not the first one decoded.
  std::optional<std::uint64_t> first;
  for (const auto& u : units)
    if (!u.audio && (!first || distance(*first, u.pts) < 0)) first = u.pts;
  if (!first) return true;
  std::vector<bool> drop(data.size() / kPacketSize);
  std::unordered_map<std::uint16_t, bool> settled;
  for (const auto& u : units) {
    if (!u.audio || settled[u.pid]) continue;
    const auto frames = adts_frames(u.payload);
    const std::uint64_t length = frames ? frames->ticks() : 0;
    // How much of the packet's sound lies after the first picture begins.
    const std::int64_t after = distance(*first, (u.pts + length) & (kTimeWrap - 1));
    if (length == 0 || distance(u.pts, *first) > static_cast<std::int64_t>(kMostTrimmed)) {
      settled[u.pid] = true;
      continue;
    }
    if (after * 2 > static_cast<std::int64_t>(length)) {
      settled[u.pid] = true;
      // Of a quiet moment's packet, the frames that lie mostly before the first picture go.
      std::size_t cut = 0;
      while (cut + 1 < frames->offsets.size() &&
             distance(*first, (u.pts + frames->ticks(cut + 1)) & (kTimeWrap - 1)) * 2 <=
                 static_cast<std::int64_t>(frames->ticks(cut + 1) - frames->ticks(cut)))
        ++cut;
      if (cut > 0) keep_frames(data, u.packets, u.payload, *frames, cut, frames->offsets.size(), drop);
      continue;
    }
    for (const auto i : u.packets) drop[i] = true;
  }
  remove_packets(data, drop);
  return true;
}

namespace {
// Each track's end in `units`: its last frame's time and length; none when a last frame's length
// cannot be read.
std::optional<std::unordered_map<std::uint16_t, std::uint64_t>> sound_ends(const std::vector<Unit>& units) {
  std::unordered_map<std::uint16_t, const Unit*> last_sound;
  for (const auto& u : units)
    if (u.audio) last_sound[u.pid] = &u;
  std::unordered_map<std::uint16_t, std::uint64_t> ends;
  for (const auto& [pid, u] : last_sound) {
    const std::uint64_t length = adts_ticks(u->payload);
    if (length == 0) return std::nullopt;
    ends[pid] = (u->pts + length) & (kTimeWrap - 1);
  }
  return ends;
}
}  // namespace

bool trim_pictures_after_sound(std::vector<std::uint8_t>& data) { return trim_pictures_after_sound(data, {}); }

bool trim_pictures_after_sound(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> before,
                               std::optional<std::uint64_t> picture_ticks) {
  if (!transport_packets(data)) return false;
  const auto units = units_of(data);
  auto ends = sound_ends(units);
  if (!ends) return true;
  // A part before whose ends cannot be read bounds nothing.
  if (!before.empty())
    if (const auto earlier = sound_ends(units_of(before.first(before.size() / kPacketSize * kPacketSize))))
      for (const auto& [pid, end] : *earlier) ends->try_emplace(pid, end);
  // The track that ends first bounds the rest.
  if (ends->empty()) return true;
  std::optional<std::uint64_t> sound_end;
  for (const auto& [pid, end] : *ends)
    if (!sound_end || distance(*sound_end, end) < 0) sound_end = end;
  auto step = picture_step(units);
  if (!step && picture_ticks && *picture_ticks != 0) step = picture_ticks;
  if (!step) return true;
  // Pictures can go only as a run at the end in decode order: nothing decoded before it refers to
  // it. The run that goes is the one that leaves the pictures ending nearest the sound's end (of
  // two as near, the shorter). With B-frames a picture shown after the end can be decoded before
  // one shown within it: taking both is then nearer than keeping both, which left the pictures up
  // to a picture and a half past the sound.
  std::vector<const Unit*> pictures;  // the last video track's, in decode order
  for (auto u = units.rbegin(); u != units.rend(); ++u) {
    if (u->audio) continue;
    if (!pictures.empty() && u->pid != pictures.front()->pid) break;
    pictures.push_back(&*u);
  }
  if (pictures.empty()) return true;
  std::reverse(pictures.begin(), pictures.end());
  const std::size_t n = pictures.size();
  // shown_ends[k]: where the first k pictures in decode order end, shown; with none, where the part's
  // pictures begin.
  std::vector<std::uint64_t> shown_ends(n + 1);
  shown_ends[0] = pictures.front()->pts;
  std::uint64_t shown_last = pictures.front()->pts;
  for (std::size_t k = 0; k < n; ++k) {
    if (distance(shown_ends[0], pictures[k]->pts) < 0) shown_ends[0] = pictures[k]->pts;
    if (k == 0 || distance(shown_last, pictures[k]->pts) > 0) shown_last = pictures[k]->pts;
    shown_ends[k + 1] = (shown_last + *step) & (kTimeWrap - 1);
  }
  std::size_t kept = n;
  for (std::size_t k = n; k-- > 0;)
    if (std::llabs(distance(*sound_end, shown_ends[k])) < std::llabs(distance(*sound_end, shown_ends[kept]))) kept = k;
  if (kept == n) return true;
  const auto cut = pictures[kept];
  std::uint64_t latest = cut->pts;
  for (std::size_t k = kept; k < n; ++k)
    if (distance(latest, pictures[k]->pts) > 0) latest = pictures[k]->pts;
  if (distance(*sound_end, latest) > static_cast<std::int64_t>(kMostTrimmed)) return true;
  std::vector<bool> drop(data.size() / kPacketSize);
  for (std::size_t i = cut->packets.front(); i < drop.size(); ++i)
    drop[i] = pid_of(data.data() + i * kPacketSize) == cut->pid;
  remove_packets(data, drop);
  return true;
}

bool another_writer_follows(std::span<const std::uint8_t> data, std::span<const std::uint8_t> next) {
  const std::size_t whole = data.size() / kPacketSize * kPacketSize,
                    next_whole = next.size() / kPacketSize * kPacketSize;
  // Each track's end here, with its last frame's length, and its first frame there.
  std::unordered_map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> ends;
  for (const auto& u : units_of(data.first(whole)))
    if (u.audio)
      if (const std::uint64_t length = adts_ticks(u.payload); length != 0) {
        const std::uint64_t end = (u.pts + length) & (kTimeWrap - 1);
        auto [it, fresh] = ends.try_emplace(u.pid, end, length);
        if (!fresh && distance(it->second.first, end) > 0) it->second = {end, length};
      }
  std::unordered_map<std::uint16_t, bool> seen;
  for (const auto& u : units_of(next.first(next_whole))) {
    if (!u.audio || seen[u.pid]) continue;
    seen[u.pid] = true;
    const auto it = ends.find(u.pid);
    if (it != ends.end() &&
        std::llabs(distance(u.pts, it->second.first)) * 2 > static_cast<std::int64_t>(it->second.second))
      return true;
  }
  return false;
}

bool trim_sound_after_pictures(std::vector<std::uint8_t>& data, std::optional<std::uint64_t> picture_ticks) {
  if (!transport_packets(data)) return false;
  const auto units = units_of(data);
  auto step = picture_step(units);
  if (!step && picture_ticks && *picture_ticks != 0) step = picture_ticks;
  std::optional<std::uint64_t> latest;
  for (const auto& u : units)
    if (!u.audio && (!latest || distance(*latest, u.pts) > 0)) latest = u.pts;
  if (!latest || !step) return true;
  const std::uint64_t end = (*latest + *step) & (kTimeWrap - 1);
  std::vector<bool> drop(data.size() / kPacketSize);
  bool any = false;
  for (const auto& u : units) {
    if (!u.audio) continue;
    const auto frames = adts_frames(u.payload);
    if (!frames) continue;
    // The frames that lie mostly before the end stay: all of a packet, none, or of a quiet moment's
    // packet its first ones.
    std::size_t kept = 0;
    while (kept < frames->offsets.size() &&
           distance(end, (u.pts + (frames->ticks(kept) + frames->ticks(kept + 1)) / 2) & (kTimeWrap - 1)) <= 0)
      ++kept;
    if (kept == frames->offsets.size()) continue;
    if (kept > 0 && keep_frames(data, u.packets, u.payload, *frames, 0, kept, drop)) {
      any = true;
      continue;
    }
    if (kept > 0 && distance(end, (u.pts + frames->ticks() / 2) & (kTimeWrap - 1)) <= 0) continue;
    for (const auto i : u.packets) drop[i] = true;
    any = true;
  }
  if (any) remove_packets(data, drop);
  return true;
}

}  // namespace varo::replay::ts
