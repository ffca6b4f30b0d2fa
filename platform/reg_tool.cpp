#include "platform/reg_tool.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/registry.hpp"

namespace varo::platform::reg_tool {

namespace {

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr const char* kDone = "The operation completed successfully.\r\n";

ToolRun error(std::string text) { return {1, "", "ERROR: " + std::move(text) + "\r\n"}; }
ToolRun syntax(std::string_view verb) {
  return {1, "", fmt::format("ERROR: Invalid syntax.\r\nType \"REG {} /?\" for usage.\r\n", text::ascii_lower(verb))};
}

struct Key {
  registry::Hive hive;
  std::string root;  // as reg.exe prints it
  std::string path;  // below the hive
};

std::optional<Key> parse_key(std::string_view full) {
  struct Prefix {
    std::string_view name;
    registry::Hive hive;
    const char* root;
  };
  constexpr Prefix kPrefixes[] = {{"HKCU", registry::Hive::CurrentUser, "HKEY_CURRENT_USER"},
                                  {"HKEY_CURRENT_USER", registry::Hive::CurrentUser, "HKEY_CURRENT_USER"},
                                  {"HKLM", registry::Hive::LocalMachine, "HKEY_LOCAL_MACHINE"},
                                  {"HKEY_LOCAL_MACHINE", registry::Hive::LocalMachine, "HKEY_LOCAL_MACHINE"}};
  const auto slash = full.find('\\');
  const std::string_view head = full.substr(0, slash);
  for (const auto& p : kPrefixes) {
    if (!text::iequals_ascii(head, p.name)) continue;
    std::string path(slash == std::string_view::npos ? "" : full.substr(slash + 1));
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (path.empty()) return std::nullopt;  // the hive itself holds no values here
    return Key{p.hive, p.root, std::move(path)};
  }
  return std::nullopt;
}

std::string value_line(const registry::NamedValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return fmt::format("    {}    REG_SZ    {}\r\n", v.name, *s);
  return fmt::format("    {}    REG_DWORD    0x{:x}\r\n", v.name, std::get<std::uint32_t>(v.value));
}

// Options after the key: "/v" name, "/t" type, "/d" data, "/f", "/reg:64".
struct Options {
  std::optional<std::string> name, type, data;
  bool force = false;
};
std::optional<Options> parse_options(const std::vector<std::string>& args, std::size_t from) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string flag = text::ascii_lower(args[i]);
    auto take = [&](std::optional<std::string>& slot) {
      if (slot || i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    if (flag == "/v") {
      if (!take(o.name)) return std::nullopt;
    } else if (flag == "/t") {
      if (!take(o.type)) return std::nullopt;
    } else if (flag == "/d") {
      if (!take(o.data)) return std::nullopt;
    } else if (flag == "/f") {
      o.force = true;
    } else if (flag == "/reg:64" || flag == "/reg:32") {
      // One registry view here.
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// reg.exe takes REG_DWORD data in decimal or with "0x" in hexadecimal.
std::optional<std::uint32_t> parse_dword(std::string_view d) {
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) d.remove_prefix(2), base = 16;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
  if (d.empty() || ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  return v;
}

ToolRun query(const Key& key, const Options& o) {
  const auto values = registry::list(key.hive, key.path);
  std::string body;
  for (const auto& v : values)
    if (!o.name || text::iequals_ascii(v.name, *o.name)) body += value_line(v);
  if (body.empty()) return {1, "", kNotFound};
  return {0, fmt::format("\r\n{}\\{}\r\n{}\r\n", key.root, key.path, body), ""};
}

}  // namespace

ToolRun run(const std::vector<std::string>& args) {
  if (args.empty()) return error("Invalid syntax.");
  const std::string verb = text::ascii_lower(args[0]);
  if (verb != "query" && verb != "add" && verb != "delete") return error("Invalid syntax.");
  if (args.size() < 2) return syntax(verb);
  const auto key = parse_key(args[1]);
  if (!key) return error("Invalid key name.");
  const auto o = parse_options(args, 2);
  if (!o) return syntax(verb);
  if (verb == "query") {
    if (o->type || o->data || o->force) return syntax(verb);
    return query(*key, *o);
  }
  if (!o->name) return syntax(verb);  // only single values are added or deleted here
  if (verb == "delete") {
    if (o->type || o->data) return syntax(verb);
    if (!registry::read(key->hive, key->path, *o->name)) return {1, "", kNotFound};
    if (!registry::remove(key->hive, key->path, *o->name)) return error("Access is denied.");
    return {0, kDone, ""};
  }
  const std::string type = o->type ? *o->type : "REG_SZ";
  registry::Value value;
  if (type == "REG_SZ") {
    value = o->data.value_or("");
  } else if (type == "REG_DWORD") {
    const auto n = parse_dword(o->data.value_or("0"));
    if (!n) return error("Invalid value specified.");
    value = *n;
  } else {
    return error("Invalid value type specified.");
  }
  if (!registry::write(key->hive, key->path, *o->name, value)) return error("Access is denied.");
  return {0, kDone, ""};
}

}  // namespace varo::platform::reg_tool
