#include "app/dispatcher.hpp"

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/json_util.hpp"
#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "core/text.hpp"

namespace varo::app {

using commands::Args;
using commands::ArgSpec;
using commands::CommandDef;
using commands::Kind;
using commands::Mode;

namespace {

// How a JSON value is named in a type or value message ("invalid type: string \"5\", expected u32").
std::string found(const json& v) { return jsonutil::describe_found(v); }

std::string expected(const ArgSpec& a, Kind k) {
  switch (k) {
    case Kind::Text: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::U8: return "u8";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::I64: return "i64";
    case Kind::ByteArray: return "a sequence of bytes";
    case Kind::Channel: return "a string";
    case Kind::Any: return "any value";
    case Kind::Object: return a.type_name.empty() ? "a map" : "struct " + a.type_name;
  }
  return "a value";
}

std::string type_error(const json& v, const ArgSpec& a, Kind k) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected(a, k));
}

Result<void> check_unsigned(const json& v, const ArgSpec& a, std::uint64_t max) {
  // A non-negative value may be held as signed when the JSON was built in code rather than parsed.
  bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (non_negative) {
    if (v.get<std::uint64_t>() <= max) return {};
    return fail(fmt::format("invalid value: {}, expected {}", found(v), expected(a, a.kind)));
  }
  if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected {}", found(v), expected(a, a.kind)));
  return fail(type_error(v, a, a.kind));
}

// Checks one (non-list) value against its kind.
Result<void> check_scalar(const json& v, const ArgSpec& a) {
  switch (a.kind) {
    case Kind::Text:
      if (v.is_string()) return {};
      return fail(type_error(v, a, a.kind));
    case Kind::Bool:
      if (v.is_boolean()) return {};
      return fail(type_error(v, a, a.kind));
    case Kind::U8: return check_unsigned(v, a, 0xFF);
    case Kind::U16: return check_unsigned(v, a, 0xFFFF);
    case Kind::U32: return check_unsigned(v, a, 0xFFFFFFFFull);
    case Kind::U64: return check_unsigned(v, a, std::numeric_limits<std::uint64_t>::max());
    case Kind::I64:
      if (v.is_number_integer() && !v.is_number_unsigned()) return {};
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return fail(fmt::format("invalid value: {}, expected i64", found(v)));
      }
      return fail(type_error(v, a, a.kind));
    case Kind::Object:
      // A record may also come as the sequence of its fields in order; its reader takes both.
      if (v.is_object() || v.is_array()) return {};
      return fail(type_error(v, a, a.kind));
    case Kind::Any: return {};
    case Kind::ByteArray:
    case Kind::Channel: break;
  }
  return {};
}

// Large byte arguments may come from the bridge as {"__bytes_b64__": "<base64>"} instead of an
// array of integers; both decode to the same bytes.
constexpr std::string_view kBytesMarker = "__bytes_b64__";

Result<std::vector<std::uint8_t>> decode_bytes(const json& v, const ArgSpec& a) {
  std::vector<std::uint8_t> out;
  if (v.is_object() && v.size() == 1 && v.contains(kBytesMarker) && v[kBytesMarker].is_string()) {
    auto bytes = text::base64_decode(v[kBytesMarker].get_ref<const std::string&>());
    if (!bytes) return fail("invalid value: base64 text, expected a sequence of bytes");
    out.assign(bytes->begin(), bytes->end());
    return out;
  }
  if (!v.is_array()) return fail(type_error(v, a, Kind::ByteArray));
  out.reserve(v.size());
  ArgSpec byte{a.key, Kind::U8};
  for (const auto& e : v) {
    if (auto r = check_unsigned(e, byte, 0xFF); !r) return fail(r.error());
    out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
  }
  return out;
}

Result<std::uint64_t> decode_channel(const json& v, const ArgSpec& a) {
  if (!v.is_string()) return fail(type_error(v, a, Kind::Channel));
  const auto& s = v.get_ref<const std::string&>();
  auto bad = [&] {
    return fail(
        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", s, commands::kChannelPrefix));
  };
  if (!s.starts_with(commands::kChannelPrefix)) return bad();
  std::string_view digits = std::string_view(s).substr(commands::kChannelPrefix.size());
  if (digits.empty() || digits.size() > 20) return bad();
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

}  // namespace

Result<DecodedArgs> decode_arguments(const CommandDef& def, const commands::Payload& payload, commands::AppHandle& app,
                                     const std::string& window_label) {
  DecodedArgs d;
  if (!def.state_type.empty()) {
    d.state = app.states().find(def.state_type);
    if (!d.state)
      return fail(fmt::format("state `{}` is not managed for parameter `{}` of command `{}`", def.state_type,
                              def.state_param, def.name));
  }
  const json* object = nullptr;
  bool raw = std::holds_alternative<std::vector<std::uint8_t>>(payload);
  if (!raw) {
    const json& p = std::get<json>(payload);
    // Before any argument is copied out of the payload.
    if (auto e = commands::nesting_error(def.name, p)) return fail(*e);
    if (p.is_object()) object = &p;
  }
  for (const ArgSpec& a : def.args) {
    auto wrap = [&](const std::string& msg) { return fail(commands::invalid_args(a.key, def.name, msg)); };
    if (raw)
      return wrap(
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", def.name, a.key));
    const json* v = nullptr;
    if (object) {
      auto it = object->find(a.key);
      if (it != object->end()) v = &*it;
    }
    if (!v) {
      if (a.optional) continue;
      return wrap(fmt::format("command {} missing required key {}", def.name, a.key));
    }
    if (v->is_null() && a.optional) continue;
    if (a.kind == Kind::ByteArray && !a.list) {
      auto b = decode_bytes(*v, a);
      if (!b) return wrap(b.error());
      d.args.set_bytes(a.key, std::move(*b));
      continue;
    }
    if (a.kind == Kind::Channel) {
      auto id = decode_channel(*v, a);
      if (!id) return wrap(id.error());
      commands::Channel ch;
      ch.id = *id;
      ch.send = [&app, window_label, cid = *id](const json& msg) { app.send_channel(window_label, cid, msg); };
      d.args.set_channel(a.key, std::move(ch));
      continue;
    }
    if (a.list) {
      if (!v->is_array()) return wrap(fmt::format("invalid type: {}, expected a sequence", found(*v)));
      for (const auto& e : *v)
        if (auto r = check_scalar(e, a); !r) return wrap(r.error());
    } else if (auto r = check_scalar(*v, a); !r) {
      return wrap(r.error());
    }
    d.args.set(a.key, *v);
  }
  return d;
}

namespace {

std::string not_built(std::string_view name) { return fmt::format("功能尚未实现：{}", name); }

// No exception leaves a handler: one that escapes is a fault of that command, reported like any
// fatal error of a task, and the UI still gets its one answer.
Result<json> contain(std::string_view name, std::exception_ptr e) {
  fatal::report_exception(e);
  return fail(fmt::format("命令 {} 执行失败：{}", name, runtime::detail::describe(e)));
}

void run_sync(const CommandDef* def, CommandCall& call, commands::AppHandle& app) {
  Result<json> answer;
  try {
    auto decoded = decode_arguments(*def, call.payload, app, call.window_label);
    if (!decoded) {
      answer = fail(decoded.error());
    } else if (!def->bound) {
      answer = fail(not_built(def->name));
    } else {
      commands::CallContext ctx{def->name, call.window_label, &app, decoded->state};
      answer = def->sync(ctx, decoded->args);
    }
  } catch (...) {
    answer = contain(def->name, std::current_exception());
  }
  call.respond(std::move(answer));
}

runtime::Task<void> run_async(const CommandDef* def, CommandCall call, commands::AppHandle* app) {
  Result<json> answer;
  try {
    auto decoded = decode_arguments(*def, call.payload, *app, call.window_label);
    if (!decoded) {
      answer = fail(decoded.error());
    } else if (!def->bound) {
      answer = fail(not_built(def->name));
    } else {
      commands::CallContext ctx{def->name, call.window_label, app, decoded->state};
      answer = co_await def->async(std::move(ctx), std::move(decoded->args));
    }
  } catch (...) {
    answer = contain(def->name, std::current_exception());
  }
  call.respond(std::move(answer));
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(const commands::CommandRegistry& registry, commands::AppHandle& app)
    : registry_(registry), app_(app) {}

bool Dispatcher::invoke_handler(CommandCall& call) {
  if (call.name.size() < 4 || call.name.size() > 32) return false;
  const CommandDef* def = registry_.find(call.name);
  if (!def) return false;
  if (def->mode == Mode::Async) {
    runtime::spawn(run_async(def, std::move(call), &app_));
    return true;
  }
  if (def->blocking && def->bound && runtime::running()) {
    runtime::asio::post(runtime::blocking_pool(),
                        [def, call = std::move(call), app = &app_]() mutable { run_sync(def, call, *app); });
    return true;
  }
  run_sync(def, call, app_);
  return true;
}

}  // namespace varo::app
