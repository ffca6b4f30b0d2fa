#pragma once
// The read-only health check: fifteen independent probes run at the same time, each describing one
// aspect of the machine in one record. Nothing here writes to the system.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "performance/process_tuning.hpp"

namespace varo::performance::diagnostics {

struct ProbeResult {
  std::string id, title, status, value, evidence;
};
nlohmann::ordered_json probe_json(const ProbeResult& r);

// Exactly fifteen records, in the fixed order, whatever happens inside a probe.
std::vector<ProbeResult> run_probes(const GameProcessIdentity& identity);

// Runs one probe; with VARO_PROBE_TIMING set (any value) one timing line goes to standard error.
ProbeResult timed_probe(std::size_t index, const std::function<ProbeResult()>& probe);
// "1.5s", "12.345678ms", "250µs", "80ns".
std::string duration_text(std::chrono::nanoseconds d);

// The registry readers, over the registry store.
std::optional<std::string> reg_query(const std::string& key);
std::optional<std::string> reg_value_line(const std::string& key, const std::string& name);
std::optional<std::uint64_t> parse_reg_hex(std::string_view line);
std::optional<std::string> parse_reg_sz(std::string_view line);
ProbeResult reg_query_dword(std::string id, std::string title, const std::string& key, const std::string& name,
                            std::string evidence);

// The separate judgements, apart so each can be fed canned readings.
struct MemoryModule {
  std::string locator, bank;
  std::uint64_t capacity = 0, speed = 0;
};
// Modules from "dmidecode -t 17" output; `dropped` counts the devices with unreadable fields.
std::vector<MemoryModule> parse_memory_devices(std::string_view dmidecode, std::size_t& dropped);
std::string channel_key(const MemoryModule& m);
ProbeResult memory_layout(const std::optional<std::vector<MemoryModule>>& modules, std::size_t dropped);
ProbeResult overlay_scan(const std::optional<std::vector<std::string>>& process_names);
// Default routes from /proc/net/route text: (interface, metric), table order.
std::vector<std::pair<std::string, std::uint32_t>> default_routes(std::string_view proc_net_route);

}  // namespace varo::performance::diagnostics
