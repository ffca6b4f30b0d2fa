/*
 * Exercises the crosshair configuration through its whole life: repair by normalisation, the rules
 * for showing the overlay, conversion to file text and back, and saving to disk. The table tests
 * pair an input with a check, and each row runs on a value of its own. Repair and reading are
 * separate steps, so the reader tests expect odd values to come back unrepaired. The persistence
 * tests work on real directories and look at what is left in them after success and after failure.
 * The last test also installs a process-wide step hook, which has to be removed again before its
 * locals go away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "crosshair/config.hpp"

namespace {

using namespace varo::crosshair;
namespace fs = std::filesystem;

// Non-finite input takes a field's fallback, not its nearest bound: an infinite imageScale becomes
// 1.0 while 9 becomes 5.0, and an offsetY of minus infinity becomes 0.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads in binary mode so the comparison is byte for byte. A file that cannot be opened gives an
// empty string instead of an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The order is part of the contract: the first id is where an unknown activePresetId ends up, as
// ConfigRules checks, and hotkey cycling steps through the list in sequence.
TEST(CrosshairBuiltins, EightPresetsInTheirOrder) {
  const auto p = builtin_presets();
  std::vector<std::string> ids;
  for (const auto& x : p) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin-cross-small", "builtin-cross-medium", "builtin-cross-dot",
                                           "builtin-t-shape", "builtin-dot-small", "builtin-dot-medium",
                                           "builtin-green-cs", "builtin-cyan-highvis"}));
  EXPECT_EQ(p[0].shape.arms, (Arms{1, 1, 0, "#07f256", 100}));
  EXPECT_EQ(p[0].shape.dot, (Dot{3, "#07f256", 100}));
  EXPECT_FALSE(p[0].shape.outline);
  EXPECT_TRUE(p[3].shape.tShapeTop);
  // Built-ins must be a fixed point of normalize. If one of them changed under repair, a
  // configuration holding the defaults would no longer equal builtin_presets() once normalised.
  for (const auto& x : p) {
    CrosshairPreset copy = x;
    copy.normalize();
    EXPECT_EQ(copy, x) << x.id << " is already in repaired form";
  }
}

TEST(CrosshairNormalize, PresetTable) {
  struct Case {
    const char* what;
    // The setter gets a mutable preset and the check a const one, so a check cannot alter what it
    // inspects. Both accept the generic lambdas below, whose auto parameter is settled by these
    // signatures.
    std::function<void(CrosshairPreset&)> set;
    std::function<void(const CrosshairPreset&)> check;
  };
  const std::vector<Case> cases = {
      {"blank id", [](auto& p) { p.id = "  "; }, [](auto& p) { EXPECT_EQ(p.id, "user-preset"); }},
      {"id trimmed (Unicode space)", [](auto& p) { p.id = "\u3000a "; }, [](auto& p) { EXPECT_EQ(p.id, "a"); }},
      {"kind Image", [](auto& p) { p.kind = "Image"; }, [](auto& p) { EXPECT_EQ(p.kind, "builtin"); }},
      {"kind image kept", [](auto& p) { p.kind = "image"; }, [](auto& p) { EXPECT_EQ(p.kind, "image"); }},
      {"scale low", [](auto& p) { p.imageScale = 0.05; }, [](auto& p) { EXPECT_EQ(p.imageScale, 0.2); }},
      {"scale high", [](auto& p) { p.imageScale = 9; }, [](auto& p) { EXPECT_EQ(p.imageScale, 5.0); }},
      {"scale inf", [](auto& p) { p.imageScale = kInf; }, [](auto& p) { EXPECT_EQ(p.imageScale, 1.0); }},
      {"arms width 0.5",
       [](auto& p) {
         // A width of 0.5 is finite but under the lower bound of 1, so it is raised rather than
         // replaced by a fallback.
         p.shape.arms = Arms{5, 0.5, 1, "#fff", 50};
       },
       [](auto& p) {
         EXPECT_EQ(p.shape.arms->width, 1);
         EXPECT_EQ(p.shape.arms->color, "#ffffff");  // 4-byte colour: fallback
       }},
      {"arms clamps",
       [](auto& p) {
         // Four numbers leave their ranges at once: -3 rises to 0, 50 drops to 40, and 120 and 250
         // both drop to 100. The eight-digit colour is valid and is just put in lower case.
         p.shape.arms = Arms{-3, 50, 120, "#00FF00CC", 250};
       },
       [](auto& p) {
         EXPECT_EQ(*p.shape.arms, (Arms{0, 40, 100, "#00ff00cc", 100}));
       }},
      {"arms width NaN",
       [](auto& p) {
         // NaN compares false with both bounds, so an ordinary clamp would let it through. It has
         // to be caught by a separate test for finite values.
         p.shape.arms = Arms{1, std::nan(""), 0, "#000000", 1};
       },
       [](auto& p) { EXPECT_EQ(p.shape.arms->width, 1); }},
      {"dot and outline",
       [](auto& p) {
         // The colour fallback depends on the part: an invalid dot colour turns white, an invalid
         // outline colour black. Sizes clamp to 40 and 6, while the infinite last value of the
         // outline becomes 0.
         p.shape.dot = Dot{41, "red", -1};
         p.shape.outline = Outline{7, "", kInf};
       },
       [](auto& p) {
         EXPECT_EQ(*p.shape.dot, (Dot{40, "#ffffff", 0}));
         EXPECT_EQ(*p.shape.outline, (Outline{6, "#000000", 0}));
       }},
      {"absent parts stay absent", [](auto& p) { p.shape = {}; },
       [](auto& p) { EXPECT_FALSE(p.shape.arms || p.shape.dot); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a new preset with a valid id, so one row's damage cannot reach the
    // next. The id is set before c.set runs, which lets the id rows overwrite it.
    CrosshairPreset p;
    p.id = "x";
    c.set(p);
    p.normalize();
    c.check(p);
  }
}

// Names are trimmed, put in lower case and given .exe when that suffix is absent; ".EXE" already
// has it, "exe" without the dot does not. A blank name stays empty, so that list repair can drop
// it. Colours get no trimming: one leading space is enough to select the fallback passed as second
// argument.
TEST(CrosshairNormalize, HelperTexts) {
  EXPECT_EQ(normalize_exe_name("  "), "");
  EXPECT_EQ(normalize_exe_name("a"), "a.exe");
  EXPECT_EQ(normalize_exe_name(".EXE"), ".exe");
  EXPECT_EQ(normalize_exe_name("GAME.EXE"), "game.exe");
  EXPECT_EQ(normalize_exe_name("exe"), "exe.exe");
  EXPECT_EQ(normalize_color("#ABCDEF", "#ffffff"), "#abcdef");
  EXPECT_EQ(normalize_color(" #abcdef", "#ffffff"), "#ffffff");
  EXPECT_EQ(normalize_color("#abcdeg", "#000000"), "#000000");
}

TEST(CrosshairNormalize, ConfigRules) {
  CrosshairConfig c;
  // An empty preset list is filled with the built-ins, which gives the unknown active id a first
  // preset to fall back to.
  c.presets.clear();
  c.activePresetId = "deleted";
  // Both blank forms, a space and a tab, are replaced by the default of their own slot.
  c.hotkeys = {" ", "\t"};
  c.offsetX = 750;
  c.offsetY = -kInf;
  c.normalize();
  EXPECT_EQ(c.presets, builtin_presets());
  EXPECT_EQ(c.activePresetId, "builtin-cross-small");
  EXPECT_EQ(c.hotkeys, (Hotkeys{"Alt+X", "Alt+C"}));
  EXPECT_EQ(c.offsetX, 500);
  EXPECT_EQ(c.offsetY, 0);

  CrosshairConfig d;
  d.hotkeys = {" Alt+Q ", "nonsense"};  // not blank: kept as they are
  d.offsetX = -750;
  d.normalize();
  // Normalisation replaces blank hotkeys and nothing else. Text that cannot be parsed survives
  // with its spaces, so it can still be reported to the user later in the form it was typed.
  EXPECT_EQ(d.hotkeys, (Hotkeys{" Alt+Q ", "nonsense"}));
  EXPECT_EQ(d.offsetX, -500);
}

TEST(CrosshairNormalize, PerGameAndIgnoreLists) {
  CrosshairConfig c;
  // The key is trimmed, put in lower case and has its _dx12 variant folded into r5varo.exe, so it
  // collides with the next entry. The entry is repaired as well: the preset id loses its spaces
  // and 900 becomes 500.
  c.perGame[" R5VARO_DX12.EXE "] = PerGameEntry{" builtin-t-shape ", 900, 1, "1920x1080", true};
  c.perGame["r5varo.exe"] = PerGameEntry{"other", 0, 0, "", false};
  // This key and the next one cannot be kept: a blank name normalises to nothing, and 129 letters
  // is too long. Neither counts in the expected size of 1.
  c.perGame["  "] = PerGameEntry{};
  c.perGame[std::string(129, 'a')] = PerGameEntry{};
  // Names are normalised before they are compared, so "Discord" and "discord.exe" merge into one
  // entry. The empty name goes, and so do both spellings of the game, which must not be ignored
  // while it has a binding.
  c.ignoreForeground = {"Discord", "discord.exe", "r5varo.exe", "", "R5VARO_DX12"};
  c.normalize();
  ASSERT_EQ(c.perGame.size(), 1u);
  // " R5VARO_DX12.EXE " sorts before "r5varo.exe" in byte order and wins the key.
  EXPECT_EQ(c.perGame.at("r5varo.exe"), (PerGameEntry{"builtin-t-shape", 500, 1, "1920x1080", true}));
  EXPECT_EQ(c.ignoreForeground, std::vector<std::string>{"discord.exe"});

  CrosshairConfig many;
  // The zero-padded number makes the map's byte order equal to numeric order. Of g00 to g69 the
  // first 64 remain, so the last key left is g63; without padding, g10 would sort before g2.
  for (int i = 0; i < 70; ++i) many.perGame[fmt::format("g{:02}.exe", i)] = PerGameEntry{};
  for (int i = 0; i < 200; ++i) many.ignoreForeground.push_back(fmt::format("p{}", i));
  many.normalize();
  EXPECT_EQ(many.perGame.size(), 64u);
  EXPECT_EQ(many.perGame.rbegin()->first, "g63.exe");
  EXPECT_EQ(many.ignoreForeground.size(), 64u);
}

// The two questions differ in scope. shows_for decides for one foreground program, while
// overlay_wanted asks whether the window must exist at all, which a single game-only entry is
// enough to require.
TEST(CrosshairConfigRules, ShowsForAndOverlayWanted) {
  CrosshairConfig c;
  c.enabled = true;
  EXPECT_TRUE(c.shows_for(std::nullopt));
  EXPECT_TRUE(c.overlay_wanted());
  c.enabled = false;
  EXPECT_FALSE(c.overlay_wanted());
  // The last field marks the entry as game-only, which shows the crosshair in that game although
  // the global switch is off.
  c.perGame["r5varo.exe"] = PerGameEntry{"", 0, 0, "", true};
  EXPECT_TRUE(c.overlay_wanted());
  // The lookup folds case and the _dx12 variant by itself, so a raw process name can be passed
  // without normalising it first.
  EXPECT_TRUE(c.shows_for(std::string("R5Varo_DX12.exe")));
  EXPECT_FALSE(c.shows_for(std::string("other.exe")));
  EXPECT_FALSE(c.shows_for(std::nullopt));
}

TEST(CrosshairFile, WrittenFormReadsBackAndKeepsKeyOrder) {
  CrosshairConfig c;
  c.enabled = true;
  c.perGame["b.exe"] = PerGameEntry{"x", 1.5, -2, "", false};
  c.perGame["a.exe"] = PerGameEntry{};
  const std::string text = to_file_text(c);
  // The text is compared byte for byte elsewhere, so the missing final newline, the two-space
  // indent and the key order all belong to the format. Top-level keys keep a fixed sequence that
  // is not alphabetical: enabled comes before activePresetId.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"enabled\": true,\n  \"riskAcknowledged\": false,\n  \"activePresetId\""));
  // Floating-point fields keep their fraction even for whole values, so 16 is written as 16.0.
  EXPECT_NE(text.find("\"length\": 16.0"), std::string::npos);
  EXPECT_NE(text.find("\"ignoreForeground\": []"), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"经典十字 · 小\""), std::string::npos);
  // Entries come out sorted by name, not in the order they were added: b.exe was inserted first
  // here.
  EXPECT_LT(text.find("\"a.exe\""), text.find("\"b.exe\""));
  auto back = read_config_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

// The reader's cases, bytes in, a configuration or an error out.
TEST(CrosshairReader, Table) {
  struct Case {
    const char* text;
    std::function<void(const CrosshairConfig&)> check;  // null: must fail
    const char* error_part = "";
  };
  // The reader fills absent fields with defaults, matches keys by exact case, skips unknown keys
  // with all their content, and does not repair: an empty preset list and the kind "weird" come
  // back as given. A struct may also be written as an array in field order, where missing trailing
  // elements take defaults and surplus ones are an error. Null is accepted for an optional part
  // such as arms, but not for a number, a string or a list.
  const std::vector<Case> cases = {
      {"{}", [](auto& c) { EXPECT_EQ(c, CrosshairConfig::defaults()); }},
      {" \n{\"enabled\":true}\r\n",
       [](auto& c) {
         EXPECT_TRUE(c.enabled);
         EXPECT_EQ(c.presets.size(), 8u);
       }},
      {"{\"presets\":[]}", [](auto& c) { EXPECT_TRUE(c.presets.empty()); }},
      {"{\"hotkeys\":{}}", [](auto& c) { EXPECT_EQ(c.hotkeys, Hotkeys{}); }},
      {"{\"hotkeys\":{\"toggle\":\"F9\"}}",
       [](auto& c) {
         // Defaults apply per field inside a nested object too: toggle is given, and the other
         // hotkey keeps Alt+C.
         EXPECT_EQ(c.hotkeys, (Hotkeys{"F9", "Alt+C"}));
       }},
      {"{\"Enabled\":true,\"x\":{\"deep\":[1,{\"y\":null}]}}", [](auto& c) { EXPECT_FALSE(c.enabled); }},
      {"{\"offsetX\":9}", [](auto& c) { EXPECT_EQ(c.offsetX, 9.0); }},
      {"{\"presets\":[{\"id\":\"a\",\"image\":\"\",\"shape\":{\"dot\":[4,\"#ff0000\"],\"arms\":null}}]}",
       [](auto& c) {
         // An ASSERT inside a lambda leaves the lambda alone, which is enough to protect the
         // indexing that follows.
         ASSERT_EQ(c.presets.size(), 1u);
         EXPECT_EQ(c.presets[0].kind, "builtin");
         EXPECT_EQ(c.presets[0].imageScale, 1.0);
         // An empty image string is present and differs from an absent image, so the optional must
         // hold a value.
         EXPECT_EQ(c.presets[0].image, std::optional<std::string>(""));
         // The array has two elements for three fields, and the last one takes its default of 0.
         EXPECT_EQ(c.presets[0].shape.dot, (Dot{4, "#ff0000", 0}));
         EXPECT_FALSE(c.presets[0].shape.arms);
       }},
      {"{\"presets\":[{\"kind\":\"weird\"}]}", [](auto& c) { EXPECT_EQ(c.presets[0].kind, "weird"); }},
      {"[true, false, \"p\"]",
       [](auto& c) {
         // The top level accepts the array form as well; position decides the field, so the third
         // element is the active preset id.
         EXPECT_TRUE(c.enabled);
         EXPECT_EQ(c.activePresetId, "p");
       }},
      {"{\"enabled\":true,\"enabled\":false}", nullptr, "duplicate field `enabled`"},
      {"{\"presets\":[{\"shape\":{\"dot\":[1,\"#fff\",1,2]}}]}", nullptr, "expected struct Dot with 3 elements"},
      {"{\"presets\":[{\"shape\":{\"dot\":\"x\"}}]}", nullptr, "struct Dot"},
      {"{\"offsetX\":\"1\"}", nullptr, "line 1 column"},
      {"{\"offsetX\":null}", nullptr, "f64"},
      {"{\"presets\":null}", nullptr, "sequence"},
      {"{\"activePresetId\":null}", nullptr, "string"},
      {"\"x\"", nullptr, "struct CrosshairConfig"},
      {"", nullptr, ""},
      {"   ", nullptr, ""},
      {"{}x", nullptr, ""},
      {"\xEF\xBB\xBF{}", nullptr, ""},
      {"{\"enabled\":tru", nullptr, ""},
      {"[true,false,\"p\",[],{},0,0,{},[],1]", nullptr, "with 9 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_config_text(c.text);
    // A row built with nullptr holds an empty std::function, which tests false and selects the
    // failure branch.
    if (c.check) {
      ASSERT_TRUE(r) << r.error();
      c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// The key is unknown and its value would be skipped, yet skipping still walks the nesting. Without
// a depth limit, 100000 open brackets could exhaust the stack.
TEST(CrosshairReader, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  auto r = read_config_text("{\"x\":" + deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
}

TEST(CrosshairReader, ValueFormNamesNoPosition) {
  auto r = read_config_value(json{{"presets", json::array({json{{"imageScale", "2"}}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: string \"2\", expected f64");
}

TEST(CrosshairFile, PersistNamesTemporariesAndKeepsTheOldFileOnFailure) {
  const fs::path dir = fs::temp_directory_path() / "persist-test";
  // Removes what an earlier run left. The directory is not created again here, so the first save
  // has to make it.
  fs::remove_all(dir);
  const fs::path file = dir / "crosshair.json";
  ASSERT_TRUE(persist_config_at(file, CrosshairConfig{}));
  EXPECT_EQ(slurp(file), to_file_text(CrosshairConfig{}));
  // No working file is left behind.
  int entries = 0;
  // Adds one for each entry that is not the final file, so a leftover temporary under whatever
  // name is counted.
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != "crosshair.json";
  EXPECT_EQ(entries, 0);

  // The rename cannot replace a folder standing at the name: the old state stays, nothing is left.
  const fs::path blocked = dir / "blocked" / "crosshair.json";
  fs::create_directories(blocked / "inside");
  auto r = persist_config_at(blocked, CrosshairConfig{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("配置替换失败：")) << r.error();
  EXPECT_TRUE(fs::is_directory(blocked));
  // The count of one is the blocking folder itself; a temporary that was not removed would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), fs::directory_iterator()), 1);

  // A folder that cannot be made.
  std::ofstream(dir / "plainfile") << "x";
  // A regular file stands where a directory is needed, so creating "sub" beneath it fails before
  // there is a place for a temporary.
  auto r2 = persist_config_at(dir / "plainfile" / "sub" / "crosshair.json", CrosshairConfig{});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().starts_with("无法创建配置目录：")) << r2.error();
}

}  // namespace

namespace {

TEST(CrosshairFile, TemporaryNamesCarryThePidAndARisingCount) {
  const fs::path dir = config_path()->parent_path() / "tmp-names";
  fs::create_directories(dir);
  std::vector<std::string> seen;
  // The temporary is gone once a save returns, so its name can be seen only during the save. The
  // hook looks into the directory at the "writing" step and ignores the others.
  varo::atomic_file::set_step_hook([&](std::string_view step) {
    if (step != "writing") return;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("crosshair.json.tmp.")) seen.push_back(e.path().filename().string());
  });
  ASSERT_TRUE(persist_config_at(dir / "crosshair.json", CrosshairConfig{}));
  ASSERT_TRUE(persist_config_at(dir / "crosshair.json", CrosshairConfig{}));
  // The hook captures seen and dir by reference and is global, so it must be cleared before this
  // test's locals are destroyed.
  varo::atomic_file::set_step_hook(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  const std::string prefix = "crosshair.json.tmp." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(seen[0].starts_with(prefix)) << seen[0];
  ASSERT_TRUE(seen[1].starts_with(prefix)) << seen[1];
  // Compares the two counts with each other and not with fixed numbers, because earlier saves in
  // the same process may have raised the counter: after a 7 the next must be 8.
  EXPECT_EQ(std::stoul(seen[1].substr(prefix.size())), std::stoul(seen[0].substr(prefix.size())) + 1);
}

}  // namespace
