#include "platform/registry.hpp"

#include <mutex>

#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::platform::registry {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
std::mutex g_mu;
std::optional<fs::path> g_dir;

fs::path store_file(Hive hive) {
  fs::path dir = g_dir ? *g_dir : paths::app_local_dir().value_or(fs::current_path()) / "registry";
  return dir / (hive == Hive::CurrentUser ? "hkcu.json" : "hklm.json");
}

// Registry keys and value names compare without regard to case.
std::string norm(std::string_view s) { return text::ascii_lower(s); }

json load(Hive hive) {
  auto r = jsonutil::read_file(store_file(hive));
  if (r.outcome == jsonutil::ReadOutcome::Parsed && r.value.is_object()) return r.value;
  return json::object();
}
}  // namespace

void set_store_dir(fs::path dir) {
  std::lock_guard lk(g_mu);
  g_dir = std::move(dir);
}

std::optional<Value> read(Hive hive, std::string_view key, std::string_view name) {
  std::lock_guard lk(g_mu);
  json doc = load(hive);
  auto k = doc.find(norm(key));
  if (k == doc.end() || !k->is_object()) return std::nullopt;
  auto v = k->find(norm(name));
  if (v == k->end() || !v->is_object()) return std::nullopt;
  const json& data = (*v)["data"];
  if ((*v)["type"] == "REG_DWORD" && data.is_number_unsigned()) return Value(data.get<std::uint32_t>());
  if (data.is_string()) return Value(data.get<std::string>());
  return std::nullopt;
}

Status write(Hive hive, std::string_view key, std::string_view name, const Value& value) {
  std::lock_guard lk(g_mu);
  json doc = load(hive);
  json entry;
  if (auto* s = std::get_if<std::string>(&value)) {
    entry = {{"type", "REG_SZ"}, {"data", *s}};
  } else {
    entry = {{"type", "REG_DWORD"}, {"data", std::get<std::uint32_t>(value)}};
  }
  doc[norm(key)][norm(name)] = entry;
  return jsonutil::write_file(store_file(hive), doc);
}

Status remove(Hive hive, std::string_view key, std::string_view name) {
  std::lock_guard lk(g_mu);
  json doc = load(hive);
  auto k = doc.find(norm(key));
  if (k == doc.end() || !k->is_object()) return {};
  k->erase(norm(name));
  if (k->empty()) doc.erase(k);
  return jsonutil::write_file(store_file(hive), doc);
}

}  // namespace varo::platform::registry
