#include "core/json_strict.hpp"

#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/json_util.hpp"

namespace varo::jsonutil {

using json = nlohmann::ordered_json;

namespace {

// Hands the parser one byte at a time and keeps count, which gives each SAX event its place.
struct CountingIt {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char* base = nullptr;
  std::size_t* consumed = nullptr;
  reference operator*() const { return *p; }
  CountingIt& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIt operator++(int) {
    CountingIt old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIt& o) const { return p == o.p; }
};

class StrictSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StrictSax(json& root, std::map<std::string, std::size_t, std::less<>>& ends, const std::size_t& consumed,
            std::string_view text)
      : dom_(root, false), ends_(ends), consumed_(consumed), text_(text) {}

  bool null() { return scalar(dom_.null()); }
  bool boolean(bool v) { return scalar(dom_.boolean(v)); }
  bool number_integer(number_integer_t v) { return number(dom_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(dom_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) { return number(dom_.number_float(v, s)); }
  bool string(string_t& v) { return scalar(dom_.string(v)); }
  bool binary(binary_t& v) { return scalar(dom_.binary(v)); }

  bool start_object(std::size_t n) {
    open(false);
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    auto& f = frames_.back();
    if (!f.keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}` at {}", k, position_text(text_, consumed_));
      return false;
    }
    f.key = k;
    return dom_.key(k);
  }
  bool end_object() { return close(dom_.end_object()); }
  bool start_array(std::size_t n) {
    open(true);
    return dom_.start_array(n);
  }
  bool end_array() { return close(dom_.end_array()); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - …"; its own position is replaced by ours.
    std::string what = ex.what();
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    error_ = fmt::format("{} at {}", what, position_text(text_, position > 0 ? position - 1 : 0));
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    std::string pointer;
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::set<std::string> keys;
  };

  std::string child_pointer() {
    if (frames_.empty()) return "";
    auto& f = frames_.back();
    if (f.array) return f.pointer + "/" + std::to_string(f.index++);
    return f.pointer + "/" + pointer_token(f.key);
  }
  bool scalar(bool ok, std::size_t end) {
    ends_[child_pointer()] = end;
    return ok;
  }
  bool scalar(bool ok) { return scalar(ok, consumed_); }
  // A number ends where the first byte that cannot belong to it was read.
  bool number(bool ok) {
    std::size_t end = consumed_;
    if (end > 0 && end <= text_.size() &&
        std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos)
      --end;
    return scalar(ok, end);
  }
  void open(bool array) { frames_.push_back(Frame{child_pointer(), array, 0, {}, {}}); }
  bool close(bool ok) {
    ends_[frames_.back().pointer] = consumed_;
    frames_.pop_back();
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::map<std::string, std::size_t, std::less<>>& ends_;
  const std::size_t& consumed_;
  std::string_view text_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::string StrictDoc::at(std::string_view pointer) const {
  if (text.empty() && ends.empty()) return "";
  std::string p(pointer);
  while (true) {
    if (auto it = ends.find(p); it != ends.end()) return " at " + position_text(text, it->second);
    if (p.empty()) return "";
    p = p.substr(0, p.rfind('/'));
  }
}

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

Result<StrictDoc> parse_strict(std::string_view text) {
  StrictDoc doc;
  doc.text = std::string(text);
  // The library would step over a byte-order mark; a settings file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  std::size_t consumed = 0;
  StrictSax sax(doc.value, doc.ends, consumed, doc.text);
  CountingIt first{doc.text.data(), doc.text.data(), &consumed};
  CountingIt last{doc.text.data() + doc.text.size(), doc.text.data(), &consumed};
  if (!json::sax_parse(first, last, &sax, json::input_format_t::json, true))
    return fail(sax.error().empty() ? std::string("invalid document") : sax.error());
  return doc;
}

Result<std::uint32_t> read_u32(const json& v, std::string_view where) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return fail(fmt::format("invalid value: {}, expected u32{}", describe_found(v), where));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
    return fail(fmt::format("invalid value: {}, expected u32{}", describe_found(v), where));
  }
  return fail(fmt::format("invalid type: {}, expected u32{}", describe_found(v), where));
}

Result<std::int64_t> read_i64(const json& v, std::string_view where) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return fail(fmt::format("invalid value: {}, expected i64{}", describe_found(v), where));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(fmt::format("invalid type: {}, expected i64{}", describe_found(v), where));
}

Result<bool> read_bool(const json& v, std::string_view where) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(fmt::format("invalid type: {}, expected a boolean{}", describe_found(v), where));
}

Result<std::string> read_string(const json& v, std::string_view where) {
  if (v.is_string()) return v.get<std::string>();
  return fail(fmt::format("invalid type: {}, expected a string{}", describe_found(v), where));
}

Result<std::optional<std::string>> read_opt_string(const json& v, std::string_view where) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(VARO_TRY(read_string(v, where)));
}

}  // namespace varo::jsonutil
