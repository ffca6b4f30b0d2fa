#pragma once
// What the program needs of the system, as Debian packages: which are installed (read from the
// package database through dpkg-query, never changed), and the one apt command that installs the
// missing ones. The program itself never installs anything.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::runtime_repair {

using json = nlohmann::ordered_json;

struct Package {
  const char* id;  // the Debian package name
  const char* name;
  bool required;
};
std::span<const Package> packages();

struct RuntimeRepairItem {
  std::string id, kind, name, arch;
  bool installed = false;
  std::optional<std::string> version;
  std::string importance;
  std::vector<std::string> missing_detail;  // ["未知", reason] when the database could not be read
};

struct RuntimeRepairStatus {
  std::vector<RuntimeRepairItem> items;
  std::int64_t checked_at_unix_ms = 0;
};

json to_json(const RuntimeRepairItem& item);
json to_json(const RuntimeRepairStatus& status);

// One package's state as dpkg-query printed it ("{package} {abbrev}{version}").
struct PackageState {
  std::string package;
  bool installed = false;
  std::string version;
};
// Reads dpkg-query's lines in whatever order it prints them; lines that make no sense are skipped.
std::vector<PackageState> parse_dpkg_output(std::string_view text);

// The report for every package of the table, in table order. Never fails: a database that cannot
// be read marks every item unknown.
RuntimeRepairStatus detect();

// "sudo apt-get install --no-install-recommends {packages}".
std::string apt_command(std::span<const std::string> packages);

// The answer to a repair request: per requested item either "already installed" or the apt
// command to run by hand. One request at a time; a second one meanwhile is refused.
Result<json> install(const std::vector<std::string>& ids);

inline constexpr const char* kUnknown = "未知";
inline constexpr const char* kBusy = "已有运行库修复正在进行，请等待其完成后再试";

}  // namespace varo::runtime_repair
