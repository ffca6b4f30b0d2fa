#pragma once
// What the performance page shows about the open transaction; read without the transaction lock.
#include <string>

#include <nlohmann/json.hpp>

#include "performance/process_tuning.hpp"

namespace varo::performance {

struct PerformanceStatus {
  std::uint32_t schema_version = 2;
  bool write_enabled = true;
  bool active_transaction = false;
  bool recovery_required = false;
  GameProcessIdentity varo_process;
  std::string message;
};

PerformanceStatus current_status();
PerformanceStatus status_of_journal(GameProcessIdentity game);
nlohmann::ordered_json status_json(const PerformanceStatus& s);

}  // namespace varo::performance
