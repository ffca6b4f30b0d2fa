#pragma once
// The window shell's key-value store files ("plugin:store|…"): named JSON files of key-value pairs
// in the roaming app folder, opened by name and then used through a numeric handle (rid).
// A store opened with the option {"protected": true} keeps every value sealed with the per-user
// data protection: on disk each value is a protected blob, the page reads and writes clear values,
// and each change is written at once. The web UI keeps its secrets (the statistics API keys) there.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"

namespace varo::app {

class StoreFiles {
 public:
  using json = nlohmann::ordered_json;
  // `command` is the part after "plugin:store|"; the arguments are already decoded against its row.
  Result<json> call(std::string_view command, const commands::Args& args);

 private:
  struct Store {
    std::filesystem::path file;
    bool is_protected = false;
    json data = json::object();  // for a protected store: key → blob text
  };
  Result<json> open(const commands::Args& args, bool create);
  Result<std::shared_ptr<Store>> by_rid(const commands::Args& args);

  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Store>> stores_;
};

// A store file name from the web UI: a plain file name inside the stores folder, nothing else.
Result<std::filesystem::path> store_path(const std::string& name);

}  // namespace varo::app
