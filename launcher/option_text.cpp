// Launch option lines as text: tokens, groups and their comparable form, and the whitelist that
// every launch argument must pass. Free of files and processes, so it is fuzzed on its own.
#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.hpp"
#include "launcher/option_text.hpp"

namespace varo::launcher {

namespace {

constexpr std::array<std::string_view, 31> kCvars = {"fps_max",
                                                     "lobby_max_fps",
                                                     "cl_fovscale",
                                                     "mat_wide_pillarbox",
                                                     "mat_no_stretching",
                                                     "building_cubemaps",
                                                     "cl_ragdoll_collide",
                                                     "cl_is_softened_locale",
                                                     "miles_language",
                                                     "clip_mouse_to_letterbox",
                                                     "mat_minimize_on_alt_tab",
                                                     "cl_forcepreload",
                                                     "cl_showfps",
                                                     "cl_showpos",
                                                     "crossplay_user_optin",
                                                     "mat_queue_mode",
                                                     "m_rawinput",
                                                     "cl_liveapi_enabled",
                                                     "cl_liveapi_allow_requests",
                                                     "cl_liveapi_pretty_print_log",
                                                     "cl_liveapi_use_protobuf",
                                                     "cl_liveapi_ws_keepalive",
                                                     "cl_liveapi_ws_retry_count",
                                                     "cl_liveapi_ws_retry_time",
                                                     "cl_liveapi_ws_timeout",
                                                     "cl_liveapi_ws_servers",
                                                     "cl_liveapi_ws_lax_ssl",
                                                     "cl_liveapi_ws_event_delay",
                                                     "cl_liveapi_requests_psk",
                                                     "cl_liveapi_requests_psk_tries",
                                                     "cl_liveapi_session_name"};

constexpr std::array<std::string_view, 13> kSwitches = {"-high",
                                                        "-noff",
                                                        "-novid",
                                                        "-nojoy",
                                                        "-refresh",
                                                        "-preload",
                                                        "-threads",
                                                        "-nomouse",
                                                        "-fullscreen",
                                                        "-forcenovsync",
                                                        "-limitvsconst",
                                                        "-render_on_input_thread",
                                                        "-no_render_on_input_thread"};

bool general_value(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool ws_server_value(std::string_view v) {
  constexpr std::string_view prefix = "ws://127.0.0.1:";
  if (!v.starts_with(prefix)) return false;
  std::string_view port = v.substr(prefix.size());
  if (port.empty() || port == "+" || port == "-") return false;
  if (port.front() == '+') port.remove_prefix(1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t n = 0;
  for (char c : port) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 65535) return false;
  }
  return n >= 1024;
}

bool is_exec(std::string_view t) { return t.size() == 5 && text::iequals_ascii(t, "+exec"); }

}  // namespace

std::vector<std::string> option_tokens(std::string_view line) {
  std::vector<std::string> out;
  for (auto piece : text::split_unicode_ws(line)) {
    if (piece == "\\") continue;
    while (!piece.empty() && piece.back() == '\\') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::vector<Group> option_groups(std::string_view line) {
  const auto t = option_tokens(line);
  std::vector<Group> out;
  for (std::size_t i = 0; i < t.size();) {
    const bool has_next = i + 1 < t.size();
    auto signed_tok = [](const std::string& s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); };
    if (has_next && (is_exec(t[i]) || (signed_tok(t[i]) && !signed_tok(t[i + 1])))) {
      out.push_back({t[i], t[i + 1]});
      i += 2;
    } else {
      out.push_back({t[i]});
      i += 1;
    }
  }
  return out;
}

std::vector<Group> option_groups_of_lines(const std::vector<std::string>& lines) {
  std::vector<Group> out;
  for (const auto& l : lines)
    for (auto& g : option_groups(l)) out.push_back(std::move(g));
  return out;
}

std::string group_text(const Group& g) {
  std::string out;
  for (const auto& t : g) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

std::vector<std::string> normalize_options(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& g : option_groups(line)) out.push_back(text::ascii_lower(group_text(g)));
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::string option_key(const Group& g) {
  if (g.empty()) return {};
  if (is_exec(g[0])) return "+exec " + (g.size() > 1 ? text::ascii_lower(g[1]) : std::string());
  return text::ascii_lower(g[0]);
}

bool groups_equal(const Group& a, const Group& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!text::iequals_ascii(a[i], b[i])) return false;
  return true;
}

bool is_managed_cfg_text(std::string_view t) {
  auto first = t.substr(0, t.find('\n'));
  while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return first == kManagedMarker;
}

Result<std::vector<std::string>> validate_arg_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& raw : lines) {
    const std::string line(text::trim_unicode(raw));
    if (line.empty()) continue;
    if (line.find('\0') != std::string::npos || line.find(';') != std::string::npos)
      return fail("启动参数不允许包含空字符或分号串联");
    const auto tokens = text::split_unicode_ws(line);
    const std::string_view first = tokens.front();
    const std::size_t n = tokens.size();
    const std::string bad_form = fmt::format("启动参数格式或名称无效：{}", line);
    const std::string bad_value = fmt::format("启动参数值无效：{}", line);
    if (first.starts_with('+')) {
      if (first.size() == 5 && text::iequals_ascii(first.substr(1), "exec"))
        return fail("启动参数不允许包含 +exec 命令执行");
      const std::string name = text::ascii_lower(first.substr(1));
      if (std::find(kCvars.begin(), kCvars.end(), name) == kCvars.end() || n > 2) return fail(bad_form);
      if (n == 2 && !(name == "cl_liveapi_ws_servers" ? ws_server_value(tokens[1]) : general_value(tokens[1])))
        return fail(bad_value);
    } else if (first.starts_with('-')) {
      const std::string sw = text::ascii_lower(first);
      if (std::find(kSwitches.begin(), kSwitches.end(), sw) == kSwitches.end() || n > 2) return fail(bad_form);
      if (sw == "-refresh" || sw == "-threads") {
        if (n != 2 || !general_value(tokens[1])) return fail(bad_value);
      } else if (n != 1) {
        return fail(bad_value);
      }
    } else {
      return fail(bad_form);
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> option_lines(std::string_view t) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(t.substr(pos));
      break;
    }
    auto line = t.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    pos = nl + 1;
  }
  return out;
}

std::string percent_encode(std::string_view t) {
  std::string out;
  for (unsigned char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else if (c == ' ') out += "%20";
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace varo::launcher
