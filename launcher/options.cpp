// The launch options in effect: read from a target file, checked after a write, and the managed
// cfg files beside the game's save folder.
#include <fmt/format.h>

#include "core/io.hpp"
#include "core/keyvalues.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/save_path.hpp"
#include "launcher/launcher.hpp"

namespace varo::launcher {

Result<std::string> steam_launch_options(std::string_view vdf_text) {
  auto tree = videoconfig::parse_vdf(vdf_text);
  if (!tree) return fail(fmt::format("解析 Steam localconfig.vdf 失败：{}", tree.error()));
  const ojson* node = &*tree;
  for (std::string_view key :
       {"UserLocalConfigStore", "Software", "Valve", "Steam", "apps", "1172470", "LaunchOptions"}) {
    if (!node->is_object()) return std::string();
    auto it = node->find(std::string(key));
    if (it == node->end()) return std::string();
    node = &*it;
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

Result<std::string> read_current_options(std::string_view platform, std::string_view target_text) {
  if (platform == "steam") return steam_launch_options(target_text);
  if (platform == "ea") return ea_read_option(target_text);
  return fail("未知平台");
}

Status verify_steam_options(const fs::path& target, std::string_view expected) {
  constexpr std::size_t kCap = 32u << 20;
  auto bytes = io::read_regular_file(target.c_str(), kCap);
  if (!bytes || !text::is_valid_utf8(*bytes))
    return fail(fmt::format("写入后读取平台配置失败（{}）：{}", target.string(),
                            bytes                 ? std::string("stream did not contain valid UTF-8")
                            : bytes.error().error ? text::errno_text(bytes.error().error)
                                                  : io::refusal(bytes.error(), kCap).why));
  const std::string current = VARO_TRY(steam_launch_options(*bytes));
  if (normalize_options(current) == normalize_options(expected)) return {};
  return fail("写入后校验失败：Steam 客户端可能仍在运行并覆盖了写入。磁盘当前值：" + current);
}

bool wait_steam_gone() {
  auto running = [] {
    return profile_cfg::process_running(kSteamImage) || profile_cfg::process_running(kSteamHelperImage);
  };
  for (int pauses = 0; pauses < 5 && running(); ++pauses) sleep_pause();
  return running();
}

Result<std::string> managed_cfg_file_name(std::string_view platform) {
  if (platform != "steam" && platform != "ea") return fail("未知平台");
  return fmt::format("varotoolkit-{}.cfg", platform);
}

Result<fs::path> managed_cfg_path(std::string_view platform) {
  const std::string name = VARO_TRY(managed_cfg_file_name(platform));
  const fs::path dir = VARO_TRY(varo_save_path::active_save_dir());
  return dir / "local" / name;
}

Result<fs::path> legacy_cfg_path() { return VARO_TRY(varo_save_path::active_save_dir()) / "local" / "varotoolkit.cfg"; }

Result<fs::path> autoexec_cfg_path() { return VARO_TRY(varo_save_path::active_save_dir()) / "local" / "autoexec.cfg"; }

}  // namespace varo::launcher
