// Plans with review, applying a reviewed plan behind a snapshot with automatic rollback, and the
// live-state check.
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/keyvalues.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "gamefiles/profile_file.hpp"
#include "launcher/launcher.hpp"

namespace varo::launcher {

namespace {

Result<std::string> read_utf8(const fs::path& p) {
  // A launcher's configuration: far below this, and never a FIFO or a device to wait on.
  constexpr std::size_t kCap = 32u << 20;
  auto r = io::read_regular_file(p.c_str(), kCap);
  if (!r) return fail(r.error().error ? text::errno_text(r.error().error) : io::refusal(r.error(), kCap).why);
  if (!text::is_valid_utf8(*r)) return fail("stream did not contain valid UTF-8");
  return std::move(*r);
}

bool is_blank(std::string_view s) { return text::trim_unicode(s).empty(); }

}  // namespace

std::string review_fingerprint(std::string_view platform, std::string_view target_path, std::string_view target_text,
                               const std::optional<std::string>& managed_cfg_text, std::string_view desired) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    h ^= 0xFF;
    h *= 0x100000001b3ull;
  };
  feed(platform);
  feed(target_path);
  feed(target_text);
  feed(managed_cfg_text ? std::string_view(*managed_cfg_text) : std::string_view("<absent>"));
  feed(desired);
  feed("<absent>");
  return fmt::format("{:016x}", h);
}

Result<std::string> render_platform_config(std::string_view platform, std::string_view target_text,
                                           std::string_view desired) {
  const std::string trimmed(text::trim_unicode(desired));
  if (platform == "steam") {
    auto tree = videoconfig::parse_vdf(target_text);
    if (!tree) return fail(fmt::format("解析 Steam localconfig.vdf 失败：{}", tree.error()));
    ojson* node = &*tree;
    for (std::string_view key : {"UserLocalConfigStore", "Software", "Valve", "Steam", "apps", "1172470"}) {
      if (!node->is_object()) return fail("Steam VDF 结构异常");
      auto it = node->find(std::string(key));
      if (it == node->end()) {
        (*node)[std::string(key)] = ojson::object();
        // Members stay in byte order, as the reader keeps them.
        ojson sorted = ojson::object();
        std::vector<std::string> keys;
        for (auto& [k, v] : node->items()) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) sorted[k] = std::move((*node)[k]);
        *node = std::move(sorted);
        it = node->find(std::string(key));
      }
      node = &*it;
    }
    if (!node->is_object()) return fail("Steam Varo 配置结构异常");
    if (!trimmed.empty()) {
      (*node)["LaunchOptions"] = std::string(desired);
      ojson sorted = ojson::object();
      std::vector<std::string> keys;
      for (auto& [k, v] : node->items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      for (const auto& k : keys) sorted[k] = std::move((*node)[k]);
      *node = std::move(sorted);
    } else {
      node->erase("LaunchOptions");
    }
    return videoconfig::write_vdf(*tree);
  }
  if (platform == "ea") {
    if (text::trim_unicode(target_text).starts_with("{")) {
      nlohmann::json root;  // members in byte order
      try {
        root = nlohmann::json::parse(target_text);
      } catch (const std::exception& e) {
        return fail(text::with_detail("EA Desktop 配置不是有效 JSON", e.what()));
      }
      if (!root.is_object()) return fail("EA Desktop 配置根节点不是对象");
      if (!trimmed.empty()) root[std::string(kEaOptionKey)] = trimmed;
      else root.erase(std::string(kEaOptionKey));
      try {
        return root.dump(2);
      } catch (const std::exception& e) {
        return fail(text::with_detail("序列化 EA Desktop 配置失败", e.what()));
      }
    }
    std::string out;
    bool seen = false;
    std::size_t pos = 0;
    while (pos < target_text.size()) {
      const std::size_t nl = target_text.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? target_text.size() : nl + 1;
      const auto line = target_text.substr(pos, end - pos);
      pos = end;
      auto kv = ini_key_value(line);
      if (kv && kv->first == kEaOptionKey) {
        seen = true;
        if (!trimmed.empty()) out += fmt::format("{}={}\n", kEaOptionKey, trimmed);
        continue;
      }
      out += line;
    }
    if (!trimmed.empty() && !seen) {
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
      out += fmt::format("{}={}\n", kEaOptionKey, trimmed);
    }
    return out;
  }
  return fail("未知平台");
}

namespace {

// A cfg reference of the other platform's: applying over it would let the two overwrite each other.
Status refuse_other_platform_cfg(std::string_view platform, const std::vector<Group>& current) {
  const std::string other = platform == "steam" ? "ea" : "steam";
  for (const auto& g : current) {
    const std::string t = text::ascii_lower(text::trim_unicode(group_text(g)));
    if ((t == "+exec varotoolkit.cfg" || t == "+exec varotoolkit-ea.cfg" || t == "+exec varotoolkit-steam.cfg") &&
        t == fmt::format("+exec varotoolkit-{}.cfg", other))
      return fail(fmt::format(
          "检测到另一平台（{}）的 Varo Vodorez cfg 引用。为避免跨平台覆盖，请先手动移除旧引用后重新应用。", other));
  }
  return {};
}

const Group* first_with_key(const std::vector<Group>& gs, const std::string& k) {
  for (const auto& g : gs)
    if (option_key(g) == k) return &g;
  return nullptr;
}

// An option the tool wrote last time that someone has changed or taken out since.
struct ExternalChange {
  std::string key;
  bool modified = false;  // else removed
};

std::vector<ExternalChange> external_changes(const std::vector<Group>& owned, const std::vector<Group>& current) {
  std::vector<ExternalChange> external;
  for (const auto& r : owned) {
    const std::string k = option_key(r);
    const Group* c = first_with_key(current, k);
    if (!c) external.push_back({k, false});
    else if (!groups_equal(*c, r)) external.push_back({k, true});
  }
  return external;
}

// The user's own options kept, the tool's replaced by `lines`: the plan's desired options and the
// lines it will own.
Status merge_options(LaunchPlan& p, const std::vector<Group>& owned, const std::vector<Group>& current,
                     const std::vector<std::string>& lines) {
  std::vector<Group> kept;
  for (const auto& c : current) {
    bool is_owned = false;
    for (const auto& r : owned) is_owned = is_owned || groups_equal(c, r);
    if (!is_owned) kept.push_back(c);
  }
  for (const auto& line : lines) {
    const Group g = option_groups(line).front();
    const std::string k = option_key(g);
    const bool in_owned = first_with_key(owned, k) != nullptr;
    const Group* c = first_with_key(current, k);
    if (in_owned) {
      std::erase_if(kept, [&](const Group& x) { return option_key(x) == k; });
      kept.push_back(g);
      p.managed_option_lines.push_back(line);
    } else if (c) {
      if (!groups_equal(g, *c))
        return fail(
            fmt::format("检测到用户已有同名启动参数（{}）。为保护该设置，工具不会覆盖它；请先手动调整后重新审阅。", k));
    } else {
      if (first_with_key(kept, k))
        return fail(fmt::format("同一批启动参数中出现两条同 key 参数（{}）。请检查方案配置，去掉重复项后重试。", k));
      kept.push_back(g);
      p.managed_option_lines.push_back(line);
    }
  }
  for (const auto& g : kept) {
    if (!p.desired_options.empty()) p.desired_options.push_back(' ');
    p.desired_options += group_text(g);
  }
  return {};
}

Status read_managed_cfg(LaunchPlan& p, std::string_view platform) {
  p.managed_cfg = VARO_TRY(managed_cfg_path(platform));
  p.managed_cfg_path = text::lossy_utf8(p.managed_cfg.string());
  p.managed_cfg_status = "absent";
  if (path_exists(p.managed_cfg)) {
    auto mt = read_utf8(p.managed_cfg);
    if (!mt) return fail(fmt::format("读取工具配置失败（{}）：{}", p.managed_cfg.string(), mt.error()));
    p.managed_cfg_text = std::move(*mt);
    p.managed_cfg_status = is_managed_cfg_text(*p.managed_cfg_text) ? "managed" : "foreign";
  }
  p.delete_managed_cfg = p.managed_cfg_status == "managed";
  return {};
}

// What the review shows: the risks, the changes, and whether applying needs a confirmation.
void review_risks_and_changes(LaunchPlan& p, std::string_view platform, const PlatformLaunchState* trusted,
                              const std::vector<ExternalChange>& external) {
  if (p.options_changed && !is_blank(p.current_options) &&
      (!trusted || trusted->last_applied_options != p.current_options))
    p.risks.push_back({"preserved-platform-options", "info", "已保留现有启动参数",
                       "工具只替换自己此前记录的参数；用户已有参数（包括 +exec autoexec.cfg）会保留。"});
  if (game_process_running())
    p.risks.push_back({"game-running", "info", "Varo 正在运行", "本次写入只会影响下一次启动，不会改变当前对局。"});
  for (const auto& [k, modified] : external)
    p.risks.push_back({modified ? "managed-option-externally-modified" : "managed-option-externally-removed", "warning",
                       modified ? "此前工具管理的启动参数被外部修改" : "此前工具管理的启动参数被外部移除",
                       fmt::format("参数（{}）已被外部{}。应用时将按当前方案重新写入，覆盖该外部变更。", k,
                                   modified ? "修改" : "移除")});
  if (platform == "ea" && profile_cfg::process_running("EADesktop.exe")) {
    LaunchRisk r{
        "ea-app-running", "blocking", "需要先关闭 EA app",
        "EA app 正在运行，写入的启动参数会在 EA app 退出时被覆盖。请先退出 EA app（含系统托盘），再重新审阅并应用。"};
    p.blocking_reason = r.detail;
    p.can_apply = false;
    p.risks.push_back(std::move(r));
  } else if (platform == "steam" && steam_running()) {
    p.risks.push_back(
        {"steam-running", "warning", "确认后将自动退出 Steam 再写入",
         "Steam 正在运行。确认后将自动完全退出 Steam（含托盘进程）再写入；若退出时客户端回写旧值，审阅会刷新后请你再次确认。写入后需重新启动 Steam 才能生效。"});
  }
  if (p.delete_managed_cfg)
    p.risks.push_back({"legacy-managed-cfg", "info", "将清理旧版工具配置文件",
                       "启动参数已直接写入平台启动项，旧版 varotoolkit-*.cfg 不再需要，应用时将删除。"});
  if (p.options_changed)
    p.changes.push_back({platform == "steam" ? "Steam 启动选项" : "EA app 启动选项",
                         is_blank(p.desired_options) ? "clear" : "update", p.target_path,
                         is_blank(p.desired_options)
                             ? std::string("将移除工具此前记录的启动参数；用户已有参数不会被清空")
                             : fmt::format("将保留用户参数，并新增/更新工具参数：{}", p.desired_options)});
  if (p.delete_managed_cfg)
    p.changes.push_back({fmt::format("Varo Vodorez {} 配置", platform == "steam" ? "Steam" : "EA app"), "delete",
                         p.managed_cfg_path,
                         fmt::format("将删除工具此前生成的 {}", managed_cfg_file_name(platform).value_or(""))});
  p.requires_confirmation = p.delete_managed_cfg || p.options_changed || !external.empty();
  if (p.requires_confirmation && !p.changes.empty())
    p.risks.push_back({"external-write-confirmation", "info", "外部写入需要明确确认",
                       "已在审阅中列出目标文件和变更范围。勾选确认后才会创建快照并写入。"});
  if (auto a = autoexec_cfg_path(); a && path_exists(*a)) {
    p.legacy_autoexec_detected = true;
    p.risks.push_back({"legacy-autoexec", "info", "检测到 autoexec.cfg",
                       "新启动管理不会读取、覆盖或删除该文件；它仍完全由你自己管理。"});
  }
  if (auto l = legacy_cfg_path(); l && path_exists(*l))
    p.risks.push_back(
        {"legacy-managed-cfg", "warn", "检测到旧版 varotoolkit.cfg",
         "旧版本工具曾使用单一 varotoolkit.cfg，现改为按平台隔离。该文件不会被新版本读取、覆盖或删除；确认其内容不再需要后可手动清理。"});
}

}  // namespace

Result<LaunchPlan> build_launch_plan(std::string_view platform, const std::vector<std::string>& arg_lines) {
  LaunchPlan p;
  p.platform = std::string(platform);
  const PlatformDetection d = detect();
  p.state = VARO_TRY(load_state());
  p.target = VARO_TRY(resolve_target(platform, d, p.state));
  p.target_path = text::lossy_utf8(p.target.string());
  auto tt = read_utf8(p.target);
  if (!tt) return fail(fmt::format("读取平台配置失败（{}）：{}", p.target.string(), tt.error()));
  p.target_text = std::move(*tt);
  p.current_options = VARO_TRY(read_current_options(platform, p.target_text));
  const auto lines = VARO_TRY(validate_arg_lines(arg_lines));
  const PlatformLaunchState* entry = platform_state_entry(p.state, platform);
  const std::vector<Group> owned = entry ? option_groups_of_lines(entry->managed_option_lines) : std::vector<Group>{};
  const std::vector<Group> current = option_groups(p.current_options);

  VARO_TRY(refuse_other_platform_cfg(platform, current));
  const std::vector<ExternalChange> external = external_changes(owned, current);
  VARO_TRY(merge_options(p, owned, current, lines));
  p.options_changed = p.desired_options != p.current_options;
  p.new_target_text =
      p.options_changed ? VARO_TRY(render_platform_config(platform, p.target_text, p.desired_options)) : p.target_text;
  VARO_TRY(read_managed_cfg(p, platform));
  p.review_fingerprint =
      review_fingerprint(platform, p.target_path, p.target_text, p.managed_cfg_text, p.desired_options);

  const PlatformLaunchState* trusted = entry && entry->target_path == p.target_path ? entry : nullptr;
  review_risks_and_changes(p, platform, trusted, external);
  auto snaps = list_snapshots(platform);
  p.snapshot_count = snaps ? snaps->size() : 0;
  if (trusted) p.last_snapshot_id = trusted->last_snapshot_id;
  p.game_running = game_process_running();
  return p;
}

ojson review_json(const LaunchPlan& p) {
  ojson j = ojson::object();
  j["platform"] = p.platform;
  j["target_path"] = p.target_path;
  j["current_options"] = p.current_options;
  j["desired_options"] = p.desired_options;
  j["review_fingerprint"] = p.review_fingerprint;
  j["managed_cfg_path"] = p.managed_cfg_path;
  j["managed_cfg_status"] = p.managed_cfg_status;
  j["game_running"] = p.game_running;
  j["can_apply"] = p.can_apply;
  j["requires_confirmation"] = p.requires_confirmation;
  j["blocking_reason"] = p.blocking_reason ? ojson(*p.blocking_reason) : ojson(nullptr);
  ojson risks = ojson::array();
  for (const auto& r : p.risks) {
    ojson o = ojson::object();
    o["code"] = r.code;
    o["severity"] = r.severity;
    o["title"] = r.title;
    o["detail"] = r.detail;
    risks.push_back(std::move(o));
  }
  j["risks"] = std::move(risks);
  ojson changes = ojson::array();
  for (const auto& c : p.changes) changes.push_back(to_json(c));
  j["changes"] = std::move(changes);
  j["last_snapshot_id"] = p.last_snapshot_id ? ojson(*p.last_snapshot_id) : ojson(nullptr);
  j["snapshot_count"] = p.snapshot_count;
  j["legacy_autoexec_detected"] = p.legacy_autoexec_detected;
  return j;
}

Status check_review_baseline(const LaunchPlan& p) {
  auto t = read_utf8(p.target);
  if (!t) return fail(fmt::format("重新读取平台配置失败（{}）：{}", p.target.string(), t.error()));
  if (*t != p.target_text) return fail("审阅后平台配置已变化；为避免覆盖新设置，请重新查看变更摘要。");
  constexpr std::string_view changed = "审阅后工具配置已变化；为避免覆盖新设置，请重新查看变更摘要。";
  if (!path_exists(p.managed_cfg)) {
    if (p.managed_cfg_text) return fail(std::string(changed));
    return {};
  }
  auto m = read_utf8(p.managed_cfg);
  if (!m) return fail(fmt::format("重新读取工具配置失败（{}）：{}", p.managed_cfg.string(), m.error()));
  if (!p.managed_cfg_text || *p.managed_cfg_text != *m) return fail(std::string(changed));
  return {};
}

Status apply_job(std::string_view platform, const LaunchPlan& p, std::string_view snapshot_id) {
  if (p.options_changed) {
    VARO_TRY(write_atomic(p.target, p.new_target_text));
    if (platform == "steam") {
      auto v = verify_steam_options(p.target, p.desired_options);
      if (!v) {
        sleep_pause(2);
        if (profile_cfg::process_running(kSteamImage) || profile_cfg::process_running(kSteamHelperImage))
          return fail(fmt::format("{}；且 Steam 客户端已重新运行，请完全退出 Steam 后重试。", v.error()));
        VARO_TRY(write_atomic(p.target, p.new_target_text));
        VARO_TRY(verify_steam_options(p.target, p.desired_options));
      }
    }
  }
  if (p.delete_managed_cfg && path_exists(p.managed_cfg)) {
    std::error_code ec;
    fs::remove(p.managed_cfg, ec);
    if (ec) return fail(fmt::format("删除工具配置失败（{}）：{}", p.managed_cfg.string(), text::error_code_text(ec)));
  }
  std::lock_guard lock(state_lock());
  LaunchState state = VARO_TRY(load_state());
  std::optional<std::string> game_path;
  if (const auto* old = platform_state_entry(state, platform)) game_path = old->game_path;
  PlatformLaunchState e;
  e.target_path = p.target_path;
  e.last_applied_options = p.desired_options;
  e.managed_option_lines = p.managed_option_lines;
  e.managed_cfg_path = p.managed_cfg_path;
  e.game_path = game_path;
  e.last_snapshot_id = std::string(snapshot_id);
  e.last_applied_at = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  state.platforms[std::string(platform)] = std::move(e);
  VARO_TRY(save_state(state));
  return {};
}

Result<ojson> apply_plan(const ApplyRequest& r) {
  LaunchPlan p = VARO_TRY(build_launch_plan(r.platform, r.arg_lines));
  if (is_blank(r.fingerprint) || r.fingerprint != p.review_fingerprint)
    return fail("审阅期间检测到目标平台、工具配置或启动方案已变化。为避免覆盖新设置，请重新查看变更摘要后再应用。");
  if (p.blocking_reason) return fail(*p.blocking_reason);
  if (p.requires_confirmation && !r.confirm)
    return fail("该操作会写入外部平台配置。请先在变更摘要中勾选确认后再应用，系统会在写入前创建快照。");
  // Two applies, or an apply and a restore, of one platform never interleave their writes.
  std::lock_guard platform_guard(platform_lock(r.platform));
  VARO_TRY(check_review_baseline(p));
  if (r.platform == "steam" && wait_steam_gone())
    return fail("Steam 客户端仍在运行（可能处于退出清理阶段）。为避免退出时写回旧值覆盖，请稍等几秒后重新点击应用。");
  std::vector<std::pair<std::string, fs::path>> files;
  files.emplace_back(VARO_TRY(snapshot_config_label(r.platform)), p.target);
  if (p.delete_managed_cfg) files.emplace_back(VARO_TRY(snapshot_cfg_label(r.platform)), p.managed_cfg);
  const CreatedSnapshot snap = VARO_TRY(create_snapshot(r.platform, files));
  VARO_TRY(check_review_baseline(p));
  auto job = apply_job(r.platform, p, snap.manifest.id);
  if (!job) {
    auto back = restore_files(snap.manifest, snap.folder, p.state);
    return fail(fmt::format("应用失败：{}；{}。", job.error(),
                            back ? "已自动从快照回滚" : "自动回滚失败，请在维护与恢复中使用最新快照"));
  }
  ojson j = ojson::object();
  j["ok"] = true;
  j["platform"] = r.platform;
  j["message"] = "启动方案已安全应用。";
  j["snapshot_id"] = snap.manifest.id;
  ojson changes = ojson::array();
  for (const auto& c : p.changes) changes.push_back(to_json(c));
  j["changes"] = std::move(changes);
  j["applied_at"] = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  return j;
}

Result<ojson> live_state(std::string_view platform) {
  if (platform != "steam" && platform != "ea") return fail("未知平台");
  const PlatformDetection d = detect();
  const LaunchState s = VARO_TRY(load_state());
  ojson reason = nullptr;
  std::string current;
  bool available = false;
  if (auto target = resolve_target(platform, d, s); !target) {
    reason = target.error();
  } else if (auto t = read_utf8(*target); !t) {
    reason = fmt::format("读取平台配置失败（{}）：{}", target->string(), t.error());
  } else if (auto o = read_current_options(platform, *t); !o) {
    reason = o.error();
  } else {
    current = *o;
    available = true;
  }
  const auto* e = platform_state_entry(s, platform);
  const std::string last = e ? e->last_applied_options : std::string();
  const std::uint64_t at = e ? e->last_applied_at : 0;
  const bool ever = e && (!last.empty() || at != 0);
  ojson j = ojson::object();
  j["platform"] = platform;
  j["target_available"] = available;
  j["unavailable_reason"] = reason;
  j["current_options"] = current;
  j["last_applied_options"] = last;
  j["ever_applied"] = ever;
  j["last_applied_at"] = at;
  j["externally_modified"] = available && ever && normalize_options(current) != normalize_options(last);
  return j;
}

}  // namespace varo::launcher
