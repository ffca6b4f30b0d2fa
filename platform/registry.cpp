#include "platform/registry.hpp"

#include <mutex>

#include "core/ignore.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace varo::platform::registry {
namespace fs = std::filesystem;
using json = nlohmann::json;

const state_file::Kind kStoreFile{"<hkcu|hklm>.json", "本程序的注册表存储", "registry", jsonutil::kMaxStateFileBytes};

namespace {
std::mutex g_mu;
std::optional<fs::path> g_dir;

fs::path store_file(Hive hive) {
  fs::path dir = g_dir ? *g_dir : paths::app_local_dir().value_or(fs::current_path()) / "registry";
  return dir / (hive == Hive::CurrentUser ? "hkcu.json" : "hklm.json");
}

// Registry keys and value names compare without regard to case.
std::string norm(std::string_view s) { return text::ascii_lower(s); }

std::optional<Value> value_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto data = v.find("data");
  auto type = v.find("type");
  if (data == v.end() || type == v.end()) return std::nullopt;
  if (*type == "REG_DWORD" && data->is_number_unsigned() && data->get<std::uint64_t>() <= 0xFFFFFFFFu)
    return Value(static_cast<std::uint32_t>(data->get<std::uint64_t>()));
  if (*type == "REG_SZ" && data->is_string()) return Value(data->get<std::string>());
  return std::nullopt;
}

// A store that is none (damaged, or anything else under its name) is set aside with its line and
// reads as empty, so that the next write starts a new one.
json load(Hive hive) {
  const fs::path file = store_file(hive);
  const auto read = state_file::read(kStoreFile, file);
  if (!read.has_text()) return json::object();
  json doc;
  bool parsed = false;
  std::string parser;
  try {
    doc = json::parse(read.text);
    parsed = true;
  } catch (const json::exception& e) {
    parser = e.what();
  }
  if (doc.is_object()) return doc;
  const std::string_view why = read.text.empty() ? "文件为空" : parsed ? "内容不是本程序的注册表存储" : "内容无法解析";
  ignore_failure(state_file::set_aside(kStoreFile, file, why, read.text.empty() ? "" : parser), "registry",
                 "the store reads as empty either way; set_aside logged where it went or why it stayed");
  return json::object();
}
}  // namespace

fs::path store_path(Hive hive) {
  std::lock_guard lk(g_mu);
  return store_file(hive);
}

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
  if (v == k->end()) return std::nullopt;
  return value_of(*v);
}

std::vector<NamedValue> list(Hive hive, std::string_view key) {
  std::lock_guard lk(g_mu);
  json doc = load(hive);
  std::vector<NamedValue> out;
  auto k = doc.find(norm(key));
  if (k == doc.end() || !k->is_object()) return out;
  for (auto it = k->begin(); it != k->end(); ++it) {
    auto value = value_of(it.value());
    if (!value) continue;
    auto shown = it.value().find("name");
    std::string name = shown != it.value().end() && shown->is_string() && norm(shown->get<std::string>()) == it.key()
                           ? shown->get<std::string>()
                           : it.key();
    out.push_back({std::move(name), std::move(*value)});
  }
  return out;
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
  // The name as first written is what a listing shows; later writes in another case keep it.
  json& values = doc[norm(key)];
  if (!values.is_object()) values = json::object();  // a damaged key is rewritten, not thrown over
  json& slot = values[norm(name)];
  std::string shown(name);
  if (slot.is_object())
    if (auto old = slot.find("name"); old != slot.end() && old->is_string()) shown = old->get<std::string>();
  entry["name"] = shown;
  slot = entry;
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
