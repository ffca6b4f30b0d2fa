// libFuzzer entry: any bytes as "state.json" and as a snapshot manifest. What is accepted must
// render and read back to the same text; the path and name checks must agree with themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/launcher.hpp"

using namespace varo::launcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = parse_state(text)) {
    const std::string once = render_state(*s);
    auto again = parse_state(once);
    if (!again || render_state(*again) != once) std::abort();
  }
  if (auto m = load_snapshot(text)) {
    const std::string once = render_manifest(*m);
    auto again = load_snapshot(once);
    if (!again || render_manifest(*again) != once) std::abort();
    for (const auto& f : m->files) {
      if (!same_path_text(f.original_path, f.original_path)) std::abort();
      if (f.snapshot_file && valid_copy_name(*f.snapshot_file) && f.snapshot_file->find('/') != std::string::npos)
        std::abort();
    }
  }
  const std::size_t half = size / 2;
  if (same_path_text(text.substr(0, half), text.substr(half)) !=
      same_path_text(text.substr(half), text.substr(0, half)))
    std::abort();
  if (valid_snapshot_id(text) && (text.find('/') != std::string_view::npos || text.find('.') != std::string_view::npos))
    std::abort();
  return 0;
}
