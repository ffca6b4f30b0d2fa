#include "display/filter.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "display/displays.hpp"
#include "display/nvidia.hpp"

namespace varo::color_filter {

// A few displays' ramps of 768 values each.
const state_file::Kind kBaselineFile{"color-filter-baseline.json",
                                     "滤镜基线文件",
                                     "color_filter",
                                     1u << 20,
                                     state_file::Aside::Suffix,
                                     "滤镜基线文件无法读取（{0}），已移到一旁：{1}",
                                     "滤镜基线文件无法读取（{0}），也无法移开：{1}"};

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kPoisoned = "状态锁中毒";

// A lock that stays broken once a holder ended abnormally inside it (C++ mutexes do not poison).
struct BreakableLock {
  std::mutex mu;
  bool broken = false;
};

class Hold {
 public:
  explicit Hold(BreakableLock& l) : l_(l), lk_(l.mu), exceptions_(std::uncaught_exceptions()) {}
  ~Hold() {
    if (std::uncaught_exceptions() > exceptions_) l_.broken = true;
  }
  bool broken() const { return l_.broken; }

 private:
  BreakableLock& l_;
  std::unique_lock<std::mutex> lk_;
  int exceptions_;
};

struct VibranceSnapshot {
  platform::nvdrv::Handle handle = 0;
  std::int32_t level = 0;
};
struct RampSnapshot {
  std::string name;
  std::optional<GammaRamp> ramp;
};
struct FilterBaseline {
  std::vector<VibranceSnapshot> vibrance;
  std::vector<RampSnapshot> ramps;
};

BreakableLock g_apply_lock;
BreakableLock g_baseline_lock;
std::optional<FilterBaseline> g_baseline;  // guarded by g_baseline_lock

std::shared_ptr<DisplayBackend> g_test_backend;

// ---- the baseline file ---------------------------------------------------------------------

std::string render_baseline(const std::vector<RampSnapshot>& ramps) {
  ojson root = ojson::object();
  ojson list = ojson::array();
  for (const auto& r : ramps) {
    ojson e = ojson::object();
    e["name"] = r.name;
    e["ramp"] = r.ramp ? ojson(*r.ramp) : ojson(nullptr);
    list.push_back(std::move(e));
  }
  root["ramps"] = std::move(list);
  return root.dump(2);
}

Result<std::vector<RampSnapshot>> parse_baseline(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  const auto& root = doc.value;
  if (!root.is_object() || !root.contains("ramps") || !root["ramps"].is_array()) return fail("缺少 ramps");
  std::vector<RampSnapshot> out;
  for (const auto& e : root["ramps"]) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("ramp")) return fail("条目无效");
    RampSnapshot s;
    s.name = e["name"].get<std::string>();
    const auto& r = e["ramp"];
    if (!r.is_null()) {
      if (!r.is_array() || r.size() != 768) return fail("ramp 长度无效");
      GammaRamp ramp{};
      for (std::size_t i = 0; i < 768; ++i) {
        if (!r[i].is_number_unsigned() || r[i].get<std::uint64_t>() > 65535) return fail("ramp 数值无效");
        ramp[i] = static_cast<std::uint16_t>(r[i].get<std::uint64_t>());
      }
      s.ramp = ramp;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The ramps a file from an earlier run holds; none when there is no file or it cannot be read
// (an unreadable one is moved aside).
std::optional<std::vector<RampSnapshot>> read_baseline_file() {
  const auto path = baseline_path();
  if (path.empty()) return std::nullopt;
  auto read = state_file::read(kBaselineFile, path);
  if (!read.has_text()) return std::nullopt;
  auto parsed = parse_baseline(read.text);
  if (!parsed) {
    ignore_failure(state_file::set_aside(kBaselineFile, path, "内容不是有效的滤镜基线", parsed.error()), "display",
                   "the set-aside says so in the log; without a baseline the ramps are read afresh");
    return std::nullopt;
  }
  return *parsed;
}

Status write_baseline_file(const std::vector<RampSnapshot>& ramps) {
  const auto path = baseline_path();
  if (path.empty()) return fail("无法定位应用数据目录：未设置 LOCALAPPDATA 或 XDG 数据目录");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return atomic_file::write_file_atomic(path, render_baseline(ramps));
}

void remove_baseline_file() {
  std::error_code ec;
  std::filesystem::remove(baseline_path(), ec);
}

// ---- restore ---------------------------------------------------------------------------------

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "；") + p;
  return out;
}

void restore_ramps(const std::vector<RampSnapshot>& ramps, std::vector<std::string>& failures) {
  for (const auto& r : ramps)
    if (auto w = set_display_ramp(r.name, r.ramp ? *r.ramp : identity_ramp()); !w)
      failures.push_back(fmt::format("恢复屏幕伽马失败（{}）：{}", r.name, w.error()));
}

// The apply lock is held by the caller.
Status restore_locked(bool reset_vibrance) {
  std::optional<FilterBaseline> baseline;
  {
    Hold h(g_baseline_lock);
    if (h.broken()) return fail(kPoisoned);
    baseline.swap(g_baseline);
  }
  std::vector<std::string> failures;
  if (baseline) {
    for (const auto& v : baseline->vibrance)
      if (auto s = set_dvc_level(v.handle, v.level); !s) failures.push_back(s.error());
    restore_ramps(baseline->ramps, failures);
  } else if (auto from_file = read_baseline_file()) {
    // A filter of an earlier run that ended without a restore: its baseline is the real one.
    restore_ramps(*from_file, failures);
  } else {
    for (const auto& f : set_ramp_all_displays(identity_ramp()))
      failures.push_back(fmt::format("恢复屏幕伽马失败（{}）：{}", f.name, f.error));
  }
  if (!baseline && reset_vibrance) {
    if (auto displays = nvidia_displays())
      for (const auto& d : *displays) {
        auto info = dvc_info(d.handle);
        if (!info) continue;
        if (auto s = set_dvc_level(d.handle, info->default_level); !s)
          failures.push_back(fmt::format("{}：{}", d.name, s.error()));
      }
  }
  if (!failures.empty()) return fail(join(failures));
  remove_baseline_file();
  return {};
}

FilterBaseline capture_baseline() {
  FilterBaseline b;
  if (auto displays = nvidia_displays())
    for (const auto& d : *displays)
      if (auto info = dvc_info(d.handle)) b.vibrance.push_back({d.handle, info->current_level});
  if (auto from_file = read_baseline_file()) {
    // The displays still carry an earlier run's filter; what that run saw is what to return to.
    b.ramps = std::move(*from_file);
    return b;
  }
  for (const auto& name : desktop_displays()) {
    auto ramp = backend().read_ramp(name);
    b.ramps.push_back(RampSnapshot{name, ramp ? std::optional<GammaRamp>(*ramp) : std::nullopt});
  }
  return b;
}

// ---- the X11 displays ------------------------------------------------------------------------

}  // namespace

FilterParams FilterParams::clamped() const {
  // Below -99 is -100 and 100 or more is 100: the same as a plain clamp to -100..100.
  auto c = [](std::int32_t v) { return std::clamp(v, -100, 100); };
  return FilterParams{c(vibrance), c(brightness), c(gamma), c(shadows), c(warmth)};
}

Result<FilterParams> read_filter_params(const ojson& v) {
  auto member = [](const ojson& x, std::int32_t& out) -> Status {
    if (x.is_number_float()) return fail(fmt::format("invalid type: floating point `{}`, expected i32", x.dump()));
    if (!x.is_number_integer()) return fail(fmt::format("invalid type: {}, expected i32", x.type_name()));
    if (x.is_number_unsigned() ? x.get<std::uint64_t>() > 2147483647ull
                               : (x.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                  x.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i32", x.dump()));
    out = static_cast<std::int32_t>(x.get<std::int64_t>());
    return {};
  };
  FilterParams p;
  std::int32_t* fields[5] = {&p.vibrance, &p.brightness, &p.gamma, &p.shadows, &p.warmth};
  static constexpr const char* kKeys[5] = {"vibrance", "brightness", "gamma", "shadows", "warmth"};
  if (v.is_array()) {
    if (v.size() > 5)
      return fail(fmt::format("invalid length {}, expected struct FilterParams with 5 elements", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) VARO_TRY(member(v[i], *fields[i]));
    return p;
  }
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct FilterParams", v.type_name()));
  for (std::size_t i = 0; i < 5; ++i)
    if (auto it = v.find(kKeys[i]); it != v.end()) VARO_TRY(member(*it, *fields[i]));
  return p;
}

ojson to_json(const FilterParams& p) {
  ojson o = ojson::object();
  o["vibrance"] = p.vibrance;
  o["brightness"] = p.brightness;
  o["gamma"] = p.gamma;
  o["shadows"] = p.shadows;
  o["warmth"] = p.warmth;
  return o;
}

GammaRamp identity_ramp() {
  GammaRamp r{};
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t i = 0; i < 256; ++i) r[ch * 256 + i] = static_cast<std::uint16_t>(i * 257);
  return r;
}

GammaRamp compute_ramp(const FilterParams& p) {
  const double w = p.warmth / 100.0;
  const double exponent = std::exp2(p.gamma / 100.0);
  const double offset = p.brightness / 100.0 * 0.15;
  const double k = p.shadows / 100.0;
  const double factor[3] = {w >= 0 ? 1 + w * 0.08 : 1 + w * 0.25, 1.0, w >= 0 ? 1 - 0.3 * w : 1.0};
  GammaRamp r{};
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t i = 0; i < 256; ++i) {
      double x = std::clamp(static_cast<double>(i) / 255.0 * factor[ch], 0.0, 1.0);
      double y = std::pow(x, exponent);
      y = std::clamp(y + offset, 0.0, 1.0);
      if (k > 0) y = y + std::sqrt(y) * ((1 - y) * k);
      else if (k < 0) y = y * (std::sqrt(1 - y) * k + 1);
      y = std::clamp(y, 0.0, 1.0);
      r[ch * 256 + i] = static_cast<std::uint16_t>(std::clamp(std::round(y * 65535.0), 0.0, 65535.0));
    }
  return r;
}

std::uint32_t ramp_deviation(const GammaRamp& ramp) {
  std::uint32_t d = 0;
  for (std::size_t i = 0; i < 768; ++i) {
    const auto want = static_cast<std::int64_t>(i % 256) * 257;
    d = std::max(d, static_cast<std::uint32_t>(std::llabs(static_cast<std::int64_t>(ramp[i]) - want)));
  }
  return d;
}

std::filesystem::path baseline_path() {
  // Without an app folder there is no path: writing fails (and the apply with it) rather than
  // leaving the file in whatever folder the program was started from.
  auto dir = paths::app_local_dir();
  return dir ? *dir / "color-filter-baseline.json" : std::filesystem::path();
}

Status set_display_ramp(const std::string& name, const GammaRamp& ramp) {
  auto w = backend().write_ramp(name, ramp);
  if (w) return {};
  if (!w.error().found) return fail("找不到该显示器的 CRTC");
  const std::uint32_t d = ramp_deviation(ramp);
  const std::string hint =
      d <= 32768
          ? "驱动/显示管线拒绝了写入：10bpc 输出或高级色彩管线下常见——可尝试把显卡驱动的输出颜色深度设为 8 bpc，或减小调整幅度"
          : fmt::format("ramp 最大偏差 {} 超出 ±50% 安全限（32768）：请减小亮度/伽马/暗部的调整幅度", d);
  return fail(fmt::format("错误码 {}；{}", w.error().code, hint));
}

std::vector<DisplayFailure> set_ramp_all_displays(const GammaRamp& ramp) {
  std::vector<DisplayFailure> failures;
  for (const auto& name : desktop_displays())
    if (auto w = set_display_ramp(name, ramp); !w) failures.push_back({name, w.error()});
  return failures;
}

Result<std::vector<std::string>> apply_filter(const FilterParams& params) {
  Hold apply(g_apply_lock);
  if (apply.broken()) return fail(kPoisoned);
  const FilterParams p = params.clamped();
  if (params.neutral()) {
    VARO_TRY(restore_locked(true));
    return std::vector<std::string>{};
  }
  // No display server to reach is a failure, not an apply to no displays.
  if (auto reach = backend().displays(); !reach) return fail(fmt::format("写入屏幕伽马失败（{}）", reach.error()));
  {
    Hold h(g_baseline_lock);
    if (h.broken()) return fail(kPoisoned);
    if (!g_baseline) {
      FilterBaseline b = capture_baseline();
      // On disk before the first ramp that is not the displays' own, so a crash cannot lose it.
      if (auto w = write_baseline_file(b.ramps); !w) return fail("保存滤镜基线失败，未写入滤镜：" + w.error());
      g_baseline = std::move(b);
    }
  }
  std::vector<std::string> notes;
  if (params.vibrance != 0) {
    auto displays = nvidia_displays();
    if (!displays) {
      notes.push_back(displays.error());
    } else {
      for (const auto& d : *displays) {
        auto info = dvc_info(d.handle);
        if (!info) {
          notes.push_back(fmt::format("{}：{}", d.name, info.error()));
          continue;
        }
        if (auto s = set_dvc_level(d.handle, vibrance_level(*info, p.vibrance)); !s)
          notes.push_back(fmt::format("{}：{}", d.name, s.error()));
      }
    }
  }
  const GammaRamp ramp = compute_ramp(p);
  if (advanced_color_status().state == AdvancedColorState::Active) notes.emplace_back(kAdvancedColorNote);
  if (const auto d = ramp_deviation(ramp); d > 32768)
    notes.push_back(fmt::format(
        "当前参数幅度较大（ramp 最大偏差 {} > 32768）：显示驱动可能拒绝或静默忽略本次写入，建议减小调整幅度", d));
  const auto failures = set_ramp_all_displays(ramp);
  if (!failures.empty()) {
    std::vector<std::string> parts;
    for (const auto& f : failures) parts.push_back(fmt::format("{}：{}", f.name, f.error));
    return fail(fmt::format("写入屏幕伽马失败（{}）", join(parts)));
  }
  return notes;
}

Status restore_baseline(bool reset_vibrance) {
  // A restore beside a running apply could take the baseline before the apply writes its ramp and
  // leave the filter on with nothing to return to; the apply lock orders the two.
  Hold apply(g_apply_lock);
  if (apply.broken()) return fail(kPoisoned);
  return restore_locked(reset_vibrance);
}

void startup_self_heal() {
  Hold apply(g_apply_lock);
  if (apply.broken()) return;
  {
    Hold h(g_baseline_lock);
    if (h.broken()) return;
    if (g_baseline) {
      applog::log("info", "color_filter", "启动自愈跳过：本会话已有滤镜基线");
      return;
    }
  }
  // Only a ramp this program laid is taken back; without its baseline file the displays carry
  // someone else's ramp (a night light, a calibration) or none, and stay as they are.
  auto ramps = read_baseline_file();
  if (!ramps) {
    applog::log("info", "color_filter", "无遗留滤镜，未改动显示");
    return;
  }
  std::vector<std::string> failures;
  restore_ramps(*ramps, failures);
  if (!failures.empty()) {
    applog::log("warn", "color_filter", "启动遗留滤镜自愈失败：" + join(failures));
    return;
  }
  remove_baseline_file();
  applog::log("info", "color_filter", "启动遗留滤镜自愈完成（已按基线文件恢复屏幕伽马，DVC 未动）");
}

#ifdef VARO_TEST_BUILD
void install_backend_for_tests(std::shared_ptr<DisplayBackend> b) { g_test_backend = std::move(b); }

void reset_for_tests() {
  {
    std::lock_guard a(g_apply_lock.mu);
    g_apply_lock.broken = false;
  }
  std::lock_guard b(g_baseline_lock.mu);
  g_baseline_lock.broken = false;
  g_baseline.reset();
  reset_nvapi_for_tests();
}

void break_apply_lock_for_tests() {
  std::lock_guard a(g_apply_lock.mu);
  g_apply_lock.broken = true;
}

bool baseline_held_for_tests() {
  std::lock_guard b(g_baseline_lock.mu);
  return g_baseline.has_value();
}
#endif

namespace detail {
DisplayBackend& x11_backend();
}

DisplayBackend& backend() {
#ifdef VARO_TEST_BUILD
  if (g_test_backend) return *g_test_backend;
#endif
  return detail::x11_backend();
}

}  // namespace varo::color_filter
