/*
 * Carries out one privileged change per call to execute and reports the state before it together
 * with the outcome. before_text reads the current state, then carry_out picks the function that
 * does the work, mostly by running systemctl, ethtool or sc through tools::run, or by setting the
 * kernel's USB autosuspend delay. The maintenance pause and the USB disable share one JSON file of
 * originals; their restores read it and then drop their own key, so what a restore does depends on
 * what was recorded there. The USB, adapter and capture service changes read the setting back
 * before they report success.
 */
#include "performance/elevated/actions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "performance/elevated/tools.hpp"
#include "platform/power.hpp"

namespace varo::performance::elevation::actions {

namespace {

constexpr const char* kCaptureService = "CaptureService";
constexpr const char* kNoWiredInterface = "未找到已连接的物理有线以太网接口（或输出异常）";
constexpr const char* kNoEthernetInstance = "未找到已连接的有线网卡（需先加载其驱动并接上网线）";

// Lines come out trimmed, so callers can match a key with starts_with even where the tool indents
// it. The strings own their text, so the input may be a temporary that ends with the call. Text
// that ends in a line feed yields a last empty line: "a\n" gives "a" and "", and empty input gives
// one empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(text::trim_unicode(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(text::lossy_utf8(s))); }

// The helper runs as root: its lines go to standard error only, never into the user's folders.
void log_line(std::string_view level, std::string_view message) {
  // The explicit lengths are needed because a string_view need not end in a null byte. Passing the
  // message as an argument keeps a percent sign in it from being read as a format.
  std::fprintf(stderr, "[%.*s] elevation::actions: %.*s\n", static_cast<int>(level.size()), level.data(),
               static_cast<int>(message.size()), message.data());
}

// Indexed in execute by the action's numeric value, so the order must match the enumerators of
// ElevatedAction, and a new action needs its name at the same position.
constexpr std::string_view kLogNames[] = {"MaintenancePause",
                                          "MaintenanceRestore",
                                          "UsbSelectiveSuspendDisable",
                                          "UsbSelectiveSuspendRestore",
                                          "NicEeeDisable",
                                          "NicEeeRestore",
                                          "RouteMetricAuto",
                                          "RouteMetricRestore",
                                          "CaptureServiceRepair"};

// A failed query becomes part of the text instead of an error, so execute can still fill in the
// state before and go on to the repair.
std::string start_type_word(const Result<std::uint32_t>& t) {
  if (!t) return fmt::format("读取失败（{}）", t.error());
  switch (*t) {
    case 2: return "自动";
    case 3: return "手动（Windows 默认）";
    case 4: return "已禁用";
    default: return fmt::format("未知值 {}", *t);
  }
}

// What a pause or a disable found, kept in root's own folder until its restore gives it back:
// the timers it stopped (and only those), the autosuspend delay it replaced.
namespace fs = std::filesystem;
// Guards the folder path, which test builds can change at run time, and not the reading and
// rewriting of the file below it.
std::mutex g_state_mu;
fs::path g_state_dir = "/var/lib/varo-vodorez";

// Returns a copy, so the lock ends with the call. write_originals calls this several times;
// holding the mutex around those calls would deadlock, since std::mutex is not recursive.
fs::path originals_file() {
  std::lock_guard lk(g_state_mu);
  return g_state_dir / "elevated-originals.json";
}

// A missing or damaged file, or one whose top level is not an object, reads as an empty object.
// Callers can therefore use contains and erase directly, and take such a file as no record.
jsonutil::json read_originals() {
  auto r = jsonutil::read_file(originals_file());
  if (r.outcome != jsonutil::ReadOutcome::Parsed || !r.value.is_object()) return jsonutil::json::object();
  return r.value;
}

Status write_originals(const jsonutil::json& doc) {
  std::error_code ec;
  fs::create_directories(originals_file().parent_path(), ec);
  // With the last key gone the file itself is removed, so it exists only while some restore still
  // has a value to give back.
  if (doc.empty()) {
    fs::remove(originals_file(), ec);
    return {};
  }
  return jsonutil::write_file(originals_file(), doc);
}

std::string usb_before() {
  auto v = read_usb_selective_suspend();
  if (!v) return fmt::format("USB 选择性暂停=读取失败：{}", v.error());
  return fmt::format("USB 选择性暂停=AC={} DC={}", v->first, v->second);
}

// Both parts come from the same EEE query, so they show the same value unless the setting changes
// between the two calls. Without a connected wired adapter each part reads "n/a"; a failed read
// shows its error text in place of the value.
std::string nic_before() {
  auto part = [](const std::string& name) -> std::string {
    auto instance = find_ethernet_instance();
    if (!instance) return "n/a";
    auto v = reg_query_value(*instance, name);
    return v ? *v : v.error();
  };
  return fmt::format("*EEE={} EnableGreenEthernet={}", part("*EEE"), part("EnableGreenEthernet"));
}

// Routes here carry no fixed metric of their own: the kernel's metric follows the interface.
std::string metric_before() {
  // Looked up only to tell whether there is a wired interface to speak of; its name does not
  // appear in the text.
  auto key = physical_interface_key();
  if (!key) return fmt::format("读取失败:{}", key.error());
  return "（自动 metric，即无固定值）";
}

// Failures to read are worked into the text, so a state that cannot be read does not hold up the
// action. The switch has no default, which lets the compiler warn when an enumerator is left out.
std::string before_text(ElevatedAction a) {
  switch (a) {
    case ElevatedAction::MaintenancePause:
    case ElevatedAction::MaintenanceRestore:
      return fmt::format("{}={} {}={}", service_unit("UsoSvc"), service_state("UsoSvc"), service_unit("wuauserv"),
                         service_state("wuauserv"));
    case ElevatedAction::UsbSelectiveSuspendDisable:
    case ElevatedAction::UsbSelectiveSuspendRestore: return usb_before();
    case ElevatedAction::NicEeeDisable:
    case ElevatedAction::NicEeeRestore: return nic_before();
    case ElevatedAction::RouteMetricAuto:
    case ElevatedAction::RouteMetricRestore: return metric_before();
    case ElevatedAction::CaptureServiceRepair:
      return fmt::format("CaptureService 启动类型={}", start_type_word(query_capture_service()));
  }
  return {};
}

// Example: with UsoSvc running and wuauserv stopped, the record becomes ["UsoSvc"], and the
// restore then starts apt-daily-upgrade.timer and leaves apt-daily.timer alone. The record holds
// these service names and not the unit names, because the restore searches for them.
Result<std::string> maintenance_pause() {
  std::vector<std::string> notes;
  auto originals = read_originals();
  // A second pause keeps the first one's record: those are the timers the user had running.
  const bool recorded = originals.contains("stoppedTimers");
  auto stopped = recorded ? originals["stoppedTimers"] : jsonutil::json::array();
  for (const char* service : {"UsoSvc", "wuauserv"}) {
    const std::string state = service_state(service);
    // A state that could not be read counts as not running: the timer is left as it is, and the
    // state text goes into the note.
    if (state != "4" && state != "RUNNING") {
      notes.push_back(fmt::format("{} 未运行（状态 {}），跳过", service_unit(service), state));
      continue;
    }
    auto run = tools::run("systemctl", {"stop", service_unit(service)});
    if (!run) return fail(fmt::format("systemctl stop {} 失败：{}", service_unit(service), run.error()));
    if (run->exit_code != 0) return fail(fmt::format("停止 {} 失败：{}", service_unit(service), trimmed(run->err)));
    if (!recorded) stopped.push_back(service);
    // Saved after each stop and not once at the end. Should the second timer fail to stop, the
    // first is already on record and a restore can start it again.
    originals["stoppedTimers"] = stopped;
    if (auto w = write_originals(originals); !w)
      return fail(fmt::format("已停止 {}，但记录原状态失败：{}", service_unit(service), w.error()));
    notes.push_back(fmt::format("{} 已暂停", service_unit(service)));
  }
  return fmt::format("{}", fmt::join(notes, "；"));
}

Result<std::string> maintenance_restore() {
  std::vector<std::string> notes;
  auto originals = read_originals();
  // Without a record (an older pause) both timers are asked for, as that pause expected.
  const bool recorded = originals.contains("stoppedTimers") && originals["stoppedTimers"].is_array();
  for (const char* service : {"UsoSvc", "wuauserv"}) {
    if (recorded && std::find(originals["stoppedTimers"].begin(), originals["stoppedTimers"].end(), service) ==
                        originals["stoppedTimers"].end()) {
      notes.push_back(fmt::format("{} 暂停前未运行，保持原状", service_unit(service)));
      continue;
    }
    // If systemctl cannot be run at all, the action ends before the record is erased, so the
    // restore can be repeated from the same record.
    auto run = tools::run("systemctl", {"start", service_unit(service)});
    if (!run) return fail(fmt::format("systemctl start {} 失败：{}", service_unit(service), run.error()));
    const std::string err = trimmed(run->err);
    // An exit code other than 0 does not end the loop: the reason goes into the notes and the
    // other timer still gets its start.
    if (run->exit_code == 0) notes.push_back(fmt::format("{} 已启动", service_unit(service)));
    // A masked unit is this system's disabled service: nothing asks for it to run.
    else if (err.find("1058") != std::string::npos || err.find("1062") != std::string::npos ||
             err.find("masked") != std::string::npos)
      notes.push_back(fmt::format("{} 保持原状（无启动需求）", service_unit(service)));
    else notes.push_back(fmt::format("{} 启动被拒：{}", service_unit(service), err));
  }
  // Only this key goes. A USB delay kept in the same file survives the rewrite.
  originals.erase("stoppedTimers");
  ignore_failure(write_originals(originals), "performance",
                 "the settings are restored; a stale record of originals is only restored once more");
  return fmt::format("{}", fmt::join(notes, "；"));
}

// Where no sc is installed, query_capture_service answers 3 and this returns without running
// anything. Otherwise a second query decides about success, not the exit code of sc alone. A first
// query that fails does not prevent the attempt.
Result<std::string> capture_service_repair() {
  auto type = query_capture_service();
  if (type && *type == 3) return std::string("CaptureService 已经是「手动」启动，无需修改（重启或注销重登后生效）");
  // sc expects the value as an argument of its own after "start=", so the two are separate items
  // of the list.
  auto run = tools::run("sc", {"config", kCaptureService, "start=", "demand"});
  if (!run) return fail(fmt::format("执行 sc config 失败：{}", run.error()));
  if (run->exit_code != 0)
    return fail(fmt::format("修改 CaptureService 失败：{}", trimmed(trimmed(run->out) + trimmed(run->err))));
  auto again = query_capture_service();
  if (!again) return fail(fmt::format("已执行修改，但读回失败：{}", again.error()));
  if (*again == 3) return std::string("已把 CaptureService 改回「手动」启动；**需要重启或注销重登**才会重建每用户实例");
  return fail(
      fmt::format("已执行修改，但读回的启动类型仍是 {}（期望 3=手动）——请用 sc qc CaptureService 核对", *again));
}

// Changes nothing, since routes here already take their metric from the interface. It fails only
// when no connected wired interface is found.
Result<std::string> route_metric_auto() {
  VARO_TRY(physical_interface_key());
  return std::string("InterfaceMetric 已为自动");
}

Result<std::string> carry_out(ElevatedAction a) {
  switch (a) {
    case ElevatedAction::MaintenancePause: return maintenance_pause();
    case ElevatedAction::MaintenanceRestore: return maintenance_restore();
    // The argument is the wanted state, 0 for off and 1 for on, both here and for set_nic_eee.
    // "Disable" therefore passes 0.
    case ElevatedAction::UsbSelectiveSuspendDisable: return write_usb_selective_suspend(0);
    case ElevatedAction::UsbSelectiveSuspendRestore: return write_usb_selective_suspend(1);
    case ElevatedAction::NicEeeDisable: return set_nic_eee(0);
    case ElevatedAction::NicEeeRestore: return set_nic_eee(1);
    case ElevatedAction::RouteMetricAuto: return route_metric_auto();
    case ElevatedAction::RouteMetricRestore: return std::string("metiric 已是自动状态（无手动值可恢复）");
    case ElevatedAction::CaptureServiceRepair: return capture_service_repair();
  }
  return fail("未知的提权动作");
}

}  // namespace

ElevatedActionResult execute(ElevatedAction a) {
  ElevatedActionResult r;
  r.action = std::string(helper::action_id(a));
  // Must run before carry_out, or the report would show the changed state as the old one.
  r.before = before_text(a);
  auto outcome = carry_out(a);
  const std::string_view name = kLogNames[static_cast<std::size_t>(a)];
  if (outcome) {
    r.ok = true;
    r.after = *outcome;
    log_line("info", fmt::format("提权动作 {} 完成：{} → {}", name, r.before, r.after));
  } else {
    r.error = outcome.error();
    log_line("error", fmt::format("提权动作 {} 失败：{}（改前 {}）", name, outcome.error(), r.before));
  }
  return r;
}

// A name other than the two update services passes through unchanged, so service_state can also be
// asked about a unit by its own name.
std::string service_unit(const std::string& service) {
  if (service == "UsoSvc") return "apt-daily-upgrade.timer";
  if (service == "wuauserv") return "apt-daily.timer";
  return service;
}

// systemd calls a timer that waits for its next run "active", so it reads as RUNNING here, the
// word maintenance_pause acts on. A timer in transition, such as START_PENDING, is not RUNNING,
// and a pause skips it.
std::string service_state(const std::string& service) {
  auto run = tools::run("systemctl", {"show", "-p", "ActiveState", "--value", service_unit(service)});
  if (!run || run->exit_code != 0) return "?（systemctl show 失败）";
  const std::string state = trimmed(run->out);
  if (state == "active" || state == "reloading") return "RUNNING";
  if (state == "inactive" || state == "failed") return "STOPPED";
  if (state == "activating") return "START_PENDING";
  if (state == "deactivating") return "STOP_PENDING";
  return "?";
}

Result<std::uint32_t> query_capture_service() {
  // Screen capture here goes through the X server and needs no service: the backend's start type
  // is the default one. Test builds can stand a service manager in for it.
  const auto sc = tools::path_of("sc");
  if (sc.empty()) return 3u;
  auto run = tools::run("sc", {"qc", kCaptureService});
  if (!run) return fail(fmt::format("执行 sc qc {} 失败：{}", kCaptureService, run.error()));
  if (run->exit_code != 0)
    return fail(fmt::format("服务 {} 不存在或不可读（sc qc 退出码 {}）", kCaptureService, run->exit_code));
  // Example: "START_TYPE : 3 DEMAND_START" leaves "3 DEMAND_START" after the colon, one digit is
  // counted and the result is 3. The number is read, not the word after it. A line without digits,
  // or with a number too large for 32 bits, is passed over, and the search goes on.
  for (const auto& line : lines_of(text::lossy_utf8(run->out))) {
    if (!line.starts_with("START_TYPE")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string rest(text::trim_unicode(std::string_view(line).substr(colon + 1)));
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
    if (digits > 0 && ec == std::errc() && end == rest.data() + digits) return value;
  }
  return fail(fmt::format("未能从 sc qc {} 的输出里解析 START_TYPE", kCaptureService));
}

// The first match wins, so with two connected wired adapters the order of net_interfaces decides
// which one is worked on.
Result<std::string> find_ethernet_instance() {
  for (const auto& name : platform::power::net_interfaces())
    if (platform::power::is_up_physical_wired(name)) return name;
  return fail(kNoEthernetInstance);
}

// The same lookup as find_ethernet_instance, with the route actions' own wording for the failure.
Result<std::string> physical_interface_key() {
  auto found = find_ethernet_instance();
  if (!found) return fail(kNoWiredInterface);
  return found;
}

// The value's name is not read: EnableGreenEthernet has no switch of its own here, it mirrors the
// EEE setting.
Result<std::string> reg_query_value(const std::string& instance, [[maybe_unused]] const std::string& name) {
  auto run = tools::run("ethtool", {"--show-eee", instance});
  if (!run) return fail(run.error());
  if (run->exit_code != 0) return fail("（无该值）");
  for (const auto& line : lines_of(text::decode_console_output(run->out))) {
    if (!line.starts_with("EEE status:")) continue;
    // 11 is the length of "EEE status:". From "EEE status: enabled - active" this leaves "enabled
    // - active" and the answer is "0x1". Only the beginning is compared because ethtool may add
    // the link's state after the word. A status that begins with neither word, such as "not
    // supported", is a failure.
    const std::string_view status = text::trim_unicode(std::string_view(line).substr(11));
    if (status.starts_with("enabled")) return std::string("0x1");
    if (status.starts_with("disabled")) return std::string("0x0");
    return fail("（无该值）");
  }
  return fail("解析失败");
}

Result<std::string> set_nic_eee(std::uint32_t value) {
  // Looked up once, so that the change and both reads below concern the same adapter.
  const std::string instance = VARO_TRY(find_ethernet_instance());
  auto run = tools::run("ethtool", {"--set-eee", instance, "eee", value != 0 ? "on" : "off"});
  if (!run) return fail(fmt::format("ethtool --set-eee 失败：{}", run.error()));
  if (run->exit_code != 0) {
    const std::string err = trimmed(run->err);
    return fail(err.empty() ? std::string("ethtool --set-eee 失败") : fmt::format("ethtool --set-eee 失败：{}", err));
  }
  // The report is built from what the adapter answers after the change: once it says disabled, the
  // text is "*EEE=0x0；EnableGreenEthernet=0x0". If it cannot be read back, the action counts as
  // failed although the command has run.
  const std::string eee = VARO_TRY(reg_query_value(instance, "*EEE"));
  const std::string green = VARO_TRY(reg_query_value(instance, "EnableGreenEthernet"));
  return fmt::format("{}={}；{}={}", "*EEE", eee, "EnableGreenEthernet", green);
}

// A negative delay means that autosuspend is off, while 0 still counts as on: delays of 2 and 0
// both give {1, 1}, and -1 gives {0, 0}.
Result<std::pair<std::uint32_t, std::uint32_t>> read_usb_selective_suspend() {
  auto delay = platform::power::usb_autosuspend();
  if (!delay) return fail(fmt::format("读取 USB 自动挂起失败：{}", text::errno_text(delay.error())));
  // One kernel setting serves mains and battery alike.
  const std::uint32_t on = *delay >= 0 ? 1u : 0u;
  return std::pair{on, on};
}

// Example: the delay is 5. Disabling records 5, writes -1 and reads back 0/0. The restore finds 5,
// writes it, reads back 1/1 and drops the record.
Result<std::string> write_usb_selective_suspend(std::uint32_t value) {
  auto originals = read_originals();
  int delay = value != 0 ? 2 : -1;
  if (value == 0) {
    // Off is a negative delay; the delay it replaces is kept for the restore (a second disable
    // keeps the first one's).
    const auto found = platform::power::usb_autosuspend();
    if (found && *found >= 0 && !originals.contains("usbAutosuspend")) {
      // Recorded before the setting is touched, so the old delay is on disk even if the run ends
      // between the two steps. If it cannot be recorded, nothing is changed. A delay that is
      // already negative is not recorded, and the restore then uses 2.
      originals["usbAutosuspend"] = *found;
      if (auto w = write_originals(originals); !w) return fail(fmt::format("记录 USB 自动挂起原值失败：{}", w.error()));
    }
  } else if (const auto it = originals.find("usbAutosuspend"); it != originals.end() && it->is_number_integer() &&
                                                               it->get<std::int64_t>() >= 0 &&
                                                               it->get<std::int64_t>() <= 1000000) {
    // The value comes from a file, hence the tests of type and range above: anything outside 0 to
    // 1000000 leaves the default of 2 in place. The upper bound also keeps the conversion to int
    // from altering the number.
    delay = static_cast<int>(it->get<std::int64_t>());
  }
  // Without a record, on is the kernel's default delay of 2 seconds.
  if (auto w = platform::power::set_usb_autosuspend(delay); !w)
    return fail(fmt::format("写入 USB 自动挂起失败：{}", text::errno_text(w.error())));
  const auto [ac, dc] = VARO_TRY(read_usb_selective_suspend());
  if (ac != value || dc != value) return fail(fmt::format("写后读回不一致：AC={} DC={}（期望 {}）", ac, dc, value));
  // Reached only once the read-back agrees, so a restore that failed earlier can be repeated with
  // the same recorded delay.
  if (value != 0 && originals.erase("usbAutosuspend") > 0)
    ignore_failure(write_originals(originals), "performance",
                   "the setting is restored; a stale record of originals is only restored once more");
  return fmt::format("USB 选择性暂停已设置 AC/DC = {}", value);
}

#ifdef VARO_TEST_BUILD
void set_state_dir(fs::path dir) {
  std::lock_guard lk(g_state_mu);
  g_state_dir = std::move(dir);
}
#endif

// Accepts the 8-4-4-4-12 form with or without braces. Example:
// 00112233-4455-6677-8899-aabbccddeeff gives data1 = 0x00112233, data2 = 0x4455 and data3 =
// 0x6677.
Result<Guid> parse_guid(std::string_view text_in) {
  std::string_view t = text::trim_unicode(text_in);
  while (t.starts_with('{')) t.remove_prefix(1);
  while (t.ends_with('}')) t.remove_suffix(1);
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  for (;;) {
    const auto dash = t.find('-', start);
    // Empty groups are kept, so a doubled or trailing dash shows up as a wrong count or a wrong
    // width and is refused.
    groups.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  constexpr std::size_t widths[] = {8, 4, 4, 4, 12};
  if (groups.size() != 5) return fail("GUID 形态无效");
  for (std::size_t i = 0; i < 5; ++i) {
    if (groups[i].size() != widths[i]) return fail("GUID 形态无效");
    for (char c : groups[i])
      if (!std::isxdigit(static_cast<unsigned char>(c))) return fail("GUID 形态无效");
  }
  auto hex = [](std::string_view s, auto& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && end == s.data() + s.size();
  };
  Guid g;
  if (!hex(groups[0], g.data1) || !hex(groups[1], g.data2) || !hex(groups[2], g.data3))
    return fail("GUID 十六进制无效");
  // The last two groups together hold 16 digits, read in pairs as bytes in written order. In the
  // example above data4 runs from 0x88 and 0x99 to 0xff.
  const std::string tail = std::string(groups[3]) + std::string(groups[4]);
  for (std::size_t i = 0; i < 8; ++i)
    if (!hex(std::string_view(tail).substr(i * 2, 2), g.data4[i])) return fail("GUID 十六进制无效");
  return g;
}

Result<Guid> active_power_scheme() {
  const auto run = platform::power::run_powercfg({"/getactivescheme"});
  if (run.exit_code != 0) return fail(fmt::format("PowerGetActiveScheme 状态 {}", run.exit_code));
  // Searching for the first colon avoids depending on the wording of the label before it.
  const auto open = run.out.find(':');
  if (open == std::string::npos) return fail(fmt::format("PowerGetActiveScheme 状态 {}", run.exit_code));
  std::string_view rest = text::trim_unicode(std::string_view(run.out).substr(open + 1));
  // Cuts off a scheme name that follows the GUID after a space. Without a space find returns npos,
  // and substr then keeps the whole rest.
  return parse_guid(rest.substr(0, rest.find(' ')));
}

}  // namespace varo::performance::elevation::actions
