// libFuzzer entry: the same bytes through crosshair.json's strict reader and through the share-code
// decoder. What the reader accepts, once repaired, must write out and read back as the same
// configuration, repairing twice must change nothing more, and the value reader must agree with
// the text reader on the parsed document. A shape the decoder accepts, once repaired, must travel
// through a new code unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_strict.hpp"
#include "crosshair/config.hpp"
#include "crosshair/share_code.hpp"

namespace {

void config_text(std::string_view bytes) {
  auto read = varo::crosshair::read_config_text(bytes);
  if (auto doc = varo::jsonutil::parse_strict(bytes); doc && read) {
    auto value = varo::crosshair::read_config_value(doc->value);
    if (!value || !(*value == *read)) std::abort();
  }
  if (!read) return;
  read->normalize();
  auto again = *read;
  again.normalize();
  if (!(again == *read)) std::abort();
  auto back = varo::crosshair::read_config_text(varo::crosshair::to_file_text(*read));
  if (!back || !(*back == *read)) std::abort();
}

void share_code(std::string_view bytes) {
  auto shape = varo::crosshair::decode_share_code(bytes);
  if (!shape) return;
  varo::crosshair::CrosshairPreset p;
  p.id = "x";
  p.shape = *shape;
  p.normalize();
  auto back = varo::crosshair::decode_share_code(varo::crosshair::encode_share_code(p.shape));
  if (!back) std::abort();
  varo::crosshair::CrosshairPreset q = p;
  q.shape = *back;
  q.normalize();
  if (!(q == p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config_text(bytes);
  share_code(bytes);
  return 0;
}
