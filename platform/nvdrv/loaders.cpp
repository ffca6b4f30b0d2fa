// Which driver stands behind the interface on this machine: vibrance as a RandR colour matrix,
// custom modes on RandR, or (test builds) the scripted fake.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/json_util.hpp"
#include "platform/nvdrv/custom_modes_file.hpp"
#include "platform/nvdrv/driver.hpp"
#include "platform/nvdrv/fake.hpp"
#include "platform/nvdrv/timing_map.hpp"
#include "platform/nvdrv/vibrance_matrix.hpp"
#include "platform/nvdrv/x_session.hpp"
#include "platform/x11/outputs.hpp"

namespace varo::platform::nvdrv {

namespace {

void log(std::string_view level, const std::string& message) { applog::log(level, "nv_custom_res", message); }

// ---- vibrance on a colour matrix ------------------------------------------------------------

class CtmDriver : public Driver {
 public:
  bool offers(std::uint32_t id) override {
    return id == fn::kInitialize || id == fn::kEnumPhysicalGpus || id == fn::kAssociatedDisplayHandle ||
           id == fn::kGetDvcInfoEx || id == fn::kSetDvcLevelEx;
  }
  DriverStatus initialize() override { return kOk; }
  DriverStatus enum_physical_gpus(std::array<Handle, 64>& gpus, std::uint32_t& count) override {
    gpus[0] = 1;  // the X screen stands for the one GPU
    count = 1;
    return kOk;
  }
  DriverStatus associated_display_handle(const std::string& name, Handle& display) override {
    auto found = on_x_session<Handle>([&](x11::Connection& c) -> Result<Handle> {
      for (const auto& o : VARO_TRY(x11::list_outputs(c)))
        if (o.name == name && o.crtc != 0 && x11::output_ctm(c, o.id)) return Handle{o.id};
      return fail("");
    });
    if (!found) return kDeviceNotFound;
    display = *found;
    return kOk;
  }
  DriverStatus get_dvc_info(Handle display, std::uint32_t output_id, DvcInfoEx& info) override {
    if (info.version != kDvcInfoVersion) return kIncompatibleStructVersion;
    if (output_id != 0) return kInvalidArgument;
    auto m = on_x_session<x11::ColourMatrix>([&](x11::Connection& c) -> Result<x11::ColourMatrix> {
      auto ctm = x11::output_ctm(c, static_cast<std::uint32_t>(display));
      if (!ctm) return fail("");
      return *ctm;
    });
    if (!m) return kDeviceNotFound;
    info = DvcInfoEx{kDvcInfoVersion, level_of_matrix(*m), kMinVibrance, kMaxVibrance, kDefaultVibrance};
    return kOk;
  }
  DriverStatus set_dvc_level(Handle display, std::uint32_t output_id, const DvcInfoEx& info) override {
    if (info.version != kDvcInfoVersion) return kIncompatibleStructVersion;
    if (output_id != 0 || info.current_level < kMinVibrance || info.current_level > kMaxVibrance)
      return kInvalidArgument;
    const auto m = saturation_matrix(info.current_level);
    auto r = on_x_session<bool>([&](x11::Connection& c) -> Result<bool> {
      VARO_TRY(x11::set_output_ctm(c, static_cast<std::uint32_t>(display), m));
      return true;
    });
    return r ? kOk : kError;
  }
  DriverStatus connected_display_ids(Handle, DisplayIds*, std::uint32_t&, std::uint32_t) override {
    return kNotSupported;
  }
  DriverStatus enum_custom_display(std::uint32_t, std::uint32_t, CustomDisplay&) override { return kNotSupported; }
  DriverStatus get_timing(std::uint32_t, const TimingInput&, Timing&) override { return kNotSupported; }
  DriverStatus try_custom_display(const std::uint32_t*, std::uint32_t, const CustomDisplay&) override {
    return kNotSupported;
  }
  DriverStatus save_custom_display(const std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return kNotSupported;
  }
  DriverStatus revert_custom_display_trial(const std::uint32_t*, std::uint32_t) override { return kNotSupported; }
  DriverStatus delete_custom_display(const std::uint32_t*, std::uint32_t, const CustomDisplay&) override {
    return kNotSupported;
  }
};

// ---- custom modes on RandR -------------------------------------------------------------------

std::string mode_base_name(std::uint32_t w, std::uint32_t h, std::uint32_t refresh) {
  return fmt::format("varo-{}x{}@{}", w, h, refresh);
}

struct Trial {
  std::uint32_t display_id = 0;
  std::uint32_t mode = 0;
  bool created = false;  // made by this trial (removed again unless saved)
  bool added = false;    // added to the output by this trial
  x11::CrtcConfig previous;
  SavedMode record;
  bool saved = false;
};

class RandrModeDriver : public Driver {
 public:
  bool offers(std::uint32_t id) override {
    return id != fn::kAssociatedDisplayHandle && id != fn::kGetDvcInfoEx && id != fn::kSetDvcLevelEx;
  }
  DriverStatus initialize() override { return kOk; }
  DriverStatus enum_physical_gpus(std::array<Handle, 64>& gpus, std::uint32_t& count) override {
    gpus[0] = 1;
    count = 1;
    return kOk;
  }
  DriverStatus associated_display_handle(const std::string&, Handle&) override { return kNotSupported; }
  DriverStatus get_dvc_info(Handle, std::uint32_t, DvcInfoEx&) override { return kNotSupported; }
  DriverStatus set_dvc_level(Handle, std::uint32_t, const DvcInfoEx&) override { return kNotSupported; }

  DriverStatus connected_display_ids(Handle gpu, DisplayIds* ids, std::uint32_t& count, std::uint32_t) override {
    if (gpu != 1) return kInvalidArgument;
    auto outputs = on_x_session<std::vector<x11::OutputInfo>>([](x11::Connection& c) { return x11::list_outputs(c); });
    if (!outputs) return kError;
    const auto n = static_cast<std::uint32_t>(outputs->size());
    if (!ids) {
      count = n;
      return kOk;
    }
    if (count < n) return kInvalidArgument;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (ids[i].version != kDisplayIdsVersion) return kIncompatibleStructVersion;
      ids[i].display_id = (*outputs)[i].id;
      ids[i].flags = (*outputs)[i].connected ? kFlagConnected : 0;
    }
    count = n;
    return kOk;
  }

  DriverStatus enum_custom_display(std::uint32_t display_id, std::uint32_t index, CustomDisplay& out) override {
    if (out.version != kCustomDisplayVersion) return kIncompatibleStructVersion;
    auto name = output_name(display_id);
    if (!name) return kInvalidArgument;
    std::lock_guard lk(mu_);
    catch_up();
    std::uint32_t at = 0;
    for (const auto& s : saved())
      if (s.output == *name && at++ == index) {
        out.width = s.timing.width;
        out.height = s.timing.height;
        out.timing = to_driver_timing(s.timing);
        return kOk;
      }
    return kEndEnumeration;
  }

  DriverStatus get_timing(std::uint32_t, const TimingInput& input, Timing& out) override {
    if (input.version != kTimingInputVersion) return kIncompatibleStructVersion;
    if (input.type != kTimingTypeCvtRb) return kNotSupported;
    auto t = x11::cvt_rb_timing(input.width, input.height, input.rr);
    if (!t) return kInvalidArgument;
    out = to_driver_timing(*t);
    return kOk;
  }

  DriverStatus try_custom_display(const std::uint32_t* ids, std::uint32_t count, const CustomDisplay& d) override {
    if (count != 1 || d.version != kCustomDisplayVersion) return kInvalidArgument;
    std::lock_guard lk(mu_);
    catch_up();
    if (trial_) return kError;  // one trial at a time: the previous one was never reverted
    const x11::ModeTiming timing = to_mode_timing(d.timing);
    const std::uint32_t refresh = x11::timing_refresh_hz(timing);
    auto trial = on_x_session<Trial>([&](x11::Connection& c) -> Result<Trial> {
      const auto outputs = VARO_TRY(x11::list_outputs(c));
      const x11::OutputInfo* out = nullptr;
      for (const auto& o : outputs)
        if (o.id == ids[0]) out = &o;
      if (!out) return fail("-102");
      if (out->crtc == 0) return fail("-104");
      Trial t;
      t.display_id = ids[0];
      t.previous = VARO_TRY(x11::crtc_config(c, out->crtc));
      t.record = SavedMode{out->name, "", refresh, timing};
      VARO_TRY(place_mode(c, *out, t.record, t.mode, t.created, t.added));
      x11::CrtcConfig next = t.previous;
      next.mode = t.mode;
      if (auto set = x11::set_crtc_config(c, next); !set) {
        undo_mode(c, t);
        return fail("-204");
      }
      return t;
    });
    if (!trial) {
      if (trial.error() == "-102") return -102;
      if (trial.error() == "-104") return kNotSupported;
      if (trial.error() == "-204") return -204;
      log("warn", "试用自定义分辨率失败：" + trial.error());
      return kError;
    }
    trial_ = std::move(*trial);
    return kOk;
  }

  DriverStatus save_custom_display(const std::uint32_t* ids, std::uint32_t count, std::uint32_t,
                                   std::uint32_t) override {
    std::lock_guard lk(mu_);
    catch_up();
    if (count != 1 || !trial_ || trial_->display_id != ids[0]) return kInvalidArgument;
    auto modes = saved();
    modes.push_back(trial_->record);
    if (auto w = save_custom_modes(custom_modes_path(), modes); !w) {
      log("error", "保存 custom-modes.json 失败：" + w.error());
      return kError;
    }
    saved_ = std::move(modes);
    trial_->saved = true;
    return kOk;
  }

  DriverStatus revert_custom_display_trial(const std::uint32_t* ids, std::uint32_t count) override {
    std::lock_guard lk(mu_);
    catch_up();
    if (count != 1 || !trial_ || trial_->display_id != ids[0]) return kInvalidArgument;
    Trial t = *trial_;
    auto r = on_x_session<bool>([&](x11::Connection& c) -> Result<bool> {
      VARO_TRY(x11::set_crtc_config(c, t.previous));
      if (!t.saved) undo_mode(c, t);
      return true;
    });
    if (!r) {
      log("error", "恢复显示模式失败：" + r.error());
      return kError;
    }
    trial_.reset();
    return kOk;
  }

  DriverStatus delete_custom_display(const std::uint32_t* ids, std::uint32_t count, const CustomDisplay& d) override {
    if (count != 1 || d.version != kCustomDisplayVersion) return kInvalidArgument;
    auto name = output_name(ids[0]);
    if (!name) return kInvalidArgument;
    std::lock_guard lk(mu_);
    catch_up();
    auto modes = saved();
    const x11::ModeTiming timing = to_mode_timing(d.timing);
    auto it = std::find_if(modes.begin(), modes.end(), [&](const SavedMode& s) {
      return s.output == *name && to_driver_timing(s.timing) == to_driver_timing(timing);
    });
    if (it == modes.end()) return kInvalidArgument;
    auto gone = on_x_session<bool>([&](x11::Connection& c) -> Result<bool> {
      const auto outputs = VARO_TRY(x11::list_outputs(c));
      for (const auto& m : VARO_TRY(x11::list_modes(c))) {
        if (m.name != it->name) continue;
        for (const auto& o : outputs) {
          if (o.id != ids[0]) continue;
          if (o.crtc != 0 && VARO_TRY(x11::crtc_config(c, o.crtc)).mode == m.id) return fail("该模式正在使用");
          if (std::find(o.modes.begin(), o.modes.end(), m.id) != o.modes.end())
            VARO_TRY(x11::delete_output_mode(c, o.id, m.id));
        }
        VARO_TRY(x11::destroy_mode(c, m.id));
      }
      return true;
    });
    if (!gone) {
      log("warn", "删除自定义分辨率失败：" + gone.error());
      return kError;
    }
    modes.erase(it);
    if (auto w = save_custom_modes(custom_modes_path(), modes); !w) {
      log("error", "保存 custom-modes.json 失败：" + w.error());
      return kError;
    }
    saved_ = std::move(modes);
    return kOk;
  }

  // Session hook: puts every saved mode back on its output.
  // On the session thread. A driver call holds mu_ while it waits for a session job, so waiting
  // for mu_ here could stall both until the session's time limit: when it is taken, the next call
  // that holds it does the work instead.
  void recreate(x11::Connection& c) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
      pending_ = true;
      return;
    }
    recreate_locked(c);
  }

  // mu_ held by the caller (this thread or the one waiting for this job).
  void recreate_locked(x11::Connection& c) {
    // Once per connection: the hook and the start-up call may both reach the same one.
    const std::uint64_t generation = x_session_generation();
    if (generation == recreated_for_) return;
    recreated_for_ = generation;
    auto loaded = load_custom_modes(custom_modes_path());
    if (!loaded) {
      log("warn", loaded.error() + "；未恢复任何自定义分辨率");
      saved_ = std::vector<SavedMode>{};
      return;
    }
    saved_ = *loaded;
    // A new connection has none of the trial's state: the server dropped it with the old one.
    trial_.reset();
    auto outputs = x11::list_outputs(c);
    if (!outputs) return;
    std::size_t placed = 0;
    for (auto& s : *saved_) {
      for (const auto& o : *outputs) {
        if (o.name != s.output) continue;
        std::uint32_t mode = 0;
        bool created = false, added = false;
        if (auto r = place_mode(c, o, s, mode, created, added); r) ++placed;
        else log("warn", fmt::format("恢复自定义分辨率 {} 失败：{}", s.name, r.error()));
      }
    }
    if (!saved_->empty()) log("info", fmt::format("已恢复 {} 个自定义分辨率", placed));
  }

 private:
  std::optional<std::string> output_name(std::uint32_t id) {
    auto outputs = on_x_session<std::vector<x11::OutputInfo>>([](x11::Connection& c) { return x11::list_outputs(c); });
    if (!outputs) return std::nullopt;
    for (const auto& o : *outputs)
      if (o.id == id) return o.name;
    return std::nullopt;
  }

  // The saved list, read from the file the first time (mu_ held).
  const std::vector<SavedMode>& saved() {
    if (!saved_) {
      auto loaded = load_custom_modes(custom_modes_path());
      if (!loaded) log("warn", loaded.error());
      saved_ = loaded ? *loaded : std::vector<SavedMode>{};
    }
    return *saved_;
  }

  // Makes the mode on the server under the record's name (or a free name derived from the
  // wanted one when another client holds it with another timing) and adds it to the output.
  static Status place_mode(x11::Connection& c, const x11::OutputInfo& out, SavedMode& record, std::uint32_t& mode,
                           bool& created, bool& added) {
    const auto modes = VARO_TRY(x11::list_modes(c));
    const std::string base =
        record.name.empty() ? mode_base_name(record.timing.width, record.timing.height, record.refresh) : record.name;
    mode = 0;
    for (int n = 1; n < 100 && mode == 0; ++n) {
      const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
      auto same = std::find_if(modes.begin(), modes.end(), [&](const x11::ModeInfo& m) { return m.name == name; });
      if (same == modes.end()) {
        mode = VARO_TRY(x11::create_mode(c, name, record.timing));
        created = true;
        record.name = name;
      } else if (same->timing == record.timing) {
        mode = same->id;
        record.name = name;
      }
    }
    if (mode == 0) return fail("没有可用的模式名");
    if (std::find(out.modes.begin(), out.modes.end(), mode) == out.modes.end()) {
      if (auto a = x11::add_output_mode(c, out.id, mode); !a) {
        if (created)
          ignore_failure(x11::destroy_mode(c, mode), "display", "the mode is unused and ends with the display server");
        return a;
      }
      added = true;
    }
    return {};
  }

  static void undo_mode(x11::Connection& c, const Trial& t) {
    if (t.added) {
      for (auto o : t.previous.outputs)
        ignore_failure(x11::delete_output_mode(c, o, t.mode), "display",
                       "the output keeps an unused mode until the display server restarts");
    }
    if (t.created)
      ignore_failure(x11::destroy_mode(c, t.mode), "display", "the mode is unused and ends with the display server");
  }

  // A reconnect whose modes are still to be put back (mu_ was taken when it happened).
  void catch_up() {
    if (!pending_.exchange(false)) return;
    ignore_failure(on_x_session<bool>([this](x11::Connection& c) -> Result<bool> {
                     recreate_locked(c);
                     return true;
                   }),
                   "display", "a reconnect's catch-up has no caller to tell; the debug log keeps the failure");
  }

  std::mutex mu_;
  std::atomic<bool> pending_{false};
  std::uint64_t recreated_for_ = 0;
  std::optional<std::vector<SavedMode>> saved_;
  std::optional<Trial> trial_;
};

// ---- which one -------------------------------------------------------------------------------

std::mutex g_mu;
std::shared_ptr<Driver> g_installed;
std::shared_ptr<Driver> g_fake_from_env;
std::string g_fake_path;

RandrModeDriver& mode_driver() {
  static auto* d = [] {
    auto* made = new RandrModeDriver;
    on_x_session_open([made](x11::Connection& c) { made->recreate(c); });
    return made;
  }();
  return *d;
}

std::shared_ptr<Driver> shared_mode_driver() {
  static std::shared_ptr<Driver> d(&mode_driver(), [](Driver*) {});
  return d;
}

// Test builds: an installed driver, else the fake scripted by the file VARO_FAKE_NVDRV.
Result<std::shared_ptr<Driver>> test_driver() {
#ifdef VARO_TEST_BUILD
  std::lock_guard lk(g_mu);
  if (g_installed) return g_installed;
  const char* path = std::getenv("VARO_FAKE_NVDRV");
  if (!path || !*path) return std::shared_ptr<Driver>();
  if (g_fake_from_env && g_fake_path == path) return g_fake_from_env;
  auto text = jsonutil::read_text(path);
  if (!text) return fail("假驱动脚本无法读取");
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail("假驱动脚本不是 JSON");
  if (j.is_object() && j.contains("load_error") && j["load_error"].is_string())
    return fail(j["load_error"].get<std::string>());
  auto script = VARO_TRY(fake_script_from_json(j));
  g_fake_from_env = std::make_shared<FakeDriver>(std::move(script));
  g_fake_path = path;
  return g_fake_from_env;
#else
  return std::shared_ptr<Driver>();
#endif
}

}  // namespace

Result<std::shared_ptr<Driver>> load_colour_driver() {
  auto test = VARO_TRY(test_driver());
  if (test) return test;
  auto any = on_x_session<bool>([](x11::Connection& c) -> Result<bool> {
    for (const auto& o : VARO_TRY(x11::list_outputs(c)))
      if (o.crtc != 0 && x11::output_ctm(c, o.id)) return true;
    return false;
  });
  if (!any) return fail(any.error());
  if (!*any) return fail("没有输出提供 RandR 颜色矩阵（CTM）");
  static std::shared_ptr<Driver> ctm = std::make_shared<CtmDriver>();
  return ctm;
}

Result<std::shared_ptr<Driver>> load_mode_driver() {
  auto test = VARO_TRY(test_driver());
  if (test) return test;
  auto ok = on_x_session<bool>([](x11::Connection& c) -> Result<bool> {
    VARO_TRY(x11::list_outputs(c));
    return true;
  });
  if (!ok) return fail(ok.error());
  return shared_mode_driver();
}

void restore_saved_modes() {
  // The hook covers every later reconnect; the connection may already be open (the colour
  // filter's start-up work opens it), so the modes are put back on it here as well. Making a mode
  // that is already there again changes nothing.
  auto& driver = mode_driver();
  auto ok = on_x_session<bool>([&driver](x11::Connection& c) -> Result<bool> {
    driver.recreate(c);
    return true;
  });
  if (!ok) log("warn", "自定义分辨率未恢复：" + ok.error());
}

#ifdef VARO_TEST_BUILD
void install_for_tests(std::shared_ptr<Driver> driver) {
  std::lock_guard lk(g_mu);
  g_installed = std::move(driver);
}
#endif

}  // namespace varo::platform::nvdrv
