/*
 * Turns a JSON text into a tree of Value nodes and converts single nodes to strings, booleans or
 * 32-bit numbers, naming line and column in its errors. A Parser reads one value and accepts
 * nothing but white space after it; arrays and objects recurse through the same value reader, one
 * level deeper each time. Its methods share one cursor, whose index and position move together.
 * Numbers stay as literal text, so their range is checked only on conversion. Each node keeps the
 * position where it ended, which lets a conversion fail with a place long after parsing.
 */
#include "media/capture/capture_json.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace varo::media::capture::json_read {

namespace {

// Nesting beyond this is refused instead of recursing into it: helper output is outside input.
constexpr int kMaxDepth = 128;

// Good for one document() call, since the cursor is not reset. The parser only views the text,
// which must stay alive during the call.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> document() {
    skip_ws();
    if (i_ >= s_.size()) return fail(at("EOF while parsing a value", pos_));
    Value v;
    if (auto st = value(v, 0); !st) return fail(st.error());
    skip_ws();
    if (i_ < s_.size()) {
      // Consumes the offending byte first, so that the error points at it: "1 x" fails at column
      // 3. The other syntax checks follow the same order.
      advance();
      return fail(at("trailing characters", pos_));
    }
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_{1, 0};  // position of the last consumed byte

  // The only place that moves the cursor; changing i_ elsewhere would put every later position
  // wrong. Columns count bytes, so a three-byte character adds 3. The caller must have checked
  // that a byte is left.
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }
  Status err(std::string_view what) { return fail(at(what, pos_)); }
  Status eof(std::string_view what) { return fail(at(fmt::format("EOF while parsing {}", what), pos_)); }

  // Stops after the last letter of the word and does not look further: in "nullx" the literal is
  // accepted and the x is refused by the caller.
  Status literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return eof("a value");
      bool ok = s_[i_] == c;
      advance();
      if (!ok) return err(fmt::format("expected ident"));
    }
    return {};
  }

  // Needs the cursor on a byte, which each caller makes sure of by skipping white space and
  // testing for the end first.
  Status value(Value& v, int depth) {
    // The outermost value has depth 0, so 129 nested arrays are read and the 130th is refused.
    if (depth > kMaxDepth) return err("recursion limit exceeded");
    char c = s_[i_];
    switch (c) {
      case 'n':
        v.type = Value::Type::Null;
        VARO_TRY(literal("null"));
        break;
      case 't':
        v.type = Value::Type::Bool;
        v.boolean = true;
        VARO_TRY(literal("true"));
        break;
      case 'f':
        v.type = Value::Type::Bool;
        VARO_TRY(literal("false"));
        break;
      case '"':
        v.type = Value::Type::String;
        VARO_TRY(string(v.text));
        break;
      case '[':
        v.type = Value::Type::Array;
        VARO_TRY(array(v, depth));
        break;
      case '{':
        v.type = Value::Type::Object;
        VARO_TRY(object(v, depth));
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.type = Value::Type::Number;
          VARO_TRY(number(v.text));
        } else {
          advance();
          return err("expected value");
        }
    }
    // Position of the value's last byte; the as_ functions report type and range errors there.
    v.end = pos_;
    return {};
  }

  // Takes the longest number at the cursor and leaves the rest to the caller: "12x" yields 12, and
  // the x fails afterwards.
  Status number(std::string& out) {
    std::size_t start = i_;
    auto digits = [&]() -> std::size_t {
      std::size_t n = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    if (s_[i_] == '-') advance();
    if (i_ >= s_.size()) return eof("a value");
    // A leading zero must stand alone: "0" and "-0.5" pass, "01" is refused at the 1.
    if (s_[i_] == '0') {
      advance();
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        advance();
        return err("invalid number");
      }
    } else if (digits() == 0) {
      // At the end of the text there is no byte to consume, and the error keeps the position of
      // the last one.
      if (i_ < s_.size()) advance();
      return err("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      advance();
      if (digits() == 0) {
        if (i_ < s_.size()) advance();
        return err("invalid number");
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (digits() == 0) {
        if (i_ < s_.size()) advance();
        return err("invalid number");
      }
    }
    out.assign(s_.substr(start, i_ - start));
    return {};
  }

  // Reads exactly four hex digits, each shifting the value by four bits: "00e9" gives 0xE9.
  Result<char32_t> hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail(at("EOF while parsing a string", pos_));
      char c = s_[i_];
      advance();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return fail(at("invalid escape", pos_));
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  // The literal is checked here, where each fault has its position; its text is then decoded
  // by the JSON library.
  Status string(std::string& out) {
    const std::size_t open = i_;
    advance();  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return eof("a string");
      char c = s_[i_];
      if (c == '"') {
        advance();
        break;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      advance();
      if (c != '\\') continue;
      if (i_ >= s_.size()) return eof("a string");
      char e = s_[i_];
      advance();
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          char32_t cp = VARO_TRY(hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return err("unexpected end of hex escape");
            advance();
            advance();
            char32_t lo = VARO_TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
          }
          break;
        }
        default: return err("invalid escape");
      }
    }
    const std::string_view literal = s_.substr(open, i_ - open);
    // Has to come before the library call, which throws on malformed UTF-8; here it becomes an
    // ordinary error with a position.
    if (!varo::text::is_valid_utf8(literal)) return err("invalid unicode code point");
    out = nlohmann::json::parse(literal).get<std::string>();
    return {};
  }

  Status array(Value& v, int depth) {
    advance();  // [
    skip_ws();
    if (i_ >= s_.size()) return eof("a list");
    // Only an array with no items may close here. After a comma the loop demands a value, so
    // "[1,]" fails at the bracket.
    if (s_[i_] == ']') {
      advance();
      return {};
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return eof("a list");
      Value item;
      VARO_TRY(value(item, depth + 1));
      v.items.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return eof("a list");
      char c = s_[i_];
      advance();
      if (c == ']') return {};
      if (c != ',') return err("expected `,` or `]`");
    }
  }

  Status object(Value& v, int depth) {
    advance();  // {
    skip_ws();
    if (i_ >= s_.size()) return eof("an object");
    if (s_[i_] == '}') {
      advance();
      return {};
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      // Refuses a trailing comma too: in an object ending ",}" the brace stands where a key must
      // start.
      if (s_[i_] != '"') {
        advance();
        return err("key must be a string");
      }
      std::string key;
      VARO_TRY(string(key));
      // Taken before white space and the colon are consumed, so it marks the closing quote of the
      // key.
      Pos key_end = pos_;
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      if (s_[i_] != ':') {
        advance();
        return err("expected `:`");
      }
      advance();
      skip_ws();
      if (i_ >= s_.size()) return eof("a value");
      Value item;
      VARO_TRY(value(item, depth + 1));
      // The two vectors run in parallel: key_end[n] belongs to members[n], so they must grow
      // together. A repeated key is kept as a further member, in document order.
      v.members.push_back(Member{std::move(key), std::move(item)});
      v.key_end.push_back(key_end);
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      char c = s_[i_];
      advance();
      if (c == '}') return {};
      if (c != ',') return err("expected `,` or `}`");
    }
  }
};

// Goes by spelling, not value: "1.0" and "1e3" are not integers.
bool is_integer_literal(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::string at(std::string_view what, Pos pos) {
  return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}

// Names the found value for type errors. Numbers appear as they were written, and string contents
// are neither shortened nor escaped.
std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Type::Number:
      return is_integer_literal(v.text) ? fmt::format("integer `{}`", v.text)
                                        : fmt::format("floating point `{}`", v.text);
    case Value::Type::String: return fmt::format("string \"{}\"", v.text);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

Result<std::string> as_string(const Value& v) {
  if (v.type != Value::Type::String) return fail(at("invalid type: " + describe(v) + ", expected a string", v.end));
  return v.text;
}

Result<bool> as_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return fail(at("invalid type: " + describe(v) + ", expected a boolean", v.end));
  return v.boolean;
}

// Separates wrong type from wrong range: "1.0" is an invalid type, while "-1" and "4294967296" are
// invalid values. 4294967295 is the largest number accepted.
Result<std::uint32_t> as_u32(const Value& v) {
  if (v.type != Value::Type::Number || !is_integer_literal(v.text))
    return fail(at("invalid type: " + describe(v) + ", expected u32", v.end));
  std::uint32_t out = 0;
  const char* b = v.text.data();
  const char* e = b + v.text.size();
  auto [p, ec] = std::from_chars(b, e, out);
  // Overflow shows in ec, and p != e would mean characters left over; both must be ruled out
  // before `out` is used.
  if (v.text.front() == '-' || ec != std::errc() || p != e)
    return fail(at("invalid value: " + describe(v) + ", expected u32", v.end));
  return out;
}

}  // namespace varo::media::capture::json_read
