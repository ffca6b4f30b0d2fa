#include "crosshair/per_game.hpp"

#include <algorithm>
#include <set>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "crosshair/config.hpp"
#include "crosshair/foreground.hpp"

namespace varo::crosshair {

Result<std::string> per_game_key(std::string_view typed) {
  const std::string_view name = text::trim_unicode(typed);
  if (name.empty()) return fail("exe 名为空");
  if (name.find_first_of("/:\\") != std::string_view::npos)
    return fail("请填写进程名（如 r5varo.exe），不要填完整路径");
  std::string key = normalize_exe_name(name);
  if (key.size() > kMaxExeKeyBytes) return fail("进程名过长（上限 128 字节）");
  return fold_game_name(std::move(key));
}

ProcessList list_processes(Desktop* desktop) {
  std::set<std::uint32_t> owners;
  for (std::uint32_t w : desktop ? desktop->top_level_windows() : std::vector<std::uint32_t>{}) {
    const WindowFacts f = desktop->window_facts(w);
    // A minimised window still counts as the program's window, as it does on the task bar.
    if (!(f.viewable || f.minimised) || desktop->window_title(w).empty()) continue;
    if (auto pid = desktop->window_pid(w); pid && *pid != 0) owners.insert(*pid);
  }
  std::set<std::string> apps, background;
  for (int pid : procfs::all_pids()) {
    if (pid <= 0) continue;
    // Named as the foreground watcher names them, so a picked name matches what it later sees.
    auto name = process_image_name(static_cast<std::uint32_t>(pid));
    if (!name || name->size() < 4 || !name->ends_with(".exe")) continue;
    (owners.contains(static_cast<std::uint32_t>(pid)) ? apps : background).insert(std::move(*name));
  }
  return ProcessList{{apps.begin(), apps.end()}, {background.begin(), background.end()}};
}

}  // namespace varo::crosshair
