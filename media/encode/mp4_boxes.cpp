#include "media/encode/mp4_boxes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/text.hpp"

namespace varo::media::encode::mp4 {
namespace fs = std::filesystem;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

struct Box {
  std::uint64_t at = 0;      // where its header starts
  std::uint64_t header = 0;  // 8 or 16 bytes
  std::uint64_t size = 0;    // header included
  std::string type;
  std::uint64_t body() const { return at + header; }
  std::uint64_t end() const { return at + size; }
};

// The box at `at` within [.., limit): none when its header is cut or its size is impossible; a box
// that runs past `limit` keeps its stated size (the caller sees it as cut).
std::optional<Box> box_at(const ReadAt& read, std::uint64_t at, std::uint64_t limit) {
  if (at > limit || limit - at < 8) return std::nullopt;
  std::array<std::uint8_t, 16> h{};
  if (!read(at, std::span(h.data(), 8))) return std::nullopt;
  Box b;
  b.at = at;
  b.header = 8;
  b.type.assign(reinterpret_cast<const char*>(h.data() + 4), 4);
  const std::uint32_t size32 = be32(h.data());
  if (size32 == 1) {
    if (limit - at < 16 || !read(at + 8, std::span(h.data() + 8, 8))) return std::nullopt;
    b.header = 16;
    b.size = be64(h.data() + 8);
  } else if (size32 == 0) {
    b.size = limit - at;  // to the end of its parent
  } else {
    b.size = size32;
  }
  if (b.size < b.header) return std::nullopt;
  return b;
}

bool fits(const Box& b, std::uint64_t limit) { return b.size <= limit - b.at; }

// Calls `each` for every whole child of [from, to); stops at the first cut or impossible one.
template <class F>
void children(const ReadAt& read, std::uint64_t from, std::uint64_t to, F&& each) {
  std::uint64_t at = from;
  while (auto b = box_at(read, at, to)) {
    if (!fits(*b, to)) return;
    if (!each(*b)) return;
    at = b->end();
  }
}

// A number of a full box's body: 32 bits at `v0` in version 0, 64 bits at `v1` in version 1.
std::optional<std::uint64_t> versioned(const ReadAt& read, const Box& b, std::size_t v0, std::size_t v1) {
  std::array<std::uint8_t, 40> h{};
  const std::size_t want = std::min<std::uint64_t>(h.size(), b.size - b.header);
  if (want < 4 || !read(b.body(), std::span(h.data(), want))) return std::nullopt;
  if (h[0] == 0 && want >= v0 + 4) return be32(h.data() + v0);
  if (h[0] == 1 && want >= v1 + 8) return be64(h.data() + v1);
  return std::nullopt;
}

std::optional<std::uint32_t> timescale_of(const ReadAt& read, const Box& b) {
  std::array<std::uint8_t, 24> h{};
  const std::size_t want = std::min<std::uint64_t>(h.size(), b.size - b.header);
  if (want < 4 || !read(b.body(), std::span(h.data(), want))) return std::nullopt;
  const std::size_t at = h[0] == 1 ? 20 : 12;
  if (h[0] > 1 || want < at + 4) return std::nullopt;
  return be32(h.data() + at);
}

double seconds(std::uint64_t duration, std::uint32_t scale) {
  return scale == 0 ? 0 : static_cast<double>(duration) / static_cast<double>(scale);
}

// The time-to-sample table's sample count and its most frequent sample length (the one that covers
// most samples). Read a block at a time: a table of varying lengths is as long as the track.
void read_stts(const ReadAt& read, const Box& b, std::uint32_t scale, Track& t) {
  std::array<std::uint8_t, 8> h{};
  if (b.size - b.header < 8 || !read(b.body(), h)) return;
  const std::uint64_t room = (b.size - b.header - 8) / 8;
  const std::uint64_t entries = std::min<std::uint64_t>(be32(h.data() + 4), room);
  std::vector<std::uint8_t> block;
  std::uint64_t most = 0, most_delta = 0, ticks = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;  // delta, samples: few in practice
  for (std::uint64_t at = 0; at < entries;) {
    const std::uint64_t n = std::min<std::uint64_t>(entries - at, 4096);
    block.resize(n * 8);
    if (!read(b.body() + 8 + at * 8, block)) return;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t count = be32(block.data() + i * 8), delta = be32(block.data() + i * 8 + 4);
      t.samples += count;
      ticks += std::uint64_t{count} * delta;
      auto c = std::find_if(counts.begin(), counts.end(), [&](const auto& x) { return x.first == delta; });
      if (c == counts.end()) {
        if (counts.size() >= 64) continue;  // a table this varied has no one length to name
        c = counts.insert(counts.end(), {delta, 0});
      }
      c->second += count;
      if (c->second > most) most = c->second, most_delta = delta;
    }
    at += n;
  }
  if (scale == 0) return;
  if (most_delta != 0) t.common_rate = static_cast<double>(scale) / static_cast<double>(most_delta);
  if (ticks != 0) t.mean_rate = static_cast<double>(t.samples) * scale / static_cast<double>(ticks);
}

// A full box's first bytes after its version and flags, up to `out`'s size; the flags in `flags`.
bool full_box(const ReadAt& read, const Box& b, std::span<std::uint8_t> out, std::uint32_t& flags) {
  std::array<std::uint8_t, 4> vf{};
  if (b.size - b.header < 4 + out.size() || !read(b.body(), vf) || !read(b.body() + 4, out)) return false;
  flags = be32(vf.data()) & 0xFFFFFF;
  return true;
}

// The track_ID of a tkhd box: after the two times, 32 or 64 bits each by its version.
std::uint32_t track_id(const ReadAt& read, const Box& tkhd) {
  std::array<std::uint8_t, 24> h{};
  const std::size_t want = std::min<std::uint64_t>(h.size(), tkhd.size - tkhd.header);
  if (want < 4 || !read(tkhd.body(), std::span(h.data(), want))) return 0;
  const std::size_t at = h[0] == 1 ? 20 : 12;
  return h[0] <= 1 && want >= at + 4 ? be32(h.data() + at) : 0;
}

// The media time (in each track's own scale) that the whole fragments of the file hold, by track
// ID: every traf's trun sample durations, each taken from the sample, else the tfhd's default,
// else the trex's. A cut last fragment counts for nothing, as for a player.
std::map<std::uint32_t, std::uint64_t> fragment_ticks(const ReadAt& read, std::uint64_t size,
                                                      const std::map<std::uint32_t, std::uint32_t>& trex) {
  std::map<std::uint32_t, std::uint64_t> out;
  children(read, 0, size, [&](const Box& moof) {
    if (moof.type != "moof") return true;
    children(read, moof.body(), moof.end(), [&](const Box& traf) {
      if (traf.type != "traf") return true;
      std::uint32_t id = 0, flags = 0;
      std::optional<std::uint32_t> fallback;
      children(read, traf.body(), traf.end(), [&](const Box& b) {
        if (b.type == "tfhd") {
          std::array<std::uint8_t, 20> h{};
          const std::uint64_t body = b.size - b.header;
          if (body < 8) return false;
          const std::size_t room = std::min<std::uint64_t>(h.size(), body - 4);
          if (!full_box(read, b, std::span(h.data(), room), flags)) return false;
          id = be32(h.data());
          const std::size_t at = 4 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0);
          if (const auto t = trex.find(id); t != trex.end()) fallback = t->second;
          if (flags & 0x08 && room >= at + 4) fallback = be32(h.data() + at);
        } else if (b.type == "trun") {
          std::array<std::uint8_t, 4> h{};
          if (!full_box(read, b, h, flags)) return false;
          const std::uint64_t count = be32(h.data());
          std::uint64_t at = b.body() + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
          const std::uint64_t per = 4 * std::popcount(flags & 0xF00);
          if (!(flags & 0x100)) {
            out[id] += fallback.value_or(0) * count;
            return true;
          }
          if (at > b.end() || (b.end() - at) / per < count) return false;
          std::vector<std::uint8_t> block;
          for (std::uint64_t i = 0; i < count;) {
            const std::uint64_t n = std::min<std::uint64_t>(count - i, 1024);
            block.resize(n * per);
            if (!read(at + i * per, block)) return false;
            for (std::uint64_t k = 0; k < n; ++k) out[id] += be32(block.data() + k * per);
            i += n;
          }
        }
        return true;
      });
      return true;
    });
    return true;
  });
  return out;
}

// The track's length as a player shows it: its header's duration (in the movie's time scale, after
// its edit list), else its media's.
std::optional<Track> track_of(const ReadAt& read, const Box& trak, std::optional<std::uint32_t> movie_scale) {
  Track t;
  bool seen = false;
  std::optional<double> presented, media;
  std::optional<std::uint32_t> media_scale;
  std::optional<Box> stts;
  children(read, trak.body(), trak.end(), [&](const Box& c) {
    if (c.type == "tkhd") {
      if (auto d = versioned(read, c, 20, 28); d && *d != 0 && *d != 0xffffffffu && movie_scale)
        presented = seconds(*d, *movie_scale);
      t.id = track_id(read, c);
    } else if (c.type == "mdia") {
      seen = true;
      children(read, c.body(), c.end(), [&](const Box& b) {
        if (b.type == "hdlr" && b.size - b.header >= 12) {
          std::array<std::uint8_t, 12> h{};
          if (read(b.body(), h)) t.handler.assign(reinterpret_cast<const char*>(h.data() + 8), 4);
        } else if (b.type == "mdhd") {
          media_scale = timescale_of(read, b);
          if (auto d = versioned(read, b, 16, 24); d && media_scale) media = seconds(*d, *media_scale);
        } else if (b.type == "minf") {
          children(read, b.body(), b.end(), [&](const Box& m) {
            if (m.type != "stbl") return true;
            children(read, m.body(), m.end(), [&](const Box& x) {
              if (x.type == "stts") stts = x;
              return true;
            });
            return false;
          });
        }
        return true;
      });
    }
    return true;
  });
  if (!seen) return std::nullopt;
  t.seconds = presented.value_or(media.value_or(0));
  t.media_seconds = media.value_or(0);
  if (stts) read_stts(read, *stts, media_scale.value_or(0), t);
  return t;
}

// The media time scale of a trak box (its mdhd's), 0 when it has none.
std::uint32_t media_scale_of(const ReadAt& read, const Box& trak) {
  std::uint32_t scale = 0;
  children(read, trak.body(), trak.end(), [&](const Box& c) {
    if (c.type != "mdia") return true;
    children(read, c.body(), c.end(), [&](const Box& b) {
      if (b.type == "mdhd") scale = timescale_of(read, b).value_or(0);
      return true;
    });
    return false;
  });
  return scale;
}

// A file opened for reading with its size; the reader it gives reads it with pread.
struct OpenFile {
  io::UniqueFd fd;
  std::uint64_t size = 0;
  ReadAt reader() const {
    const int f = fd.get();
    return [f](std::uint64_t offset, std::span<std::uint8_t> out) {
      std::size_t done = 0;
      while (done < out.size()) {
        const auto n = ::pread(f, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
  }
};

std::optional<OpenFile> open_file(const fs::path& file, int flags = O_RDONLY) {
  OpenFile f;
  f.fd = io::UniqueFd(::open(file.c_str(), flags | O_CLOEXEC));
  if (f.fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

}  // namespace

Layout scan(std::uint64_t size, const ReadAt& read) {
  Layout l;
  l.size = size;
  std::optional<std::uint64_t> open_fragment;  // where a moof still waiting for its mdat starts
  std::uint64_t at = 0;
  std::string last;
  while (auto b = box_at(read, at, size)) {
    if (!fits(*b, size)) break;
    if (at == 0) l.file_type = b->type == "ftyp";
    if (b->type == "moov") {
      l.movie_header = true;
      children(read, b->body(), b->end(), [&](const Box& c) {
        if (c.type == "mvex") l.fragmented = true;
        return !l.fragmented;
      });
    } else if (b->type == "moof") {
      l.fragmented = true;
      if (!open_fragment) open_fragment = b->at;
    } else if (b->type == "mdat" && open_fragment) {
      open_fragment.reset();
      ++l.fragments;
    }
    if (!open_fragment) l.whole = b->end();
    last = b->type;
    at = b->end();
  }
  l.finished = l.whole == size && last == "mfra";
  return l;
}

std::optional<Layout> scan_file(const fs::path& file) {
  auto f = open_file(file);
  if (!f) return std::nullopt;
  return scan(f->size, f->reader());
}

Movie movie(std::uint64_t size, const ReadAt& read) {
  Movie out;
  bool fragmented = false;
  std::map<std::uint32_t, std::uint32_t> trex;  // default sample duration by track ID
  std::vector<std::uint32_t> scales;            // each track's media time scale, in track order
  children(read, 0, size, [&](const Box& b) {
    if (b.type != "moov") return true;
    out.found = true;
    std::optional<std::uint32_t> movie_scale;
    children(read, b.body(), b.end(), [&](const Box& c) {
      if (c.type == "mvhd") {
        movie_scale = timescale_of(read, c);
        if (auto d = versioned(read, c, 16, 24); d && movie_scale && *movie_scale != 0 && *d != 0xffffffffu)
          out.seconds = seconds(*d, *movie_scale);
      }
      if (c.type == "trak")
        if (auto t = track_of(read, c, movie_scale)) {
          out.tracks.push_back(std::move(*t));
          scales.push_back(media_scale_of(read, c));
        }
      if (c.type == "mvex") {
        fragmented = true;
        children(read, c.body(), c.end(), [&](const Box& x) {
          std::array<std::uint8_t, 12> h{};
          std::uint32_t flags = 0;
          if (x.type == "trex" && full_box(read, x, h, flags)) trex[be32(h.data())] = be32(h.data() + 8);
          return true;
        });
      }
      return true;
    });
    return false;
  });
  if (!fragmented) return out;
  const auto ticks = fragment_ticks(read, size, trex);
  for (std::size_t i = 0; i < out.tracks.size(); ++i) {
    Track& t = out.tracks[i];
    const auto it = ticks.find(t.id);
    if (t.seconds <= 0 && it != ticks.end()) t.seconds = seconds(it->second, scales[i]);
  }
  return out;
}

std::optional<Movie> movie_of_file(const fs::path& file) {
  auto f = open_file(file);
  if (!f) return std::nullopt;
  return movie(f->size, f->reader());
}

std::vector<Track> tracks(std::uint64_t size, const ReadAt& read) { return movie(size, read).tracks; }

std::optional<std::vector<Track>> tracks_of_file(const fs::path& file) {
  auto f = movie_of_file(file);
  if (!f) return std::nullopt;
  return std::move(f->tracks);
}

Result<bool> cut_to_whole(const fs::path& file) {
  auto f = open_file(file, O_RDWR);
  if (!f) return fail(fmt::format("无法打开录制片段（{}）：{}", file.string(), text::errno_text(errno)));
  const Layout l = scan(f->size, f->reader());
  // Only a fragmented file is cut: the tail of any other is its movie header or its only picture.
  if (!l.movie_header || !l.fragmented || l.whole >= l.size) return false;
  if (::ftruncate(f->fd.get(), static_cast<off_t>(l.whole)) != 0)
    return fail(fmt::format("无法截去录制片段不完整的末尾（{}）：{}", file.string(), text::errno_text(errno)));
  return true;
}

}  // namespace varo::media::encode::mp4
