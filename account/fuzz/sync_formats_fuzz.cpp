// libFuzzer target (scripts/fuzz account_sync_formats): the readers of settings sync and of the
// cloud snapshot store fed arbitrary bytes: a pulled settings snapshot, a settings file's text, a
// cloud document and one snapshot record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/cloud_sync.hpp"
#include "account/settings_sync.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = settings_sync::parse_snapshot(text)) {
    // What was read writes back to a text that reads the same.
    auto again = settings_sync::parse_snapshot(settings_sync::snapshot_text(*s));
    if (!again || again->files != s->files || again->local != s->local) __builtin_trap();
    (void)settings_sync::largest_contributor(s->files);
  }
  for (const auto& f : settings_sync::SYNCED_FILES) (void)settings_sync::strip_machine_keys(f.name, text);
  (void)settings_sync::parse_switch_text(text);
  if (auto b = cloud_sync::read_bundle(text)) {
    for (const auto& s : b->snapshots) {
      auto back = cloud_sync::read_snapshot(cloud_sync::to_json(s));
      if (!back || !(*back == s)) __builtin_trap();
    }
  }
  (void)cloud_sync::snapshots_from_text(text, "Ace", "PC");
  (void)text::unicode_upper(text);
  return 0;
}
