// libFuzzer entry: the adapters' text side. The first line of the input is a name (value name,
// field, label), the rest the text that reg.exe printed, a target, a path or a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/procfs.hpp"
#include "core/text.hpp"
#include "performance/capability.hpp"
#include "performance/process_tuning.hpp"
#include "performance/registry_adapters.hpp"

using namespace varo::performance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nl = all.find('\n');
  const std::string_view name = all.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  const std::string text = varo::text::decode_console_output(rest);

  for (auto rule : {StrictData::NonEmpty, StrictData::AllowEmpty, StrictData::HexDword})
    if (auto d = find_value_strict(text, name, "REG_SZ", rule)) {
      if (rule == StrictData::NonEmpty && d->empty()) std::abort();
      if (rule != StrictData::HexDword && text.find(*d) == std::string::npos) std::abort();
    }
  if (auto d = schedule_adapter::find_reg_sz_value(text, name); d && d->empty()) std::abort();
  (void)schedule_adapter::find_reg_dword_value(output_lines(text), name);
  if (auto d = dword_data_text(rest); d && std::to_string(std::stoull(*d)) != *d) std::abort();

  if (auto v = schedule_adapter::parse_priority_separation(rest)) {
    const auto again = schedule_adapter::parse_priority_separation(fmt::format("{:X}", *v));
    if (!again || *again != *v) std::abort();
    if (auto p = schedule_adapter::plan_priority_separation(*v); p && (*p & 3u) != 2u) std::abort();
  }
  if (auto s = input_adapter::split_target(rest); s && (s->first.size() <= 5 || s->second.empty())) std::abort();
  (void)session_adapter::split_target(rest);
  if (auto p = app_compat::validate_exe_path(rest)) {
    if (!app_compat::is_absolute_path(*p) || !process::is_game_name(varo::procfs::path_basename(*p))) std::abort();
  }
  (void)graphics_adapter::check_target(Capability::VaroGpuPreference, rest);
  (void)app_compat::check_target(Capability::AppCompatLayers, rest);
  if (auto f = graphics_adapter::find_field(rest, name); f && f->find(';') != std::string::npos) std::abort();

  if (auto m = process::parse_power_throttling(rest)) {
    if (m->control > 3 || (m->state & ~m->control) != 0) std::abort();
    if (!process::parse_power_throttling(process::render_power_throttling(*m))) std::abort();
  }
  if (auto v = process::parse_bounded_value(rest, -5, 5, name); v && (*v < -5 || *v > 5)) std::abort();

  const auto doc = nlohmann::ordered_json::parse(rest, nullptr, false);
  if (!doc.is_discarded())
    if (auto c = capability_from_json(doc)) {
      const auto again = capability_from_json(capability_to_json(*c));
      if (!again || *again != *c) std::abort();
    }
  return 0;
}
