// The announcement markup reader: one left-to-right walk with a small state. Text it cannot place
// is dropped rather than reported, so a malformed post still yields what it can.
#include <array>

#include "core/text.hpp"
#include "news/patch_feed.hpp"
#include "news/unicode_text.hpp"

namespace varo::news::patch_feed {

namespace {

constexpr char32_t kOpenMark = 0x01, kCloseMark = 0x02;
constexpr std::size_t kTagWindow = 200;

bool is_ws(char32_t c) { return text::is_white_space(c); }

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class Mode { Text, Image, Video };
enum class Context { Paragraph, List };

class Walker {
 public:
  std::vector<ContentBlock> run(std::u32string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      char32_t c = s[i];
      if (c != U'[') {
        if (mode_ == Mode::Text) buffer_.push_back(c);
        ++i;
        continue;
      }
      std::size_t close = std::u32string_view::npos;
      for (std::size_t j = i + 1; j < s.size() && j <= i + kTagWindow; ++j)
        if (s[j] == U']') {
          close = j;
          break;
        }
      if (close == std::u32string_view::npos) {
        if (mode_ == Mode::Text) buffer_.push_back(U'[');
        ++i;
        continue;
      }
      tag(s.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    flush(Context::Paragraph);
    std::vector<ContentBlock> out;
    for (auto& b : blocks_)
      if (unicode::has_letter_or_digit(b.text)) out.push_back(std::move(b));
    return out;
  }

 private:
  std::u32string take_buffer() {
    std::u32string t(trim(buffer_));
    for (auto& c : t) {
      if (c == kOpenMark) c = U'[';
      if (c == kCloseMark) c = U']';
    }
    buffer_.clear();
    return t;
  }

  std::string heading_path() const {
    std::string p;
    for (const auto& h : headings_) {
      if (h.empty()) continue;
      if (!p.empty()) p += " / ";
      p += unicode::encode(h);
    }
    return p;
  }

  void add(std::u32string_view t, BlockKind kind) { blocks_.push_back({heading_path(), unicode::encode(t), kind}); }

  static bool dash_marker(std::u32string_view t) { return t.size() >= 2 && t[0] == U'-' && ascii_letter(t[1]); }

  void flush(Context ctx) {
    std::u32string t = take_buffer();
    if (t.empty()) return;
    std::u32string_view v = t;
    bool bullet = v.starts_with(U'\u2022') || v.starts_with(U"- ") || dash_marker(v);
    BlockKind kind = ctx == Context::List || bullet ? BlockKind::ListItem : BlockKind::Paragraph;
    if (v.starts_with(U'\u2022')) v.remove_prefix(1);
    else if (v.starts_with(U"- ")) v.remove_prefix(2);
    else if (dash_marker(v)) v.remove_prefix(1);
    v = trim(v);
    if (!v.empty()) add(v, kind);
  }

  static std::optional<std::u32string> link_target(std::u32string_view tag) {
    auto eq = tag.find(U'=');
    if (eq == std::u32string_view::npos) return std::nullopt;
    auto t = trim(tag.substr(eq + 1));
    while (!t.empty() && t.front() == U'"') t.remove_prefix(1);
    while (!t.empty() && t.back() == U'"') t.remove_suffix(1);
    while (!t.empty() && t.front() == U'\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == U'\'') t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    return std::u32string(t);
  }

  static std::size_t slot_of(char32_t digit) {
    int n = static_cast<int>(digit - U'0');
    return n <= 1 ? 0 : n == 2 ? 1 : 2;
  }

  void tag(std::u32string_view tag_text) {
    auto end = tag_text.find_first_of(U" ;=");
    std::u32string name(trim(tag_text.substr(0, end)));
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (name == U"img") return void(mode_ = Mode::Image);
    if (name == U"/img") {
      if (mode_ != Mode::Video) mode_ = Mode::Text;
      return;
    }
    if (name == U"previewyoutube") return void(mode_ = Mode::Video);
    if (name == U"/previewyoutube") {
      if (mode_ == Mode::Video) mode_ = Mode::Text;
      return;
    }
    if (name == U"p" || name == U"/p") return flush(list_ ? Context::List : Context::Paragraph);
    if (mode_ != Mode::Text) return;
    if (name == U"*" || name == U"/*") return flush(Context::List);
    if (name == U"list") return void(list_ = true);
    if (name == U"/list") return void(list_ = false);
    if (name.size() == 2 && name[0] == U'h' && name[1] >= U'0' && name[1] <= U'9') {
      flush(Context::Paragraph);
      headings_[slot_of(name[1])].clear();
      return;
    }
    if (name.size() == 3 && name[0] == U'/' && name[1] == U'h' && name[2] >= U'0' && name[2] <= U'9') {
      auto t = take_buffer();
      auto s = slot_of(name[2]);
      for (auto k = s + 1; k < headings_.size(); ++k) headings_[k].clear();
      headings_[s] = t;
      if (!t.empty()) add(t, BlockKind::Heading);
      return;
    }
    if (name == U"tr") {
      flush(Context::Paragraph);
      cells_.clear();
      row_ = true;
      return;
    }
    if (name == U"td" || name == U"th") return flush(Context::Paragraph);
    if (name == U"/td" || name == U"/th") {
      auto c = take_buffer();
      if (row_) cells_.push_back(std::move(c));
      else if (!c.empty()) add(c, BlockKind::TableRow);
      return;
    }
    if (name == U"/tr") {
      flush(Context::Paragraph);
      if (!cells_.empty()) {
        std::u32string joined;
        for (std::size_t k = 0; k < cells_.size(); ++k) {
          if (k) joined += U" | ";
          joined += cells_[k];
        }
        add(joined, BlockKind::TableRow);
      }
      row_ = false;
      return;
    }
    if (name == U"url") return void(link_ = link_target(tag_text));
    if (name == U"/url" && link_) {
      auto t = take_buffer();
      if (t.empty()) buffer_ = *link_;
      else if (t == *link_) buffer_ = t;
      else buffer_ = t + U" (" + *link_ + U")";
      link_.reset();
    }
  }

  Mode mode_ = Mode::Text;
  std::u32string buffer_;
  std::array<std::u32string, 3> headings_;
  bool list_ = false;
  bool row_ = false;
  std::vector<std::u32string> cells_;
  std::optional<std::u32string> link_;
  std::vector<ContentBlock> blocks_;
};

}  // namespace

std::vector<ContentBlock> markup_to_blocks(std::string_view contents) {
  std::u32string s;
  auto raw = unicode::decode(contents);
  s.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char32_t c = raw[i];
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0xFEFF) continue;
    if (c == 0xA0) c = U' ';
    s.push_back(c);
  }
  // "\[" first, then "\]", as two passes: "\\]" after a "\[" replacement still reads as written.
  std::u32string a;
  a.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'\\' && i + 1 < s.size() && s[i + 1] == U'[') {
      a.push_back(kOpenMark);
      ++i;
    } else {
      a.push_back(s[i]);
    }
  }
  std::u32string b;
  b.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == U'\\' && i + 1 < a.size() && a[i + 1] == U']') {
      b.push_back(kCloseMark);
      ++i;
    } else {
      b.push_back(a[i]);
    }
  }
  return Walker().run(b);
}

}  // namespace varo::news::patch_feed
