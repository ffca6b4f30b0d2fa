#pragma once
// A file-backed stand-in for the Windows registry: values live in one JSON document per hive in the
// app's local folder, written atomically. Reads, writes, deletes and restores are real.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/state_file.hpp"

namespace varo::platform::registry {

enum class Hive { CurrentUser, LocalMachine };
using Value = std::variant<std::string, std::uint32_t>;  // REG_SZ or REG_DWORD

std::optional<Value> read(Hive hive, std::string_view key, std::string_view name);
Status write(Hive hive, std::string_view key, std::string_view name, const Value& value);
Status remove(Hive hive, std::string_view key, std::string_view name);

// Every value of a key with its name as it was first written (letter case kept), ordered by name
// without regard to case; empty when the key does not exist.
struct NamedValue {
  std::string name;
  Value value;
};
std::vector<NamedValue> list(Hive hive, std::string_view key);

// The store's folder (tests point it somewhere private).
void set_store_dir(std::filesystem::path dir);

// A hive's store file, for the one reader (core/state_file.hpp).
extern const state_file::Kind kStoreFile;
std::filesystem::path store_path(Hive hive);

}  // namespace varo::platform::registry
