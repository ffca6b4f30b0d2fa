#include "platform/nvdrv/fake.hpp"

#include <cmath>

#include "platform/nvdrv/timing_map.hpp"

namespace varo::platform::nvdrv {

namespace {

using json = nlohmann::json;

constexpr Handle kDisplayBase = 0x1000;

Result<std::int64_t> int_field(const json& j, const char* key, std::int64_t fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_number_integer()) return fail(std::string("假驱动脚本：") + key + " 不是整数");
  return j[key].get<std::int64_t>();
}

}  // namespace

CustomDisplay fake_mode(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  CustomDisplay d;
  d.width = width;
  d.height = height;
  if (refresh == 0) return d;  // a record without totals
  if (auto t = x11::cvt_rb_timing(width, height, refresh)) d.timing = to_driver_timing(*t);
  return d;
}

Result<FakeScript> fake_script_from_json(const json& j) {
  if (!j.is_object()) return fail("假驱动脚本不是对象");
  FakeScript s;
  if (j.contains("missing"))
    for (const auto& id : j["missing"]) s.missing.insert(id.get<std::uint32_t>());
  s.init_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "init_status", 0)));
  s.gpus = static_cast<std::uint32_t>(VARO_TRY(int_field(j, "gpus", 1)));
  s.gpu_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "gpu_status", 0)));
  if (j.contains("displays"))
    for (const auto& d : j["displays"]) {
      FakeDisplay fd;
      fd.name = d.value("name", "");
      if (d.contains("dvc")) {
        const auto& v = d["dvc"];
        fd.dvc = DvcInfoEx{kDvcInfoVersion, v.at(0).get<std::int32_t>(), v.at(1).get<std::int32_t>(),
                           v.at(2).get<std::int32_t>(), v.at(3).get<std::int32_t>()};
      }
      fd.dvc_status = static_cast<DriverStatus>(VARO_TRY(int_field(d, "dvc_status", 0)));
      fd.set_status = static_cast<DriverStatus>(VARO_TRY(int_field(d, "set_status", 0)));
      s.displays.push_back(std::move(fd));
    }
  if (j.contains("mode_displays"))
    for (const auto& d : j["mode_displays"]) {
      FakeModeDisplay md;
      md.id = d.value("id", 0u);
      md.connected = d.value("connected", true);
      md.mst_root = d.value("mst_root", false);
      if (d.contains("modes"))
        for (const auto& m : d["modes"])
          md.modes.push_back(
              fake_mode(m.at(0).get<std::uint32_t>(), m.at(1).get<std::uint32_t>(), m.at(2).get<std::uint32_t>()));
      s.mode_displays.push_back(std::move(md));
    }
  s.timing_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "timing_status", 0)));
  s.try_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "try_status", 0)));
  s.save_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "save_status", 0)));
  s.revert_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "revert_status", 0)));
  s.delete_status = static_cast<DriverStatus>(VARO_TRY(int_field(j, "delete_status", 0)));
  if (j.contains("pclk_scale")) s.pclk_scale = j["pclk_scale"].get<double>();
  return s;
}

void FakeDriver::count(std::uint32_t id) { ++calls_[id]; }

bool FakeDriver::offers(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return !s_.missing.contains(id);
}

DriverStatus FakeDriver::initialize() {
  std::lock_guard lk(mu_);
  count(fn::kInitialize);
  return s_.init_status;
}

DriverStatus FakeDriver::enum_physical_gpus(std::array<Handle, 64>& gpus, std::uint32_t& count_out) {
  std::lock_guard lk(mu_);
  count(fn::kEnumPhysicalGpus);
  if (s_.gpu_status != kOk) return s_.gpu_status;
  count_out = std::min<std::uint32_t>(s_.gpus, 64);
  for (std::uint32_t i = 0; i < count_out; ++i) gpus[i] = 0x100 + i;
  return kOk;
}

DriverStatus FakeDriver::associated_display_handle(const std::string& name, Handle& display) {
  std::lock_guard lk(mu_);
  count(fn::kAssociatedDisplayHandle);
  for (std::size_t i = 0; i < s_.displays.size(); ++i)
    if (s_.displays[i].name == name) {
      display = kDisplayBase + i;
      return kOk;
    }
  return kDeviceNotFound;
}

DriverStatus FakeDriver::get_dvc_info(Handle display, std::uint32_t output_id, DvcInfoEx& info) {
  std::lock_guard lk(mu_);
  count(fn::kGetDvcInfoEx);
  if (info.version != kDvcInfoVersion) return kIncompatibleStructVersion;
  if (output_id != 0 || display < kDisplayBase || display - kDisplayBase >= s_.displays.size()) return kInvalidArgument;
  const auto& d = s_.displays[display - kDisplayBase];
  if (d.dvc_status != kOk) return d.dvc_status;
  info = d.dvc;
  return kOk;
}

DriverStatus FakeDriver::set_dvc_level(Handle display, std::uint32_t output_id, const DvcInfoEx& info) {
  std::lock_guard lk(mu_);
  count(fn::kSetDvcLevelEx);
  if (info.version != kDvcInfoVersion) return kIncompatibleStructVersion;
  if (output_id != 0 || display < kDisplayBase || display - kDisplayBase >= s_.displays.size()) return kInvalidArgument;
  auto& d = s_.displays[display - kDisplayBase];
  if (d.set_status != kOk) return d.set_status;
  if (info.current_level < d.dvc.min_level || info.current_level > d.dvc.max_level) return kInvalidArgument;
  d.dvc.current_level = info.current_level;
  return kOk;
}

DriverStatus FakeDriver::connected_display_ids(Handle gpu, DisplayIds* ids, std::uint32_t& count_io, std::uint32_t) {
  std::lock_guard lk(mu_);
  count(fn::kConnectedDisplayIds);
  // Every display hangs off the first GPU.
  const std::uint32_t n = gpu == 0x100 ? static_cast<std::uint32_t>(s_.mode_displays.size()) : 0;
  if (!ids) {
    count_io = n;
    return kOk;
  }
  if (count_io < n) return kInvalidArgument;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (ids[i].version != kDisplayIdsVersion) return kIncompatibleStructVersion;
    ids[i].display_id = s_.mode_displays[i].id;
    ids[i].flags = (s_.mode_displays[i].connected ? kFlagConnected : 0) |
                   (s_.mode_displays[i].mst_root ? kFlagMultiStreamRoot : 0);
  }
  count_io = n;
  return kOk;
}

FakeModeDisplay* FakeDriver::mode_display(std::uint32_t id) {
  for (auto& d : s_.mode_displays)
    if (d.id == id) return &d;
  return nullptr;
}

DriverStatus FakeDriver::enum_custom_display(std::uint32_t display_id, std::uint32_t index, CustomDisplay& out) {
  std::lock_guard lk(mu_);
  count(fn::kEnumCustomDisplay);
  if (out.version != kCustomDisplayVersion) return kIncompatibleStructVersion;
  auto* d = mode_display(display_id);
  if (!d) return kInvalidArgument;
  if (index >= d->modes.size()) return kEndEnumeration;
  out = d->modes[index];
  return kOk;
}

DriverStatus FakeDriver::get_timing(std::uint32_t display_id, const TimingInput& input, Timing& out) {
  std::lock_guard lk(mu_);
  count(fn::kGetTiming);
  if (input.version != kTimingInputVersion) return kIncompatibleStructVersion;
  if (!mode_display(display_id) || input.type != kTimingTypeCvtRb) return kInvalidArgument;
  if (s_.timing_status != kOk) return s_.timing_status;
  auto t = x11::cvt_rb_timing(input.width, input.height, input.rr);
  if (!t) return kInvalidArgument;
  out = to_driver_timing(*t);
  out.pclk = static_cast<std::uint32_t>(std::lround(out.pclk * s_.pclk_scale));
  return kOk;
}

DriverStatus FakeDriver::try_custom_display(const std::uint32_t* ids, std::uint32_t n, const CustomDisplay& d) {
  std::lock_guard lk(mu_);
  count(fn::kTryCustomDisplay);
  if (n != 1 || !mode_display(ids[0]) || d.version != kCustomDisplayVersion) return kInvalidArgument;
  if (s_.try_status != kOk) return s_.try_status;
  trial_ = std::make_pair(ids[0], d);
  return kOk;
}

DriverStatus FakeDriver::save_custom_display(const std::uint32_t* ids, std::uint32_t n, std::uint32_t, std::uint32_t) {
  std::lock_guard lk(mu_);
  count(fn::kSaveCustomDisplay);
  if (n != 1 || !trial_ || trial_->first != ids[0]) return kInvalidArgument;
  if (s_.save_status != kOk) return s_.save_status;
  mode_display(ids[0])->modes.push_back(trial_->second);
  return kOk;
}

DriverStatus FakeDriver::revert_custom_display_trial(const std::uint32_t* ids, std::uint32_t n) {
  std::lock_guard lk(mu_);
  count(fn::kRevertCustomDisplayTrial);
  if (n != 1 || !mode_display(ids[0])) return kInvalidArgument;
  if (s_.revert_status != kOk) return s_.revert_status;
  trial_.reset();
  return kOk;
}

DriverStatus FakeDriver::delete_custom_display(const std::uint32_t* ids, std::uint32_t n, const CustomDisplay& d) {
  std::lock_guard lk(mu_);
  count(fn::kDeleteCustomDisplay);
  auto* md = n == 1 ? mode_display(ids[0]) : nullptr;
  if (!md || d.version != kCustomDisplayVersion) return kInvalidArgument;
  if (s_.delete_status != kOk) return s_.delete_status;
  for (auto it = md->modes.begin(); it != md->modes.end(); ++it)
    if (it->width == d.width && it->height == d.height && it->timing == d.timing) {
      md->modes.erase(it);
      return kOk;
    }
  return kInvalidArgument;
}

std::uint32_t FakeDriver::calls(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(id);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<std::int32_t> FakeDriver::level_of(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& d : s_.displays)
    if (d.name == name) return d.dvc.current_level;
  return std::nullopt;
}

FakeScript FakeDriver::script() const {
  std::lock_guard lk(mu_);
  return s_;
}

void FakeDriver::set_script(FakeScript s) {
  std::lock_guard lk(mu_);
  s_ = std::move(s);
}

bool FakeDriver::trial_active() const {
  std::lock_guard lk(mu_);
  return trial_.has_value();
}

}  // namespace varo::platform::nvdrv
