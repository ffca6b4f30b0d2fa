#include "share/session/request.hpp"

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/json_util.hpp"

namespace varo::share {

using json = nlohmann::json;

namespace {

enum class Form { Text, OptText, Bool, U16, U32, OptU16 };

struct Field {
  const char* name;
  Form form;
  bool required;
  // Stores an already checked value.
  std::function<void(ShareStartRequest&, const json&)> store;
};

template <class T>
T as(const json& v) {
  return static_cast<T>(v.get<std::uint64_t>());
}

// The 24 fields in their fixed order: the array form and the missing-field order follow it.
const std::array<Field, 24>& fields() {
  static const std::array<Field, 24> table{{
      {"kind", Form::Text, true, [](auto& r, const json& v) { r.kind = v.get<std::string>(); }},
      {"sourceId", Form::Text, true, [](auto& r, const json& v) { r.sourceId = v.get<std::string>(); }},
      {"pid", Form::U32, false, [](auto& r, const json& v) { r.pid = as<std::uint32_t>(v); }},
      {"creationTime", Form::Text, false, [](auto& r, const json& v) { r.creationTime = v.get<std::string>(); }},
      {"resolution", Form::Text, true, [](auto& r, const json& v) { r.resolution = v.get<std::string>(); }},
      {"fps", Form::U16, true, [](auto& r, const json& v) { r.fps = as<std::uint16_t>(v); }},
      {"bitrate", Form::U32, true, [](auto& r, const json& v) { r.bitrate = as<std::uint32_t>(v); }},
      {"preference", Form::Text, true, [](auto& r, const json& v) { r.preference = v.get<std::string>(); }},
      {"codec", Form::Text, true, [](auto& r, const json& v) { r.codec = v.get<std::string>(); }},
      {"adapterIndex", Form::U32, false, [](auto& r, const json& v) { r.adapterIndex = as<std::uint32_t>(v); }},
      {"mftIndex", Form::U32, false, [](auto& r, const json& v) { r.mftIndex = as<std::uint32_t>(v); }},
      {"audio", Form::Bool, false, [](auto& r, const json& v) { r.audio = v.get<bool>(); }},
      {"pauseWhenIdle", Form::Bool, false, [](auto& r, const json& v) { r.pauseWhenIdle = v.get<bool>(); }},
      {"publicLink", Form::Bool, false, [](auto& r, const json& v) { r.publicLink = v.get<bool>(); }},
      {"videoSource", Form::Text, false, [](auto& r, const json& v) { r.videoSource = v.get<std::string>(); }},
      {"encoder", Form::Text, false, [](auto& r, const json& v) { r.encoder = v.get<std::string>(); }},
      {"sourceTitle", Form::Text, false, [](auto& r, const json& v) { r.sourceTitle = v.get<std::string>(); }},
      {"displayIndex", Form::U32, false, [](auto& r, const json& v) { r.displayIndex = as<std::uint32_t>(v); }},
      {"room", Form::OptText, false,
       [](auto& r, const json& v) { r.room = v.is_null() ? std::nullopt : std::optional(v.get<std::string>()); }},
      {"token", Form::OptText, false,
       [](auto& r, const json& v) { r.token = v.is_null() ? std::nullopt : std::optional(v.get<std::string>()); }},
      {"port", Form::OptU16, false,
       [](auto& r, const json& v) { r.port = v.is_null() ? std::nullopt : std::optional(as<std::uint16_t>(v)); }},
      {"bindAddress", Form::Text, false, [](auto& r, const json& v) { r.bindAddress = v.get<std::string>(); }},
      {"microphone", Form::Bool, false, [](auto& r, const json& v) { r.microphone = v.get<bool>(); }},
      {"microphoneDevice", Form::OptText, false,
       [](auto& r, const json& v) {
         r.microphoneDevice = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
       }},
  }};
  return table;
}

const char* expected_name(Form f) {
  switch (f) {
    case Form::Text: return "a string";
    case Form::OptText: return "a string";
    case Form::Bool: return "a boolean";
    case Form::U16: return "u16";
    case Form::OptU16: return "u16";
    case Form::U32: return "u32";
  }
  return "a value";
}

Status check_unsigned(const json& v, Form f, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= max) return {};
    return fail(fmt::format("invalid value: {}, expected {}", jsonutil::describe_found(v), expected_name(f)));
  }
  if (v.is_number_integer()) {
    // Held as signed: negative, or a non-negative value built in code rather than parsed.
    if (v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) return {};
    return fail(fmt::format("invalid value: {}, expected {}", jsonutil::describe_found(v), expected_name(f)));
  }
  return fail(fmt::format("invalid type: {}, expected {}", jsonutil::describe_found(v), expected_name(f)));
}

// Checks that a value has the field's JSON form; a fraction or an exponent is never an integer.
Status check_form(const Field& f, const json& v) {
  auto type_error = [&] {
    return fail(fmt::format("invalid type: {}, expected {}", jsonutil::describe_found(v), expected_name(f.form)));
  };
  switch (f.form) {
    case Form::Text: return v.is_string() ? Status{} : type_error();
    case Form::OptText: return v.is_string() || v.is_null() ? Status{} : type_error();
    case Form::Bool: return v.is_boolean() ? Status{} : type_error();
    case Form::U16: return check_unsigned(v, f.form, std::numeric_limits<std::uint16_t>::max());
    case Form::U32: return check_unsigned(v, f.form, std::numeric_limits<std::uint32_t>::max());
    case Form::OptU16:
      if (v.is_null()) return {};
      return check_unsigned(v, f.form, std::numeric_limits<std::uint16_t>::max());
  }
  return {};
}

Result<ShareStartRequest> from_object(const json& obj) {
  ShareStartRequest r;
  std::array<bool, 24> seen{};
  // nlohmann keeps object members ordered by name, which is the reading order required here.
  for (const auto& [key, value] : obj.items()) {
    for (std::size_t i = 0; i < fields().size(); ++i) {
      const Field& f = fields()[i];
      if (key != f.name) continue;
      VARO_TRY(check_form(f, value));
      f.store(r, value);
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields().size(); ++i)
    if (fields()[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields()[i].name));
  return r;
}

Result<ShareStartRequest> from_array(const json& arr) {
  constexpr const char* kExpected = "struct ShareStartRequest with 24 elements";
  if (arr.size() > fields().size())
    return fail(fmt::format("invalid length {}, expected fewer elements in array", arr.size()));
  ShareStartRequest r;
  for (std::size_t i = 0; i < fields().size(); ++i) {
    const Field& f = fields()[i];
    if (i < arr.size()) {
      VARO_TRY(check_form(f, arr[i]));
      f.store(r, arr[i]);
    } else if (f.required) {
      return fail(fmt::format("invalid length {}, expected {}", i, kExpected));
    }
  }
  return r;
}

}  // namespace

Result<ShareStartRequest> ShareStartRequest::deserialize(const json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail(fmt::format("invalid type: {}, expected struct ShareStartRequest", jsonutil::describe_found(value)));
}

}  // namespace varo::share
