/*
 * Checks how recorder settings and recording sources are read from JSON, bounded, saved and
 * recovered from bad files, which save folder is chosen, and how templates become file names.
 * Tables pair an input with the expected value or with a piece of the error text, and loops run
 * each row and print the failing input. Tests that touch recorder.json share a fixture that
 * deletes the configuration folder first, so folder contents can be checked exactly. The log is
 * not reset there, so log checks compare counts or lower bounds.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "media/tests/recording_support.hpp"
#include "recorder/settings.hpp"

using namespace varo;
using namespace varo::recorder;
using namespace varo::media::testsupport;
using json = nlohmann::ordered_json;

namespace {

// The text is compared byte for byte, so key order and white space in the golden file count as
// much as the values.
std::string golden(std::string_view name) { return read_file(std::filesystem::path(GOLDEN_DIR) / name); }

// ---- Recording source ---------------------------------------------------------------------------

TEST(RecorderSourceReader, ReadsAndWritesBack) {
  // Each pair holds the input and the text written back. The writer puts `kind` first whatever the
  // input order, and fields foreign to the kind, such as `pid` or `title` on a process, are
  // dropped. The array form gives the kind first and then its fields in order, and null reads as a
  // valid "no source".
  const std::pair<const char*, const char*> ok[] = {
      {R"({"label":"x","index":0,"kind":"display"})", R"({"kind":"display","index":0,"label":"x"})"},
      {R"({"kind":"window","hwnd":-1,"title":""})", R"({"kind":"window","hwnd":-1,"title":""})"},
      {R"({"kind":"display","index":4294967295,"label":"x"})", R"({"kind":"display","index":4294967295,"label":"x"})"},
      {R"({"kind":"process","executable":"x","label":"x","pid":42})",
       R"({"kind":"process","executable":"x","label":"x"})"},
      {R"({"kind":"process","executable":"x","label":"y","title":"t"})",
       R"({"kind":"process","executable":"x","label":"y"})"},
      {R"(["display",2,"x"])", R"({"kind":"display","index":2,"label":"x"})"},
      {"null", "null"},
  };
  for (const auto& [in, out] : ok) {
    auto r = media::read_source(json::parse(in), {}, "");
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(media::source_json(*r).dump(), out) << in;
    // Reading the written text again must give an equal value, which catches a field that is
    // written in a form the reader does not take.
    EXPECT_EQ(*media::read_source(json::parse(media::source_json(*r).dump()), {}, ""), *r) << in;
  }
}

TEST(RecorderSourceReader, Refusals) {
  // Numbers just outside the ranges mark the limits: 9223372036854775808 is one more than a signed
  // 64-bit `hwnd` holds, and 4294967296 is one more than an unsigned 32-bit `index` holds. A whole
  // number written as 123.0 is still refused. In the array form the reported length leaves out the
  // kind, so `["display",2]` has length 1 and the four-element array has length 3.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"kind":"window","hwnd":"123","title":"x"})", "invalid type: string \"123\", expected i64"},
      {R"({"kind":"window","hwnd":123.0,"title":"x"})", "invalid type: floating point `123.0`, expected i64"},
      {R"({"kind":"window","hwnd":9223372036854775808,"title":"x"})", "invalid value"},
      {R"({"kind":"display","index":4294967296,"label":"x"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"display","index":-1,"label":"x"})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"Window","hwnd":1,"title":"x"})",
       "unknown variant `Window`, expected one of `display`, `window`, `process`"},
      {R"({"hwnd":1,"title":"x"})", "missing field `kind`"},
      {R"({"kind":"process","executable":"x"})", "missing field `label`"},
      {R"({"kind":"process","executable":"x","label":null})", "invalid type: null, expected a string"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"(["display",2])", "invalid length 1, expected struct variant RecorderSource::Display with 2 elements"},
      {R"(["display",2,"x",4])", "invalid length 3"},
      {R"("display")", "expected internally tagged enum RecorderSource"},
  };
  for (const auto& [in, want] : bad) {
    auto r = media::read_source(json::parse(in), {}, "");
    ASSERT_FALSE(r) << in;
    EXPECT_NE(r.error().find(want), std::string::npos) << in << " → " << r.error();
  }
}

TEST(RecorderSourceReader, DuplicateKindInAFileIsAnError) {
  // This goes through the text parser because a json value that is already built keeps one entry
  // per key, so `read_source` could not see the repetition.
  auto r = settings::parse(R"({"source":{"kind":"window","kind":"window","hwnd":1,"title":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate field `kind` at line 1"), std::string::npos) << r.error();
}

// ---- Enumerations ------------------------------------------------------------------------------

TEST(RecorderEnums, LenientReading) {
  // Unlike the source's `kind`, these readers ignore case and surrounding blanks, and unknown text
  // gives a fallback instead of an error: "constant" becomes Vbr and "mkv" becomes Hybrid.
  EXPECT_EQ(media::rate_control_from_text(" CBR "), media::RateControl::Cbr);
  EXPECT_EQ(media::rate_control_from_text("constant"), media::RateControl::Vbr);
  EXPECT_EQ(media::container_from_text("Split"), media::RecordingContainer::Split);
  EXPECT_EQ(media::container_from_text("mkv"), media::RecordingContainer::Hybrid);
  // The ideographic space U+3000 is trimmed like an ordinary one. "vp9" and the empty text both
  // fall back to H264.
  const std::pair<const char*, media::encode::VideoCodec> codecs[] = {
      {" H265 ", media::encode::VideoCodec::Hevc}, {"\u3000hevc", media::encode::VideoCodec::Hevc},
      {"AVC", media::encode::VideoCodec::H264},    {"vp9", media::encode::VideoCodec::H264},
      {"", media::encode::VideoCodec::H264},       {"AV1", media::encode::VideoCodec::Av1}};
  for (const auto& [t, c] : codecs) EXPECT_EQ(media::codec_from_text(t), c) << t;
}

// ---- Settings document --------------------------------------------------------------------------

TEST(RecorderSettingsParse, DocumentsThatRead) {
  auto d = settings::parse("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, RecorderSettings{});
  // A list fills the fields by position: null leaves the source unset, 1280 is the width, and
  // fields past the end keep their defaults, hence the height of 1080.
  auto arr = settings::parse("[null, 1280]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->width, 1280u);
  EXPECT_EQ(arr->height, 1080u);
  // Unknown keys are skipped, nested values included, and a blank after the document is allowed.
  // An empty `microphoneDevice` stays a present, empty string and must not turn into an absent
  // one.
  auto extra = settings::parse(R"({"other":[1,{"a":2}],"microphoneDevice":"","codec":"AVC"} )");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->microphoneDevice, std::optional<std::string>(""));
}

TEST(RecorderSettingsParse, DocumentsThatFail) {
  const std::pair<std::string, const char*> bad[] = {
      {R"({"width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":1920.0})", "invalid type: floating point `1920.0`, expected u32"},
      {R"({"width":1e3})", "expected u32"},
      {"{\n  \"width\": \"1920\"\n}", "invalid type: string \"1920\", expected u32 at line 2 column 17"},
      {R"({"width":null})", "invalid type: null, expected u32"},
      {R"({"width":4294967296})", "invalid value"},
      {R"({"sizeAuto":1})", "expected a boolean"},
      {R"({"codec":1})", "expected a string"},
      {R"({"codec":null})", "expected a string"},
      {R"({"width":1,"width":2})", "duplicate field `width`"},
      {R"({} x)", "at line 1"},
      {"\xEF\xBB\xBF{}", "at line 1 column 1"},
      {"", "at line 1"},
      {"  \n ", "at line 2"},
      {R"([null,1,2,3,true,5,"vbr",null,"a","b",null,"hybrid",null,"h264",false,"t",17])", "invalid length 17"},
      {R"("text")", "expected struct RecorderSettings"},
      {R"({"source":{"kind":"window","hwnd":1}})", "missing field `title`"},
  };
  for (const auto& [in, want] : bad) {
    auto r = settings::parse(in);
    ASSERT_FALSE(r) << in;
    EXPECT_NE(r.error().find(want), std::string::npos) << in << " → " << r.error();
  }
}

TEST(RecorderSettingsBounds, SaveWritesTheBoundedCopy) {
  RecorderSettings s;
  // The rows show the limits: width 320 to 3840, height 240 to 2160, frame rate 1 to 240 and bit
  // rate 5 to 100. Odd sizes within them go down to the next even number, so 1921 becomes 1920 and
  // 1081 becomes 1080.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint32_t, std::uint32_t>
      cases[] = {// width, height, fps, bitrate → bounded
                 {1921, 2161, 0, 1, 1920, 2160, 1, 5},
                 {5000, 100, 500, 1000, 3840, 240, 240, 100},
                 {100, 1081, 30, 20, 320, 1080, 30, 20}};
  for (const auto& [w, h, f, b, bw, bh, bf, bb] : cases) {
    s.width = w, s.height = h, s.fps = f, s.bitrateMbps = b;
    const auto x = s.bounded();
    EXPECT_EQ(std::tie(x.width, x.height, x.fps, x.bitrateMbps), std::tie(bw, bh, bf, bb));
    // `bounded` returns a copy and leaves the caller's values alone; the load and save test below
    // depends on that too.
    EXPECT_EQ(s.width, w);
  }
}

class RecorderSettingsFile : public ::testing::Test {
 protected:
  // Clearing before each test, not after, keeps the leftovers of a test that stopped early out of
  // the next one's counts.
  void SetUp() override {
    media::testsupport::app_data();
    std::filesystem::remove_all(config_dir());
  }
  std::filesystem::path file = config_dir() / "recorder.json";
  // The folder must exist when this is called, since `directory_iterator` throws on a missing one;
  // the tests write a file first.
  std::vector<std::filesystem::path> backups() {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(config_dir()))
      if (e.path().filename().string().starts_with("recorder.corrupt-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(RecorderSettingsFile, AcceptanceFixtureLoadsAndSavesToTheGoldenFile) {
  write_file(file, R"({"width":1921,"codec":" H265 ","container":"Split","fileNameTemplate":"{name}_{date}"})");
  auto s = settings::load();
  // Loading does not bound the size: 1921 is kept in memory, while the codec text is normalised
  // and the English placeholders are turned into the Chinese ones.
  EXPECT_EQ(s.width, 1921u);
  EXPECT_EQ(s.codec, media::encode::VideoCodec::Hevc);
  EXPECT_EQ(s.container, media::RecordingContainer::Split);
  EXPECT_EQ(s.fileNameTemplate, "{产品名}_{日期}");
  EXPECT_EQ(s.fps, 60u);
  const auto compact = s.to_json().dump();
  EXPECT_EQ(compact, golden("recorder-compact.json"));
  ASSERT_TRUE(settings::save(s));
  EXPECT_EQ(read_file(file), golden("recorder.json"));
  // The save must not change the caller's settings, even where the text it writes differs from
  // them.
  EXPECT_EQ(s.width, 1921u);
  EXPECT_TRUE(backups().empty());
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_dir()), {}), 1);
}

TEST_F(RecorderSettingsFile, PostLoadAdjustmentsAreNotWrittenBack) {
  // With `sizeAuto` on, loading gives 60 frames per second although the file says 30. The file
  // must still read the same afterwards, so the adjustment lives only in memory.
  write_file(file, R"({"sizeAuto":true,"fps":30})");
  EXPECT_EQ(settings::load().fps, 60u);
  EXPECT_EQ(read_file(file), R"({"sizeAuto":true,"fps":30})");
  write_file(file, R"({"sizeAuto":false,"fps":30})");
  EXPECT_EQ(settings::load().fps, 30u);
}

TEST_F(RecorderSettingsFile, CorruptFileIsMovedAsideOnceWithOneWarnLine) {
  write_file(file, R"({"width":"1920"})");
  // The count is taken before the load so that earlier lines in the log do not matter.
  const auto before = log_count("录制设置文件损坏");
  // One bad field discards the whole file: the result is plain defaults, not a mix of them and the
  // readable fields.
  EXPECT_EQ(settings::load(), [] {
    RecorderSettings d;
    return d;
  }());
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].filename().string().ends_with(".json"));
  EXPECT_EQ(read_file(b[0]), R"({"width":"1920"})");
  // The file is moved, not copied, so the next load finds nothing to complain about or back up
  // again.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(log_count("录制设置文件损坏"), before + 1);
  EXPECT_NE(log_text().find("已备份到 " + b[0].string()), std::string::npos);
  // A second corrupt file whose second's name is taken takes the process id as well. The names of
  // this second and the next minute are taken here, so a busy machine's clock cannot step past it.
  const long long now = atomic_file::now_unix_ms() / 1000;
  // A name that exists already is skipped, because it may be the first backup and its content
  // should stay.
  for (long long s = now; s < now + 60; ++s)
    if (const auto taken = config_dir() / fmt::format("recorder.corrupt-{}.json", s); !std::filesystem::exists(taken))
      write_file(taken, "taken");
  write_file(file, "{");
  (void)settings::load();
  const std::string pid = "-" + std::to_string(::getpid()) + ".json";
  b = backups();
  // This drops the first backup and the names taken above; what remains ends in the process id,
  // for example "-42.json" for process 42.
  std::erase_if(b, [&](const auto& p) { return !p.string().ends_with(pid); });
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(read_file(b[0]), "{");
}

TEST_F(RecorderSettingsFile, NonUtf8FileGivesDefaultsAndStays) {
  // The byte 0xFF never occurs in UTF-8. Such a file also gives defaults but, unlike broken JSON,
  // stays in place with no backup.
  write_file(file, "{\"hotkeyStop\":\"\xff\"}");
  EXPECT_EQ(settings::load(), RecorderSettings{});
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(backups().empty());
}

TEST_F(RecorderSettingsFile, ArgumentTemplateIsSavedAsGiven) {
  // `from_value` keeps the template as given and so does the save; only `load` translates the
  // placeholders. The file therefore holds `{name}_{date}` while the loaded settings show the
  // Chinese form.
  auto s = RecorderSettings::from_value(json{{"fileNameTemplate", "{name}_{date}"}, {"width", 1280}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(settings::save(*s));
  EXPECT_NE(read_file(file).find("\"{name}_{date}\""), std::string::npos);
  EXPECT_EQ(settings::load().fileNameTemplate, "{产品名}_{日期}");
}

TEST(RecorderSaveDir, OnlyAbsoluteLocalPathsAreUsed) {
  media::testsupport::app_data();
  const auto def = media::settings::default_save_dir();
  EXPECT_EQ(def.filename(), "VaroVodorez");
  // Absent or blank text gives the default folder, and surrounding blanks are trimmed from a
  // usable path. A relative path is refused, and so is "://" anywhere, even after a leading slash.
  const std::pair<std::optional<std::string>, std::filesystem::path> cases[] = {
      {std::nullopt, def},   {"", def},           {" \u3000 ", def}, {"  /srv/rec ", "/srv/rec"}, {"rec", def},
      {"tcp://host/x", def}, {"/a/tcp://b", def},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(settings::effective_save_dir(in), want) << in.value_or("<none>");
  EXPECT_GE(log_count("不是本机绝对路径"), 3u);
}

// ---- File names ---------------------------------------------------------------------------------

media::settings::FileNameContext ctx(std::string product = "VT") {
  // The values after the codec are frame rate, width, height, then year, month, day, hour, minute
  // and second, which gives 20261028 and 191530 in the names below.
  return {std::move(product), "H.264", 60, 1920, 1080, 2026, 10, 28, 19, 15, 30};
}

TEST(RecordingFileNames, Renders) {
  // Chinese and English placeholders may be mixed, and the codec loses its dot, so "H.264" gives
  // H264. A reserved word is fine as part of a longer name, as in "con_20261028_VT", and a literal
  // "Varo" is enough to make the name recognisable.
  const std::pair<const char*, const char*> cases[] = {
      {"{产品名}_{日期}_{时间}", "VT_20261028_191530.mp4"},
      {"{产品名}_{date}_{时间}", "VT_20261028_191530.mp4"},
      {"{name} {dateTime} {codec} {resolution}@{fps}", "VT 20261028_191530 H264 1920x1080@60.mp4"},
      {"{年}-{月}-{日} {时}{分}{秒} VT", "2026-10-28 191530 VT.mp4"},
      {"con_{日期}_VT", "con_20261028_VT.mp4"},
      {"Varo clip", "Varo clip.mp4"},
  };
  for (const auto& [t, want] : cases) {
    auto r = media::settings::render_file_name(t, ctx(), "/tmp");
    ASSERT_TRUE(r) << t << ": " << r.error();
    EXPECT_EQ(*r, want);
  }
  // "VT回放" may come in through the product name, although a template that spells it out is refused
  // below.
  EXPECT_EQ(*media::settings::render_file_name(media::kDefaultTemplate, ctx("VT回放"), "/tmp"),
            "VT回放_20261028_191530.mp4");
}

TEST(RecordingFileNames, Refusals) {
  // Character positions are counted after English placeholders are translated: the colon in
  // `{date}:VT` is reported as the 5th character, as in `{日期}:VT`, not the 7th. An unknown
  // placeholder is quoted from its brace for at most 14 characters. Reserved names are checked on
  // the rendered text, in any case and up to the first dot, so `Con.{日期}` fails as "Con.20261028".
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "文件名模板不能为空"},
      {"{foo}_VT", "不认识这个占位符「{foo}_VT」；可用的有 {产品名} {日期} {时间} {编码} {分辨率} {帧率} 等"},
      {"VT_{Date}_and_more_text", "不认识这个占位符「{Date}_and_mor」"},
      {"{ name }", "不认识这个占位符"},
      {"VT回放_{日期}", "模板里不能再写「VT回放」：{产品名} 在回放时会自动变成它，写死会把录制文件混进回放列表"},
      {"Varo回放", "模板里不能再写「Varo回放」"},
      {"VT<abc>", "第 3 个字符是 Windows 文件名里的非法字符"},
      {"{日期}:VT", "第 5 个字符是 Windows 文件名里的非法字符"},
      {"{date}:VT", "第 5 个字符是 Windows 文件名里的非法字符"},
      {"VT\\clip", "第 3 个字符不能用在文件名里：模板不支持分子目录"},
      {"VT\tclip", "第 3 个字符是控制字符"},
      {"VT.", "模板不能以空格或点结尾（Windows 会吃掉它，结果和你想的不一样）"},
      {"VT ", "模板不能以空格或点结尾"},
      {"Con.{日期}", "「Con.20261028」是 Windows 保留名（CON / PRN / AUX / NUL / COM1-9 / LPT1-9），换个名字"},
      {"lpt9", "是 Windows 保留名"},
      {"clip_{日期}", "文件名里要有锚词：写 {产品名}，或直接写 VT，否则「最近录制」列表找不到它"},
  };
  for (const auto& [t, want] : cases) {
    auto r = media::settings::render_file_name(t, ctx(), "/tmp");
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().find(want), std::string::npos) << t << " → " << r.error();
  }
}

TEST(RecordingFileNames, PathLengthLimit) {
  // "VT_20261028_191530.mp4" is 22 units; with the separator and the allowance of 15, a folder of
  // 202 units reaches exactly 240.
  const std::string folder202 = "/" + std::string(201, 'a');
  // One unit more gives 203 + 1 + 22 + 15 = 241, which must be refused with that total in the
  // message, not shortened silently.
  const std::string folder203 = "/" + std::string(202, 'a');
  EXPECT_TRUE(media::settings::render_file_name(media::kDefaultTemplate, ctx(), folder202));
  auto r = media::settings::render_file_name(media::kDefaultTemplate, ctx(), folder203);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "文件名太长：整条路径会到 241 个字符（上限 240），请缩短模板或换一个更浅的保存目录");
}

}  // namespace
