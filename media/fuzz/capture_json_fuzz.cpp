// libFuzzer entry: the helper's JSON documents as the application's strict reader takes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/capture/capture_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = varo::media::capture::json_read::parse(text);
  if (doc) static_cast<void>(varo::media::capture::json_read::describe(*doc));
  return 0;
}
