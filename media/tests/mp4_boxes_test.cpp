// The box walk over files as ffmpeg writes them, whole and cut off at the places a crash cuts them.
#include <gtest/gtest.h>

#include <cstring>

#include "media/encode/mp4_boxes.hpp"
#include "media/tests/recording_support.hpp"

namespace varo::media::encode::mp4 {
namespace {

using namespace media::testsupport;
namespace fs = std::filesystem;

ReadAt memory(const std::string& bytes) {
  return [&bytes](std::uint64_t at, std::span<std::uint8_t> out) {
    if (at > bytes.size() || bytes.size() - at < out.size()) return false;
    std::memcpy(out.data(), bytes.data() + at, out.size());
    return true;
  };
}

std::string box(std::string_view type, std::string_view body) {
  const std::uint32_t n = static_cast<std::uint32_t>(8 + body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(type) + std::string(body);
}

Layout scan_text(const std::string& bytes) { return scan(bytes.size(), memory(bytes)); }

TEST(Mp4Boxes, LayoutsOfCutFiles) {
  const std::string ftyp = box("ftyp", "isom\0\0\0\0"), moov = box("moov", box("mvex", "")),
                    moof = box("moof", "12345678"), mdat = box("mdat", std::string(100, 'x'));
  const std::string two = ftyp + moov + moof + mdat + moof + mdat;
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t whole;
    std::size_t fragments;
    bool movie_header;
  };
  const std::vector<Case> cases{
      {"header only, as a crash before the first fragment leaves it", ftyp, ftyp.size(), 0, false},
      {"two whole fragments", two, two.size(), 2, true},
      {"cut inside the last mdat", two.substr(0, two.size() - 40), two.size() - mdat.size() - moof.size(), 1, true},
      {"cut inside the header of the last mdat", two.substr(0, two.size() - mdat.size() + 3),
       two.size() - mdat.size() - moof.size(), 1, true},
      {"a moof without its mdat", two.substr(0, two.size() - mdat.size()), two.size() - mdat.size() - moof.size(), 1,
       true},
      {"cut inside the moov", ftyp + moov.substr(0, 5), ftyp.size(), 0, false},
      {"a size below its own header stops the walk", ftyp + std::string("\0\0\0\x04moov", 8), ftyp.size(), 0, false},
      {"a size past the end of the file", ftyp + std::string("\xff\xff\xff\xffmdat", 8), ftyp.size(), 0, false},
      {"a 64-bit size", ftyp + std::string("\0\0\0\x01mdat\0\0\0\0\0\0\0\x12xy", 18), ftyp.size() + 18, 0, false},
      {"a 64-bit size cut in its header", ftyp + std::string("\0\0\0\x01mdat\0\0", 10), ftyp.size(), 0, false},
      {"size 0 runs to the end", ftyp + std::string("\0\0\0\0mdatabc", 11), ftyp.size() + 11, 0, false},
      {"empty", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    const Layout l = scan_text(c.bytes);
    EXPECT_EQ(l.size, c.bytes.size()) << c.what;
    EXPECT_EQ(l.whole, c.whole) << c.what;
    EXPECT_EQ(l.fragments, c.fragments) << c.what;
    EXPECT_EQ(l.movie_header, c.movie_header) << c.what;
    EXPECT_FALSE(l.finished) << c.what;
  }
  EXPECT_TRUE(scan_text(ftyp).file_type);
  EXPECT_FALSE(scan_text("x").file_type);
  EXPECT_TRUE(scan_text(two + box("mfra", box("mfro", "12345678"))).finished);
}

// A fragmented recording of ffmpeg's, cut off by a crash in its last fragment: cut back, it holds
// only whole fragments and its copy decodes without an error.
TEST(Mp4Boxes, CutFileKeepsItsWholeFragments) {
  TempDir dir;
  const fs::path file = dir / "v.video.frag.mp4";
  make_video_fragment(file, 3);  // a key frame, and so a fragment, every second
  auto whole = scan_file(file);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->finished);
  EXPECT_TRUE(whole->movie_header);
  EXPECT_TRUE(whole->fragmented);
  EXPECT_EQ(whole->fragments, 3u);
  auto cut = cut_to_whole(file);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(*cut) << "a whole file stays as it is";

  fs::resize_file(file, whole->size - 200);  // into the last fragment's pictures
  cut = cut_to_whole(file);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(*cut);
  const auto after = scan_file(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->fragments, 2u);
  EXPECT_EQ(after->whole, after->size);
  EXPECT_EQ(run_ffmpeg({"-hide_banner", "-v", "error", "-i", file.string(), "-f", "null", "-"}), "");

  write_file(dir / "plain.bin", std::string(5000, 'x'));
  cut = cut_to_whole(dir / "plain.bin");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut) << "not a fragmented file: left alone";
  EXPECT_EQ(fs::file_size(dir / "plain.bin"), 5000u);
  EXPECT_FALSE(cut_to_whole(dir / "missing.mp4"));
}

TEST(Mp4Boxes, TrackLengthsOfAFinishedFile) {
  TempDir dir;
  const fs::path file = dir / "t.mp4";
  run_ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=s=64x64:r=10:d=4", "-f", "lavfi",
              "-i", "sine=sample_rate=48000:d=2.5", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-y",
              file.string()});
  auto t = tracks_of_file(file);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].handler, "vide");
  EXPECT_NEAR((*t)[0].seconds, 4.0, 0.01);
  EXPECT_EQ((*t)[1].handler, "soun");
  EXPECT_NEAR((*t)[1].seconds, 2.5, 0.05);
  EXPECT_FALSE(tracks_of_file(dir / "missing.mp4"));
  EXPECT_TRUE(tracks(3, memory("abc")).empty());
}

// A plain fragmented file (its moov written empty first) as a single recording process writes it
// where ffmpeg has no hybrid mode, whole and cut off: each track's length is that of its whole
// fragments, the sound's ending early where it does.
TEST(Mp4Boxes, TrackLengthsOfAFragmentedFile) {
  TempDir dir;
  const fs::path file = dir / "f.mp4";
  run_ffmpeg({"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc=s=64x64:r=30:d=6",
              "-f",
              "lavfi",
              "-i",
              "sine=sample_rate=48000:d=2.5",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "30",
              "-c:a",
              "aac",
              "-movflags",
              "+frag_keyframe+empty_moov+default_base_moof",
              "-frag_duration",
              "1000000",
              "-y",
              file.string()});
  auto t = tracks_of_file(file);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].handler, "vide");
  EXPECT_NEAR((*t)[0].seconds, 6.0, 0.05);
  EXPECT_EQ((*t)[1].handler, "soun");
  EXPECT_NEAR((*t)[1].seconds, 2.5, 0.05);
  // Cut in its last third: the whole fragments before the cut are what the tracks hold.
  const auto bytes = fs::file_size(file);
  fs::resize_file(file, bytes * 2 / 3);
  auto cut = tracks_of_file(file);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_GT((*cut)[0].seconds, 1.0);
  EXPECT_LT((*cut)[0].seconds, 5.5);
}

}  // namespace
}  // namespace varo::media::encode::mp4
