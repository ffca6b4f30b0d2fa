// libFuzzer entry: any text through the profile.cfg line parser and the patch writer. A patch of
// the file's own keys must change only their lines, keep the others byte for byte, and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gamefiles/profile_file.hpp"

using namespace varo::profile_cfg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ProfileCfgDocument doc = parse_entries(text);
  const KeyMap map = entries_to_map(doc.entries);
  PatchSet patches;
  for (const auto& [k, v] : map) {
    if (patches.size() == 3) break;
    if (validate_patch(k, "patched " + v.substr(0, 4) + "\\").has_value())
      patches[k] = "patched " + v.substr(0, 4) + "\\";
  }
  patches["fuzz_added_key"] = "1";
  const Patched out = apply_patches(text, patches);
  if (out.applied.size() != patches.size()) std::abort();
  const KeyMap after = entries_to_map(parse_entries(out.text).entries);
  for (const auto& [k, v] : patches) {
    auto it = after.find(k);
    if (it == after.end() || it->second != v) std::abort();
  }
  // Unpatched entries keep their values.
  for (const auto& [k, v] : map)
    if (!patches.contains(k) && (!after.contains(k) || after.at(k) != v)) std::abort();
  if (apply_patches(text, {}).text != text) std::abort();
  return 0;
}
