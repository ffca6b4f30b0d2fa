// libFuzzer entry: a page's JSON arguments through the dispatcher's decoding, against rows that
// hold every kind of argument (bytes as arrays and as base64, channels, lists, records).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dispatcher.hpp"

namespace {

struct Handle : varo::commands::AppHandle {
  varo::commands::StateRegistry s;
  varo::commands::StateRegistry& states() override { return s; }
};

const varo::commands::CommandRow kRows[] = {
    {"bytes_cmd", varo::commands::Mode::Async, "path:text; data:bytes"},
    {"numbers_cmd", varo::commands::Mode::Sync, "a:u8; b:u16?; c:u32?; d:u64?; e:int?; f:bool?"},
    {"lists_cmd", varo::commands::Mode::Sync, "names:[text]?; ids:[u32]?; blobs:[bytes]?"},
    {"misc_cmd", varo::commands::Mode::Async, "onEvent:channel?; request:ShareStartRequest?; extra:object?; any:any?"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static varo::commands::CommandRegistry registry = [] {
    varo::commands::CommandRegistry r;
    varo::commands::declare_rows(r, kRows);
    return r;
  }();
  static Handle handle;
  if (size == 0) return 0;
  const auto& def = registry.all()[data[0] % registry.all().size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto payload = nlohmann::ordered_json::parse(text, nullptr, false);
  if (payload.is_discarded()) {
    // Raw bytes as the IPC body.
    (void)varo::app::decode_arguments(def, varo::commands::Payload(std::vector<std::uint8_t>(data + 1, data + size)),
                                      handle, "main");
    return 0;
  }
  (void)varo::app::decode_arguments(def, varo::commands::Payload(payload), handle, "main");
  return 0;
}
