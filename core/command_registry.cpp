#include "core/command_registry.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/shutdown.hpp"

namespace varo::commands {

namespace {
const json& null_json() {
  static const json n;
  return n;
}
}  // namespace

bool Args::has(std::string_view key) const {
  return values_.contains(key) || bytes_.contains(key) || channels_.contains(key);
}

const json& Args::value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? null_json() : it->second;
}

std::string Args::text(std::string_view key) const { return value(key).get<std::string>(); }
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
bool Args::boolean(std::string_view key) const { return value(key).get<bool>(); }
std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}
std::uint64_t Args::u64(std::string_view key) const { return value(key).get<std::uint64_t>(); }
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  const json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint64_t>();
}
std::int64_t Args::i64(std::string_view key) const { return value(key).get<std::int64_t>(); }
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
  const json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}
std::vector<std::string> Args::texts(std::string_view key) const {
  const json& v = value(key);
  if (v.is_null()) return {};
  return v.get<std::vector<std::string>>();
}
const std::vector<std::uint8_t>& Args::bytes(std::string_view key) const {
  static const std::vector<std::uint8_t> empty;
  auto it = bytes_.find(key);
  return it == bytes_.end() ? empty : it->second;
}
const Channel& Args::channel(std::string_view key) const {
  static const Channel none;
  auto it = channels_.find(key);
  return it == channels_.end() ? none : it->second;
}
void Args::set(std::string key, json value) { values_[std::move(key)] = std::move(value); }
void Args::set_bytes(std::string key, std::vector<std::uint8_t> b) { bytes_[std::move(key)] = std::move(b); }
void Args::set_channel(std::string key, Channel ch) { channels_[std::move(key)] = std::move(ch); }

void StateRegistry::manage(std::string type_name, std::shared_ptr<void> state) {
  std::lock_guard lk(mu_);
  states_[std::move(type_name)] = std::move(state);
}

std::shared_ptr<void> StateRegistry::find(std::string_view type_name) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(type_name);
  return it == states_.end() ? nullptr : it->second;
}

void StateRegistry::on_close(std::function<void()> stop) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void StateRegistry::close() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    stops.swap(stops_);
  }
  // Outside the lock: a thread being stopped may still look a state up on its way out.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

void CommandRegistry::declare(CommandDef def) {
  if (index_.contains(def.name)) panic(fmt::format("命令重复声明：{}", def.name));
  index_[def.name] = defs_.size();
  defs_.push_back(std::move(def));
}

CommandDef& CommandRegistry::bindable(std::string_view name, Mode mode) {
  auto it = index_.find(name);
  if (it == index_.end()) panic(fmt::format("绑定了未声明的命令：{}", name));
  auto& d = defs_[it->second];
  if (d.mode != mode) panic(fmt::format("命令 {} 的处理函数与其同步/异步方式不符", name));
  d.bound = true;
  return d;
}

void CommandRegistry::bind_sync(std::string_view name, SyncHandler handler) {
  bindable(name, Mode::Sync).sync = std::move(handler);
}

void CommandRegistry::bind_blocking(std::string_view name, SyncHandler handler) {
  auto& d = bindable(name, Mode::Sync);
  d.sync = std::move(handler);
  d.blocking = true;
}

void CommandRegistry::bind_async(std::string_view name, AsyncHandler handler) {
  bindable(name, Mode::Async).async = std::move(handler);
}

const CommandDef* CommandRegistry::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &defs_[it->second];
}

namespace {

ArgSpec parse_arg(std::string_view text) {
  ArgSpec a;
  auto colon = text.find(':');
  a.key = std::string(text.substr(0, colon));
  std::string_view kind = text.substr(colon + 1);
  if (kind.ends_with('?')) {
    a.optional = true;
    kind.remove_suffix(1);
  }
  if (kind.starts_with('[')) {
    a.list = true;
    kind = kind.substr(1, kind.size() - 2);
  }
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"text", Kind::Text},       {"bool", Kind::Bool},     {"u8", Kind::U8},   {"u16", Kind::U16},
      {"u32", Kind::U32},         {"u64", Kind::U64},       {"int", Kind::I64}, {"bytes", Kind::ByteArray},
      {"channel", Kind::Channel}, {"object", Kind::Object}, {"any", Kind::Any},
  };
  for (auto& [n, k] : kinds)
    if (kind == n) {
      a.kind = k;
      return a;
    }
  a.kind = Kind::Object;
  a.type_name = std::string(kind);
  return a;
}

}  // namespace

std::vector<ArgSpec> parse_arg_list(std::string_view rest) {
  std::vector<ArgSpec> out;
  while (!rest.empty()) {
    auto semi = rest.find("; ");
    out.push_back(parse_arg(rest.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 2);
  }
  return out;
}

std::string arg_notation(const ArgSpec& a) {
  std::string k;
  switch (a.kind) {
    case Kind::Text: k = "text"; break;
    case Kind::Bool: k = "bool"; break;
    case Kind::U8: k = "u8"; break;
    case Kind::U16: k = "u16"; break;
    case Kind::U32: k = "u32"; break;
    case Kind::U64: k = "u64"; break;
    case Kind::I64: k = "int"; break;
    case Kind::ByteArray: k = "bytes"; break;
    case Kind::Channel: k = "channel"; break;
    case Kind::Any: k = "any"; break;
    case Kind::Object: k = a.type_name.empty() ? "object" : a.type_name; break;
  }
  if (a.list) k = "[" + k + "]";
  if (a.optional) k += "?";
  return a.key + ":" + k;
}

void declare_rows(CommandRegistry& registry, std::span<const CommandRow> rows) {
  for (const CommandRow& r : rows) {
    CommandDef d;
    d.name = r.name;
    d.mode = r.mode;
    d.args = parse_arg_list(r.args);
    d.state_type = r.state;
    d.state_param = r.state_param;
    registry.declare(std::move(d));
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return text::with_detail(
      fmt::format(
          "程序未能读取界面发来的参数「{}」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志",
          key),
      fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

bool nested_deeper_than(const json& value, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

std::optional<std::string> nesting_error(std::string_view command, const json& args) {
  constexpr std::string_view kTooDeep = "recursion limit exceeded";
  if (!nested_deeper_than(args, kMaxNesting + 1)) return std::nullopt;
  if (args.is_object())
    for (const auto& [key, value] : args.items())
      if (nested_deeper_than(value)) return invalid_args(key, command, kTooDeep);
  return invalid_args("args", command, kTooDeep);
}

}  // namespace varo::commands
