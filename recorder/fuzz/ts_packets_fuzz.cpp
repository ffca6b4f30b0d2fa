// Fuzz target: the key-frame scan over encoder output and the muxing of whole units. Each unit
// muxed alone must read back as one PES packet holding exactly that unit and its times.
//
// Input: byte 0 picks HEVC (bit 0); then records of a 2-byte little-endian length, a flags byte
// (bit 0: carry a decode time, bits 1-7: how far it lies back; the high nibble steps the time)
// and that many unit bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "recorder/tests/ts_reader.hpp"
#include "recorder/ts_packets.hpp"

using namespace varo::recorder;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool hevc = data[0] & 1;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  (void)ts_mux::is_key_frame(rest, hevc);

  TsMuxState st;
  st.hevc = hevc;
  std::vector<std::uint8_t> out, pes;
  std::size_t at = 1;
  std::uint64_t t = 0;
  for (int n = 0; at + 3 <= size && n < 200; ++n) {
    std::size_t len = data[at] | (std::size_t{data[at + 1]} << 8);
    const std::uint8_t flags = data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    const std::span<const std::uint8_t> unit(data + at, len);
    at += len;

    std::optional<std::uint64_t> dts;
    if (flags & 1) dts = t >= (flags >> 1) ? t - (flags >> 1) : 0;
    const bool first = !st.started;
    const bool key = ts_mux::is_key_frame(unit, hevc);
    const std::uint32_t cycle = st.au_in_cycle;

    out.clear();
    ts_mux::append_unit(st, out, pes, unit, t, dts);
    check(out.size() % ts_mux::kPacketSize == 0);
    const auto units = test_support::read_video(out);
    check(units.size() == 1);
    const auto& u = units[0];
    check(std::vector<std::uint8_t>(unit.begin(), unit.end()) == u.data);
    check(u.pts == t);
    const bool carries_dts = dts && *dts < t;
    check(u.dts.has_value() == carries_dts);
    if (carries_dts) check(*u.dts == *dts);
    check(u.pcr_base == (carries_dts ? *dts : t));
    check(u.random_access == (key || first));
    check(u.tables_before == ((first || cycle == 0) ? 1u : 0u));

    t = (t + 3000 * (flags >> 4)) & ((std::uint64_t{1} << 33) - 1);
  }
  return 0;
}
