// Detection reads the registry store, Steam's library list and the disk; it never fails and never
// writes. Only set_ea_game_path writes, and only the launch state.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/text.hpp"
#include "gamefiles/profile_file.hpp"
#include "launcher/launcher.hpp"
#include "platform/registry.hpp"

namespace varo::launcher {

namespace {
std::atomic<int> g_pause_ms{1000};
}

void set_pause_ms_for_tests(int ms) { g_pause_ms = ms; }
void sleep_pause(int count) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(g_pause_ms.load()) * count));
}

std::mutex& state_lock() {
  static std::mutex mu;
  return mu;
}

std::mutex& platform_lock(std::string_view platform) {
  static std::mutex steam, ea, other;
  if (platform == "steam") return steam;
  if (platform == "ea") return ea;
  return other;
}

ojson to_json(const PlatformDetection& d) {
  auto opt = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
  ojson j = ojson::object();
  j["steam_installed"] = d.steam_installed;
  j["steam_path"] = opt(d.steam_path);
  j["ea_installed"] = d.ea_installed;
  j["ea_path"] = opt(d.ea_path);
  j["varo_in_steam"] = d.varo_in_steam;
  j["varo_in_ea"] = d.varo_in_ea;
  j["varo_ea_path"] = opt(d.varo_ea_path);
  return j;
}

std::optional<std::string> reg_query_string(std::string_view key, std::string_view name) {
  auto v = platform::registry::read(platform::registry::Hive::LocalMachine, key, name);
  if (!v) return std::nullopt;
  const auto* s = std::get_if<std::string>(&*v);
  if (!s) return std::nullopt;  // only REG_SZ values count
  return std::string(text::trim_unicode(*s));
}

std::optional<std::string> steam_install_path() {
  if (auto r = reg_query_string(kSteamKey, "InstallPath")) return r;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::path(home) / ".steam" / "root";
  auto real = fs::canonical(root, ec);
  if (!ec && fs::is_directory(real, ec)) return real.string();
  const fs::path share = fs::path(home) / ".local" / "share" / "Steam";
  if (fs::is_directory(share, ec)) return share.string();
  return std::nullopt;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool game_exe_present(const fs::path& folder) {
  return path_exists(folder / "r5varo.exe") || path_exists(folder / "r5varo_dx12.exe");
}

namespace {

// The libraries named in libraryfolders.vdf, read line by line as the client writes them.
void add_libraries(std::vector<fs::path>& libs, std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> quoted;
    std::size_t i = 0, piece = 0, start = 0;
    for (; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '"') {
        if (piece % 2 == 1) quoted.push_back(line.substr(start, i - start));
        ++piece;
        start = i + 1;
      }
    }
    if (quoted.size() != 2) continue;
    const auto key = quoted[0];
    const bool numeric = key.find_first_not_of("0123456789") == std::string_view::npos;
    if (key != "path" && !numeric) continue;
    if (quoted[1].empty()) continue;
    std::string value;
    for (std::size_t k = 0; k < quoted[1].size(); ++k) {
      value.push_back(quoted[1][k]);
      if (quoted[1][k] == '\\' && k + 1 < quoted[1].size() && quoted[1][k + 1] == '\\') ++k;
    }
    fs::path p(value);
    bool dup = false;
    for (const auto& l : libs)
      if (l.lexically_normal() == p.lexically_normal()) dup = true;
    if (!dup) libs.push_back(std::move(p));
  }
}

}  // namespace

PlatformDetection detect() {
  PlatformDetection d;
  d.steam_path = steam_install_path();
  d.steam_installed = d.steam_path.has_value();
  d.ea_path = reg_query_string(kEaAppKey, "InstallLocation");
  d.ea_installed = d.ea_path.has_value();
  if (d.steam_path) {
    std::vector<fs::path> libs{fs::path(*d.steam_path)};
    const fs::path lf = fs::path(*d.steam_path) / "steamapps" / "libraryfolders.vdf";
    if (auto t = io::read_file(lf.c_str())) add_libraries(libs, *t);
    for (const auto& lib : libs) {
      if (game_exe_present(lib / "steamapps" / "common" / "Varo Legends")) {
        d.varo_in_steam = true;
        break;
      }
    }
  }
  // The default Windows folders of the EA app do not exist here: the registry values and the
  // folder the user chose are the candidates.
  std::vector<std::string> candidates;
  for (const char* name : {"Install Dir", "InstallDir", "GameInstallDir"})
    if (auto v = reg_query_string(kEaGameKey, name)) candidates.push_back(*v);
  if (auto s = load_state()) {
    if (const auto* e = platform_state_entry(*s, "ea"); e && e->game_path) candidates.push_back(*e->game_path);
  }
  for (const auto& c : candidates) {
    if (game_exe_present(c)) {
      d.varo_ea_path = c;
      break;
    }
  }
  d.varo_in_ea = d.varo_ea_path.has_value();
  return d;
}

Result<std::string> set_ea_game_path(std::string_view game_path) {
  if (game_path.empty() || game_path.size() > 1024 || game_path.find('\0') != std::string_view::npos ||
      game_path.front() != '/')
    return fail("游戏安装路径无效");
  std::error_code ec;
  if (!fs::is_directory(fs::path(game_path), ec) || !game_exe_present(fs::path(game_path)))
    return fail(fmt::format("目录中未找到 Varo 可执行文件（{} / {}）：{}", "r5varo.exe", "r5varo_dx12.exe", game_path));
  std::lock_guard lock(state_lock());
  auto state = VARO_TRY(load_state());
  state.platforms["ea"].game_path = std::string(game_path);
  VARO_TRY(save_state(state));
  return std::string(game_path);
}

bool steam_running() { return profile_cfg::process_running(kSteamImage); }

bool game_process_running() { return profile_cfg::game_running(); }

}  // namespace varo::launcher
