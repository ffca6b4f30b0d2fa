#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "gamefiles/profile_file.hpp"

// The text side of profile.cfg: lines, entries and patches (no files, no system calls).
namespace varo::profile_cfg {

namespace {

// Length of a white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto step = text::decode_utf8(s, i);
  return step.valid && text::is_white_space(step.cp) ? step.len : 0;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i += text::decode_utf8(s, i).len)
    if (space_at(s, i)) return true;
  return false;
}

struct Line {
  std::string_view body;    // without its ending
  std::string_view ending;  // "\r\n", "\n" or ""
};

// Lines cut at LF; a CR right before the LF belongs to the ending. A final LF starts no line.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    std::size_t body_end = lf;
    if (body_end > start && text[body_end - 1] == '\r') --body_end;
    lines.push_back({text.substr(start, body_end - start), text.substr(body_end, lf + 1 - body_end)});
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::optional<Entry> parse_line(std::string_view line) {
  line = text::trim_unicode(line);
  std::size_t i = 0;
  while (i < line.size() && !space_at(line, i)) i += text::decode_utf8(line, i).len;
  if (i >= line.size()) return std::nullopt;
  const std::string_view key = line.substr(0, i);
  const std::string_view rest = text::trim_unicode(line.substr(i));
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  return Entry{std::string(key), std::string(rest.substr(1, rest.size() - 2))};
}

ProfileCfgDocument parse_entries(std::string_view text) {
  ProfileCfgDocument doc;
  for (const Line& line : split_lines(text)) {
    if (auto e = parse_line(line.body)) {
      doc.entries.push_back(std::move(*e));
    } else if (auto trimmed = text::trim_unicode(line.body); !trimmed.empty()) {
      doc.unparsed.emplace_back(trimmed);
    }
  }
  return doc;
}

KeyMap entries_to_map(const std::vector<Entry>& entries) {
  KeyMap map;
  for (const Entry& e : entries) map.insert_or_assign(e.key, e.value);
  return map;
}

Patched apply_patches(std::string_view text, const PatchSet& patches) {
  Patched out;
  if (patches.empty()) {
    out.text = std::string(text);
    return out;
  }
  const std::string_view newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  PatchSet pending = patches;
  out.text.reserve(text.size() + 32 * patches.size());
  const std::vector<Line> lines = split_lines(text);
  for (const Line& line : lines) {
    auto e = parse_line(line.body);
    auto it = e ? patches.find(e->key) : patches.end();
    if (it != patches.end()) {
      out.text += fmt::format("{} \"{}\"", it->first, it->second);
      out.text += line.ending;
      pending.erase(it->first);
    } else {
      out.text += line.body;
      out.text += line.ending;
    }
  }
  if (!text.empty() && !pending.empty() && !lines.empty() && lines.back().ending.empty()) out.text += newline;
  for (const auto& [k, v] : pending) {
    out.text += fmt::format("{} \"{}\"", k, v);
    out.text += newline;
    out.applied.push_back({k, v});
  }
  for (Entry& e : parse_entries(out.text).entries) {
    if (!patches.contains(e.key)) continue;
    if (std::any_of(out.applied.begin(), out.applied.end(), [&](const Entry& a) { return a.key == e.key; })) continue;
    out.applied.push_back(std::move(e));
  }
  std::stable_sort(out.applied.begin(), out.applied.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return out;
}

Status validate_patch(std::string_view key, std::string_view value) {
  if (text::trim_unicode(key).empty()) return fail("存在空键名的修改项");
  if (has_white_space(key) || key.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos)
    return fail(fmt::format("键 {} 含空白、引号或换行，拒绝写入", key));
  if (value.find_first_of("\"\r\n") != std::string_view::npos)
    return fail(fmt::format("键 {} 的值含引号或换行，拒绝写入", key));
  return {};
}

}  // namespace varo::profile_cfg
