#include "core/keyvalues.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace varo::videoconfig {

namespace {

using Members = std::map<std::string, VdfObject>;  // std::string compares bytes as unsigned

VdfObject to_object(Members&& members) {
  VdfObject out = VdfObject::object();
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  Result<VdfObject> document() {
    struct Frame {
      Members members;
      std::string key;  // the key this block is stored under in its parent
    };
    // An explicit stack instead of recursion: the depth of the input never reaches the C++ stack.
    std::vector<Frame> stack(1);
    for (;;) {
      skip();
      if (stack.size() == 1) {
        if (at_end()) return to_object(std::move(stack.front().members));
      } else {
        if (at_end()) return fail("VDF: 块未闭合");
        if (s_[i_] == '}') {
          ++i_;
          Frame done = std::move(stack.back());
          stack.pop_back();
          stack.back().members.insert_or_assign(std::move(done.key), to_object(std::move(done.members)));
          continue;
        }
      }
      if (s_[i_] != '"') return fail(unexpected());
      ++i_;
      std::string key = VARO_TRY(quoted());
      skip();
      if (at_end()) return fail("VDF: 意外结束");
      const char c = s_[i_];
      if (c == '{') {
        if (stack.size() > kMaxVdfDepth) return fail(fmt::format("VDF: 嵌套层级过深（第 {} 行）", line_of(i_)));
        ++i_;
        stack.push_back(Frame{{}, std::move(key)});
        continue;
      }
      std::string value;
      if (c == '"') {
        ++i_;
        value = VARO_TRY(quoted());
      } else {
        value = bare();
        if (value.empty()) return fail("VDF: 期望值");
      }
      stack.back().members.insert_or_assign(std::move(key), VdfObject(std::move(value)));
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  // Length of a white-space character at i_, 0 when there is none.
  std::size_t space_len() const {
    const auto step = text::decode_utf8(s_, i_);
    return step.valid && text::is_white_space(step.cp) ? step.len : 0;
  }

  void skip() {
    while (!at_end()) {
      if (std::size_t n = space_len()) {
        i_ += n;
      } else if (s_[i_] == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        const auto lf = s_.find('\n', i_ + 2);
        i_ = lf == std::string::npos ? s_.size() : lf + 1;
      } else if (s_[i_] == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        const auto close = s_.find("*/", i_ + 2);
        i_ = close == std::string::npos ? s_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  // After the opening quote: up to the closing one; a backslash takes the next character as it is.
  Result<std::string> quoted() {
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        out.push_back(s_[i_++]);  // the rest of a multi-byte character follows as ordinary bytes
        continue;
      }
      out.push_back(c);
    }
    return fail("VDF: 字符串未闭合");
  }

  std::string bare() {
    const std::size_t start = i_;
    while (!at_end() && s_[i_] != '{' && s_[i_] != '}' && space_len() == 0) i_ += text::decode_utf8(s_, i_).len;
    return s_.substr(start, i_ - start);
  }

  std::string unexpected() const {
    const auto step = text::decode_utf8(s_, i_);
    const char32_t cp = step.valid ? step.cp : 0xFFFD;
    std::string shown;
    if (cp == '\'') shown = "\\'";
    else if (cp == '\\') shown = "\\\\";
    else if (cp == '\t') shown = "\\t";
    else if (cp == '\n') shown = "\\n";
    else if (cp == '\r') shown = "\\r";
    else if (cp >= 0x20 && cp <= 0x7E) shown = std::string(1, static_cast<char>(cp));
    else shown = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    return fmt::format("VDF: 期望字符串，遇到字符 '{}' (U+{:04X})", shown, static_cast<std::uint32_t>(cp));
  }

  std::size_t line_of(std::size_t pos) const {
    return 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }

  std::string s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<VdfObject> parse_vdf(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\0') s.push_back(c);
  return Reader(std::move(s)).document();
}

std::string escape_vdf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\r' || c == '\n') out += ' ';
    else out.push_back(c);
  }
  return out;
}

namespace {

std::vector<std::pair<const std::string*, const VdfObject*>> sorted_members(const VdfObject& obj) {
  std::vector<std::pair<const std::string*, const VdfObject*>> items;
  items.reserve(obj.size());
  for (const auto& [k, v] : obj.items()) items.emplace_back(&k, &v);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return items;
}

}  // namespace

void write_vdf_entry(std::string& out, std::string_view key, const VdfObject& value, std::size_t depth) {
  const std::string indent(depth, ' ');
  if (value.is_object()) {
    out += indent + "\"" + escape_vdf(key) + "\"\n" + indent + "{\n";
    for (const auto& [k, v] : sorted_members(value)) write_vdf_entry(out, *k, *v, depth + 1);
    out += indent + "}\n";
    return;
  }
  out += indent + "\"" + escape_vdf(key) + "\"\t\t\"";
  if (value.is_string()) out += escape_vdf(value.get_ref<const std::string&>());
  out += "\"\n";
}

std::string write_vdf(const VdfObject& tree) {
  std::string out;
  if (!tree.is_object()) return out;
  for (const auto& [k, v] : sorted_members(tree)) write_vdf_entry(out, *k, *v, 0);
  return out;
}

}  // namespace varo::videoconfig
