#pragma once
// Records kept in memory instead of written to standard output.

#include <mutex>
#include <string>
#include <vector>

#include "capture_helper/encode/output_worker.hpp"

namespace lumo::capture::testing {

struct Record {
  std::uint8_t kind, flag, layer;
  std::uint64_t timestamp, duration;
  std::uint16_t width, height;
  std::vector<std::uint8_t> payload;
};

class MemoryWriter final : public RecordWriter {
 public:
  HRESULT WriteRecord(std::uint8_t kind, std::uint8_t flag, std::uint64_t ts, std::uint64_t dur, const void* payload,
                      std::size_t length, std::uint8_t layer, std::uint16_t w, std::uint16_t h) override {
    std::lock_guard lock(mutex);
    if (stopped || kind == fail_kind) return HresultFromWin32(win32::kOperationAborted);
    const auto* p = static_cast<const std::uint8_t*>(payload);
    records.push_back({kind, flag, layer, ts, dur, w, h, std::vector<std::uint8_t>(p, p + length)});
    return 0;
  }
  HRESULT WriteErrorRecord(std::uint8_t layer, std::string_view text) override {
    return WriteRecord(6, 0, 0, 0, text.data(), text.size(), layer, 0, 0);
  }
  std::vector<Record> Of(std::uint8_t kind, int layer = -1) {
    std::lock_guard lock(mutex);
    std::vector<Record> out;
    for (const auto& r : records)
      if (r.kind == kind && (layer < 0 || r.layer == layer)) out.push_back(r);
    return out;
  }
  std::mutex mutex;
  std::vector<Record> records;
  bool stopped = false;
  int fail_kind = -1;  // records of this kind fail as a stopped writer's do
};

}  // namespace lumo::capture::testing
