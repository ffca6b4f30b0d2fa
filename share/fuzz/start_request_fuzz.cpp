// Any bytes as the start request's JSON argument: reading, validation and the helper command line
// never crash, and a request that validates always gives the 27-argument line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "share/session/request.hpp"
#include "share/session/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = varo::share::ShareStartRequest::deserialize(value);
  if (!request) return 0;
  auto config = varo::share::validate_start_request(*request);
  if (!config) return 0;
  auto args = varo::share::build_capture_video_args(*config);
  if (!args || args->size() != 27) std::abort();
  return 0;
}
