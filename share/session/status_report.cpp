#include "share/session/status_report.hpp"

#include "core/text.hpp"

namespace varo::share {

namespace {

using json = nlohmann::ordered_json;

bool non_negative_int(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
std::uint64_t as_u64(const json& v) { return v.get<std::uint64_t>(); }

std::optional<std::uint16_t> u16_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !non_negative_int(*it) || as_u64(*it) == 0) return std::nullopt;
  return static_cast<std::uint16_t>(as_u64(*it));
}

}  // namespace

std::optional<bool> apply_status_report(const json& report, Guarded<std::optional<VideoCaptureInfo>>& info) {
  if (!report.is_object()) return std::nullopt;
  auto state = report.find("state");
  const std::string s = state != report.end() && state->is_string() ? state->get<std::string>() : "";
  if (s == "starting" || s == "active") {
    const bool active = s == "active";
    const std::optional<VideoCaptureInfo> current = info.get().value_or(std::nullopt);
    const VideoCaptureInfo old = current.value_or(VideoCaptureInfo{});
    VideoCaptureInfo n;
    if (active) {
      if (auto outs = report.find("outputs"); outs != report.end() && outs->is_array()) {
        for (const auto& o : *outs) {
          if (!o.is_object()) continue;
          auto w = o.find("width"), h = o.find("height"), f = o.find("fps"), b = o.find("bitrate");
          if (w == o.end() || h == o.end() || f == o.end() || b == o.end()) continue;
          if (!non_negative_int(*w) || !non_negative_int(*h) || !non_negative_int(*f) || !non_negative_int(*b))
            continue;
          n.outputs.push_back(publishing::VideoLayerProfile{
              static_cast<std::uint16_t>(as_u64(*w)), static_cast<std::uint16_t>(as_u64(*h)),
              static_cast<std::uint16_t>(as_u64(*f)), static_cast<std::uint32_t>(as_u64(*b))});
        }
      }
    } else {
      n.outputs = old.outputs;
    }
    auto text_or = [&](const char* key, const std::string& fallback) {
      auto it = report.find(key);
      return it != report.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    auto bool_or = [&](const char* key, bool fallback) {
      auto it = report.find(key);
      return it != report.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    n.encoder_name = text_or("encoderName", old.encoder_name);
    n.codec = text_or("codec", old.codec);
    n.hardware_only = bool_or("hardwareOnly", old.hardware_only);
    n.width = active ? u16_field(report, "width").value_or(old.width) : old.width;
    n.height = active ? u16_field(report, "height").value_or(old.height) : old.height;
    n.fps = active ? u16_field(report, "fps").value_or(old.fps) : old.fps;
    n.audio = bool_or("audio", old.audio);
    info.set(std::move(n));
  }
  if (auto codec = report.find("codec"); codec != report.end() && codec->is_string()) {
    std::string c = varo::text::ascii_lower(codec->get<std::string>());
    return c.find("h264") != std::string::npos || c.find("avc") != std::string::npos;
  }
  return std::nullopt;
}

}  // namespace varo::share
