#include "maintenance/repair/runtime_check.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace varo::runtime_repair {

namespace {

constexpr Package kPackages[] = {
    {"libwebkit2gtk-4.1-0", "WebKitGTK 网页引擎（界面）", true},
    {"gstreamer1.0-plugins-base", "GStreamer 基础插件", true},
    {"gstreamer1.0-plugins-good", "GStreamer good 插件", true},
    {"gstreamer1.0-plugins-bad", "GStreamer bad 插件（WebRTC 分享）", true},
    {"gstreamer1.0-nice", "GStreamer ICE 组件（WebRTC 分享）", true},
    {"ffmpeg", "FFmpeg（录制与回放编码）", true},
    {"tesseract-ocr-chi-sim", "Tesseract 简体中文文字识别数据（战绩识别）", false},
    {"libayatana-appindicator3-1", "托盘图标支持", false},
    {"libsecret-1-0", "密钥环支持（保存登录凭据）", false},
};

constexpr auto kQueryLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxIds = 14;

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::atomic<bool> g_busy{false};

struct BusyGuard {
  bool owned = false;
  BusyGuard() { owned = !g_busy.exchange(true); }
  ~BusyGuard() {
    if (owned) g_busy.store(false);
  }
};

}  // namespace

std::span<const Package> packages() { return kPackages; }

json to_json(const RuntimeRepairItem& item) {
  json j;
  j["id"] = item.id;
  j["kind"] = item.kind;
  j["name"] = item.name;
  j["arch"] = item.arch;
  j["installed"] = item.installed;
  j["version"] = item.version ? json(*item.version) : json(nullptr);
  j["importance"] = item.importance;
  j["missingDetail"] = item.missing_detail;
  return j;
}

json to_json(const RuntimeRepairStatus& status) {
  json items = json::array();
  for (const auto& item : status.items) items.push_back(to_json(item));
  json j;
  j["items"] = std::move(items);
  j["checkedAtUnixMs"] = status.checked_at_unix_ms;
  return j;
}

RuntimeRepairStatus detect() {
  RuntimeRepairStatus status;
  process::Spec spec;
  spec.program = "dpkg-query";
  spec.args = {"-W", "-f", "${Package} ${db:Status-Abbrev}${Version}\\n"};
  for (const auto& p : kPackages) spec.args.emplace_back(p.id);
  spec.pipe_stdin = false;
  std::optional<std::string> unknown_reason;
  std::vector<PackageState> states;
  auto r = process::run(spec, kQueryLimit, 1 << 20);
  if (!r) {
    unknown_reason = fmt::format("无法运行 dpkg-query：{}", r.error());
  } else if (r->timed_out) {
    unknown_reason = "dpkg-query 超时（5 秒）";
  } else if (r->exit_code != 0 && r->exit_code != 1) {
    // 1 only means some names are unknown to the database; the others are still listed.
    unknown_reason =
        fmt::format("dpkg-query 退出码 {}：{}", r->exit_code, text::trim_ascii(text::decode_console_output(r->err)));
  } else {
    states = parse_dpkg_output(text::decode_console_output(r->out));
  }
  if (unknown_reason) applog::log("warn", "runtime_repair", fmt::format("[runtime_repair] {}", *unknown_reason));
  for (const auto& p : kPackages) {
    RuntimeRepairItem item;
    item.id = p.id;
    item.kind = "debPackage";
    item.name = p.name;
    item.arch = "x64";
    item.importance = p.required ? "required" : "recommended";
    if (unknown_reason) {
      item.missing_detail = {kUnknown, *unknown_reason};
    } else {
      for (const auto& st : states) {
        if (st.package != p.id || !st.installed) continue;
        item.installed = true;
        item.version = st.version.empty() ? std::nullopt : std::optional<std::string>(st.version);
        break;
      }
    }
    status.items.push_back(std::move(item));
  }
  status.checked_at_unix_ms = now_ms();
  return status;
}

std::string apt_command(std::span<const std::string> pkgs) {
  std::string cmd = "sudo apt-get install --no-install-recommends";
  for (const auto& p : pkgs) cmd += " " + p;
  return cmd;
}

Result<json> install(const std::vector<std::string>& ids) {
  if (ids.empty()) return fail("未选择任何修复项");
  if (ids.size() > kMaxIds) return fail("修复项数量异常");
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    bool known = false;
    for (const auto& p : kPackages) known = known || id == p.id;
    if (!known) return fail(fmt::format("未知修复项 id：{}", id));
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  BusyGuard busy;
  if (!busy.owned) return fail(kBusy);

  const auto status = detect();
  std::vector<std::string> missing;
  for (const auto& id : wanted)
    for (const auto& item : status.items)
      if (item.id == id && !item.installed) missing.push_back(id);
  const std::string command = apt_command(missing);

  json outcomes = json::array();
  for (const auto& id : wanted) {
    const bool is_missing = std::find(missing.begin(), missing.end(), id) != missing.end();
    json o;
    o["itemId"] = id;
    o["success"] = !is_missing;
    o["exitCode"] = nullptr;
    o["requiresReboot"] = false;
    o["message"] = is_missing ? fmt::format("需要手动安装：{}", command) : std::string("检测到已安装，已跳过");
    outcomes.push_back(std::move(o));
  }
  json answer;
  answer["outcomes"] = std::move(outcomes);
  answer["status"] = to_json(status);
  return answer;
}

}  // namespace varo::runtime_repair
