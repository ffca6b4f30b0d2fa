#include "gamefiles/save_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/keyvalues.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::varo_save_path {

// Every answer of this reader leaves the file where it is and says so ("可删除该文件后重试"):
// the status, the active folder and the views read it side by side and must agree.
const state_file::Kind kStateFile{"varo-save-path.json", "存档目录设置文件", "varo_save_path", 16384,
                                  state_file::Aside::Caller};

namespace fs = std::filesystem;

namespace {

constexpr const char* kSteamAppId = "1172470";

fs::path saved_games(const fs::path& profile) { return profile / "Saved Games" / "Respawn" / "Varo"; }

// Steam's own file, not ours: never set aside, but read the same careful way (a FIFO under its
// name would hold every lookup of the save folder).
std::optional<std::string> small_file(const fs::path& p) {
  auto bytes = io::read_regular_file(p.c_str(), 1024 * 1024);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// The Steam libraries of this user: every Steam root and the paths its libraryfolders.vdf names.
std::vector<fs::path> steam_libraries(const fs::path& home) {
  std::vector<fs::path> roots = {home / ".steam" / "steam", home / ".local" / "share" / "Steam",
                                 home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"};
  std::vector<fs::path> libraries = roots;
  for (const fs::path& root : roots) {
    auto text = small_file(root / "steamapps" / "libraryfolders.vdf");
    if (!text) continue;
    auto tree = videoconfig::parse_vdf(*text);
    if (!tree || !tree->contains("libraryfolders") || !(*tree)["libraryfolders"].is_object()) continue;
    for (const auto& [index, folder] : (*tree)["libraryfolders"].items()) {
      if (folder.is_object() && folder.contains("path") && folder["path"].is_string())
        libraries.emplace_back(folder["path"].get<std::string>());
    }
  }
  return libraries;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> default_save_dir() {
  // The game runs under Proton here, so its own prefix is where it really saves; a Windows-style
  // profile folder is only the next guess.
  if (const char* home = std::getenv("HOME"); home && *home) {
    for (const fs::path& library : steam_libraries(home)) {
      const fs::path prefixed =
          saved_games(library / "steamapps" / "compatdata" / kSteamAppId / "pfx" / "drive_c" / "users" / "steamuser");
      if (is_dir(prefixed)) return prefixed;
    }
  }
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return saved_games(profile);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return saved_games(home);
}

Setting load_setting() {
  auto folder = launcher::management_dir();
  if (!folder) return {Setting::Kind::Error, folder.error()};
  const fs::path file = *folder / kSettingFile;
  // Refused unread when it is no regular file or larger than a setting can be, and left where it
  // is: the answer asks the user to delete it, and the next save writes over it.
  const auto read = state_file::read(kStateFile, file);
  if (read.outcome == state_file::Read::Outcome::Missing) return {};
  if (!read.has_text()) {
    if (read.too_large) return {Setting::Kind::Error, "存档目录设置文件异常（超限），已忽略；可删除该文件后重试。"};
    return {Setting::Kind::Error, text::with_detail(fmt::format("读取存档目录设置失败：{}", read.why), read.detail)};
  }
  const std::string& bytes = read.text;
  if (!text::is_valid_utf8(bytes)) return {Setting::Kind::Error, "读取存档目录设置失败：内容不是有效的 UTF-8 文本"};
  std::string textual;
  for (char c : bytes)
    if (c != '\0') textual.push_back(c);

  // A setting that reads but does not parse stays where it is (the answer asks the user to delete
  // it); the next save writes over it. The sentence says what is wrong; the JSON reader's own
  // words follow behind 详情.
  auto damaged = [](std::string_view what, std::string_view reader = {}) {
    return Setting{Setting::Kind::Error,
                   text::with_detail(fmt::format("存档目录设置损坏：{}（可删除该文件后重试）", what), reader)};
  };
  auto doc = jsonutil::parse_strict(textual);
  if (!doc) return damaged("内容不是有效的 JSON", doc.error());
  const auto& v = doc->value;
  const nlohmann::ordered_json* version = nullptr;
  const nlohmann::ordered_json* dir = nullptr;
  std::string version_at = doc->at("/version"), dir_at = doc->at("/custom_dir");
  if (v.is_object()) {
    if (v.contains("version")) version = &v["version"];
    if (v.contains("custom_dir")) dir = &v["custom_dir"];
  } else if (v.is_array()) {
    if (v.size() != 2)
      return damaged(
          fmt::format("数组应有 2 项，实有 {} 项", v.size()),
          fmt::format("invalid length {}, expected struct VaroSavePathFile with 2 elements{}", v.size(), doc->at("")));
    version = &v[0];
    dir = &v[1];
    version_at = doc->at("/0");
    dir_at = doc->at("/1");
  } else {
    return damaged("内容应为一个对象", fmt::format("invalid type: {}, expected struct VaroSavePathFile{}",
                                                   jsonutil::describe_found(v), doc->at("")));
  }
  if (!version) return damaged("缺少 version", fmt::format("missing field `version`{}", doc->at("")));
  if (!dir) return damaged("缺少 custom_dir", fmt::format("missing field `custom_dir`{}", doc->at("")));
  if (auto r = jsonutil::read_u32(*version, version_at); !r) return damaged("version 应为不小于 0 的整数", r.error());
  auto custom = jsonutil::read_string(*dir, dir_at);
  if (!custom) return damaged("custom_dir 应为文本", custom.error());
  const std::string_view trimmed = text::trim_unicode(*custom);
  if (trimmed.empty()) return {};
  // The command refuses a relative folder; one written into the file by hand is refused the same
  // way instead of being taken relative to wherever the program was started.
  if (!fs::path(std::string(trimmed)).is_absolute()) return damaged("custom_dir 不是绝对路径");
  return {Setting::Kind::Custom, std::string(trimmed)};
}

Result<fs::path> active_save_dir() {
  const Setting s = load_setting();
  if (s.kind == Setting::Kind::Custom) return fs::path(s.text);
  if (s.kind == Setting::Kind::Error) {
    const std::string line = fmt::format("[varo-save-path] 自定义存档目录设置损坏，已回退默认目录：{}\n", s.text);
    std::fputs(line.c_str(), stderr);
  }
  if (auto d = default_save_dir()) return *d;
  return fail("未找到用户主目录（HOME 未设置），无法定位 Varo 本地配置目录");
}

std::string setting_text(const std::string& custom_dir) {
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["custom_dir"] = custom_dir;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varo::varo_save_path
