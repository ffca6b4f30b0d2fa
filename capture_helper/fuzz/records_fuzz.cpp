// libFuzzer entry: bytes from the parent's pipe through the record assembler and the control parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture_helper/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::capture::RecordAssembler assembler;
  // Fed in two pieces, so records that span reads are walked too.
  const std::size_t half = size / 2;
  auto first = assembler.Feed(data, half);
  if (first) static_cast<void>(assembler.Feed(data + half, size - half));
  static_cast<void>(assembler.EndOfInput());
  static_cast<void>(lumo::capture::ParseControlCommand(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
