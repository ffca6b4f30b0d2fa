// Naming the one per-account file that holds the game's launch options. Every ambiguity is an
// error, never a guess.
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/keyvalues.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"

namespace varo::launcher {

namespace {

constexpr std::uint64_t kSteamIdBase = 76561197960265728ull;

Result<std::string> read_utf8(const fs::path& p) {
  // A launcher's configuration: far below this, and never a FIFO or a device to wait on.
  constexpr std::size_t kCap = 32u << 20;
  auto r = io::read_regular_file(p.c_str(), kCap);
  if (!r) return fail(r.error().error ? text::errno_text(r.error().error) : io::refusal(r.error(), kCap).why);
  if (!text::is_valid_utf8(*r)) return fail("stream did not contain valid UTF-8");
  return std::move(*r);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct Candidate {
  std::string account;
  fs::path path;
};

Result<fs::path> userdata_config_for(const std::vector<Candidate>& cands, const std::string& account) {
  for (const auto& c : cands)
    if (c.account == account) return c.path;
  return fail("Steam 当前账户尚未生成 localconfig.vdf；请先登录 Steam 并运行过一次游戏后再查看应用状态");
}

Result<fs::path> resolve_steam(const PlatformDetection& d) {
  if (!d.steam_path) return fail("未检测到 Steam 安装");
  const fs::path steam(*d.steam_path);
  const fs::path userdata = steam / "userdata";
  std::vector<Candidate> cands;
  std::error_code ec;
  fs::directory_iterator it(userdata, ec);
  if (ec)
    return fail(fmt::format("读取 Steam userdata 目录失败（{}）：{}", userdata.string(), text::error_code_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path cfg = it->path() / "config" / "localconfig.vdf";
    if (is_file(cfg)) cands.push_back({name, cfg});
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.account < b.account; });
  const fs::path login = steam / "config" / "loginusers.vdf";
  if (is_file(login)) {
    auto t = read_utf8(login);
    if (!t) return fail(fmt::format("读取 Steam 登录记录失败（{}）：{}", login.string(), t.error()));
    auto tree = videoconfig::parse_vdf(*t);
    if (!tree) return fail(fmt::format("解析 Steam 登录记录失败（{}）：{}", login.string(), tree.error()));
    auto users = tree->find("users");
    if (users == tree->end() || !users->is_object()) return fail("Steam 登录记录结构异常，无法安全识别当前账户");
    auto accounts_with = [&](const char* flag) {
      std::vector<std::string> out;
      for (const auto& [key, v] : users->items()) {
        if (!v.is_object()) continue;
        auto f = v.find(flag);
        if (f != v.end() && f->is_string() && f->get<std::string>() == "1") out.push_back(steam_account_id(key));
      }
      return out;
    };
    const auto recent = accounts_with("MostRecent");
    if (recent.size() == 1) return userdata_config_for(cands, recent[0]);
    if (recent.size() > 1) return fail("Steam 登录记录包含多个最近账户，无法安全选择要修改的账户");
    const auto autologin = accounts_with("AutoLogin");
    if (autologin.size() == 1) return userdata_config_for(cands, autologin[0]);
  }
  if (cands.size() == 1) return cands[0].path;
  if (cands.empty()) return fail("未找到 Steam localconfig.vdf（需要先登录 Steam）");
  return fail("检测到多个 Steam 账户配置，无法安全判断当前账户；请先在 Steam 中登录目标账户后再查看应用状态");
}

Result<fs::path> resolve_ea(const PlatformDetection& d, const LaunchState& s) {
  if (!d.ea_installed) return fail("未检测到 EA app 安装");
  const char* lad = std::getenv("LOCALAPPDATA");
  if (!lad || !text::is_valid_utf8(lad)) return fail("未找到 LOCALAPPDATA，无法定位 EA Desktop 配置目录");
  const fs::path folder = fs::path(lad) / "Electronic Arts" / "EA Desktop";
  if (const auto* e = platform_state_entry(s, "ea"); e && !e->target_path.empty()) {
    const fs::path stored(e->target_path);
    if (is_file(stored) && path_within(stored, folder)) {
      auto t = read_utf8(stored);
      if (!t) return fail(fmt::format("读取已记录的 EA 配置失败（{}）：{}", stored.string(), t.error()));
      VARO_TRY(ea_read_option(*t));
      return stored;
    }
  }
  auto list = [&]() -> Result<std::vector<fs::path>> {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
      return fail(fmt::format("读取 EA Desktop 配置目录失败（{}）：{}", folder.string(), text::error_code_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto entries = VARO_TRY(list());
  std::vector<fs::path> ini;
  for (const auto& p : entries) {
    const std::string name = p.filename().string();
    if (!text::is_valid_utf8(name) || name.size() < 5 || !name.starts_with("user_") || !name.ends_with(".ini"))
      continue;
    if (is_file(p) && path_within(p, folder)) ini.push_back(p);
  }
  if (ini.size() == 1) return ini[0];
  if (ini.size() > 1)
    return fail(
        "检测到多个 EA app 账户配置文件（user_*.ini），无法安全判断当前账户；请先登录目标账户后只保留其配置文件，或手动删除多余账户文件后再查看应用状态");
  std::vector<fs::path> json_files;
  for (const auto& p : VARO_TRY(list())) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (!text::is_valid_utf8(name) || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (!is_file(p) || !path_within(p, folder)) continue;
    auto t = read_utf8(p);
    if (!t || !ea_read_option(*t)) continue;
    if (t->find(kEaOptionKey) != std::string::npos) json_files.push_back(p);
  }
  if (json_files.size() == 1) return json_files[0];
  if (json_files.empty())
    return fail(
        "未找到可安全修改的 EA Desktop 配置。请先在 EA app 中登录并打开一次任意游戏属性，或手动设置一次 Varo 启动参数后再查看应用状态");
  return fail("检测到多个 EA Desktop 配置候选，无法安全判断当前账户；请保留目标账户配置后再查看应用状态");
}

}  // namespace

std::string steam_account_id(std::string_view id) {
  std::string_view digits = id;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::string(id);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || n < kSteamIdBase) return std::string(id);
  return std::to_string(n - kSteamIdBase);
}

std::optional<std::pair<std::string, std::string>> ini_key_value(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = text::trim_unicode(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::pair{std::string(key), std::string(text::trim_unicode(line.substr(eq + 1)))};
}

Result<std::string> ea_read_option(std::string_view t) {
  if (text::trim_unicode(t).starts_with("{")) {
    ojson root;
    try {
      root = ojson::parse(t);
    } catch (const std::exception& e) {
      return fail(text::with_detail("EA Desktop 配置不是有效 JSON", e.what()));
    }
    if (!root.is_object()) return fail("EA Desktop 配置根节点不是对象");
    auto it = root.find(std::string(kEaOptionKey));
    if (it != root.end() && it->is_string()) return it->get<std::string>();
    return std::string();
  }
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t nl = t.find('\n', pos);
    auto line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
    if (auto kv = ini_key_value(line); kv && kv->first == kEaOptionKey) return kv->second;
  }
  return std::string();
}

bool path_within(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const auto p = fs::canonical(path, ec);
  if (ec) return false;
  const auto f = fs::canonical(folder, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi)
    if (pi == p.end() || *pi != *fi) return false;
  return true;
}

Result<std::string> snapshot_config_label(std::string_view platform) {
  if (platform == "steam") return std::string("platform-steam-config");
  if (platform == "ea") return std::string("platform-ea-config");
  return fail("未知平台");
}

Result<std::string> snapshot_cfg_label(std::string_view platform) {
  if (platform == "steam") return std::string("varotoolkit-steam-cfg");
  if (platform == "ea") return std::string("varotoolkit-ea-cfg");
  return fail("未知平台");
}

Result<fs::path> resolve_target(std::string_view platform, const PlatformDetection& d, const LaunchState& s) {
  if (platform == "ea") return resolve_ea(d, s);
  if (platform == "steam") return resolve_steam(d);
  return fail("未知平台");
}

}  // namespace varo::launcher
