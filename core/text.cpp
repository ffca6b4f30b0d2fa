#include "core/text.hpp"

#include <cstdint>

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error_detail.hpp"

namespace varo::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t len;
  char32_t cp;
  // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return {0, k, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = decode_utf8(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto step = decode_utf8(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.len));
      i += step.len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> to_utf8(std::string_view bytes, const char* charset) {
  iconv_t raw = iconv_open("UTF-8", charset);
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> cd(raw);
  std::string out;
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t o_left = out.size();
  size_t r = iconv(raw, &in, &in_left, &o, &o_left);
  bool ok = r != static_cast<size_t>(-1) && in_left == 0;
  if (ok) ok = iconv(raw, nullptr, nullptr, &o, &o_left) != static_cast<size_t>(-1);
  if (!ok) return std::nullopt;
  out.resize(out.size() - o_left);
  return out;
}

std::string decode_console_output(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::optional<std::string> decoded;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    std::string_view rest = bytes.substr(3);
    if (is_valid_utf8(rest)) decoded = std::string(rest);
  } else if (bytes.starts_with("\xFF\xFE")) {
    decoded = to_utf8(bytes.substr(2), "UTF-16LE");
  } else if (bytes.starts_with("\xFE\xFF")) {
    decoded = to_utf8(bytes.substr(2), "UTF-16BE");
  } else {
    decoded = to_utf8(bytes, "GBK");
  }
  return decoded ? *decoded : lossy_utf8(bytes);
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) i += decode_utf8(utf8, i).len;
  return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < utf8.size(); ++k) i += decode_utf8(utf8, i).len;
  return utf8.substr(0, i);
}

bool has_control_char(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto step = decode_utf8(utf8, i);
    if (step.valid && (step.cp <= 0x1F || (step.cp >= 0x7F && step.cp <= 0x9F))) return true;
    i += step.len;
  }
  return false;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto step = decode_utf8(utf8, i);
    if (!step.valid) {
      ++units;
      ++i;
      continue;
    }
    units += step.cp >= 0x10000 ? 2 : 1;
    i += step.len;
  }
  return units;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view trim_unicode(std::string_view utf8) {
  std::size_t begin = utf8.size(), end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto step = decode_utf8(utf8, i);
    if (!step.valid || !is_white_space(step.cp)) {
      if (begin == utf8.size()) begin = i;
      end = i + step.len;
    }
    i += step.len;
  }
  if (begin >= end) return {};
  return utf8.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_ws(std::string_view utf8) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto step = decode_utf8(utf8, i);
    const bool space = step.valid && is_white_space(step.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(utf8.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step.len;
  }
  if (start != std::string_view::npos) out.push_back(utf8.substr(start));
  return out;
}

std::string error_chain_text(const std::vector<std::string>& messages) {
  std::vector<std::string> kept;
  for (const auto& m : messages) {
    std::string t(trim_unicode(m));
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == t;
    if (!seen) kept.push_back(std::move(t));
  }
  if (kept.empty()) return "未知错误";
  std::string out = kept.front();
  for (std::size_t i = 1; i < kept.size(); ++i) out += "：" + kept[i];
  return out;
}

std::string with_detail(std::string_view sentence, std::string_view detail) {
  const std::string_view d = trim_unicode(detail);
  if (d.empty() || d == trim_unicode(sentence)) return std::string(sentence);
  std::string out(sentence);
  out += kDetailMark;
  for (char c : d) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  return out;
}

std::string without_detail(std::string_view text) {
  std::string out;
  for (;;) {
    const auto at = text.find(kDetailMark);
    if (at == std::string_view::npos) break;
    out += text.substr(0, at);
    const auto end = text.find('\n', at + kDetailMark.size());
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  out += text;
  return out;
}

namespace {
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding is optional, but when present it completes the last group of four.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const std::size_t padding = text.size() - body;
  if (padding > 2) return std::nullopt;
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  // One character of a last group carries only six bits: no encoder ends a text that way.
  if (body % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string errno_text(int err) {
  struct Entry {
    int err;
    const char* text;
  };
  static constexpr Entry kTable[] = {
      {EPERM, "操作不被允许"},
      {ENOENT, "文件或目录不存在"},
      {EIO, "读写设备出错"},
      {E2BIG, "参数列表过长"},
      {ENOEXEC, "不是可执行的程序文件"},
      {EBADF, "文件句柄无效"},
      {EAGAIN, "资源暂时不可用，请稍后重试"},
      {ENOMEM, "内存不足"},
      {EACCES, "权限不足，拒绝访问"},
      {EBUSY, "文件或设备正被占用"},
      {EEXIST, "文件已存在"},
      {EXDEV, "不能跨磁盘移动"},
      {ENOTDIR, "路径中有一项不是文件夹"},
      {EISDIR, "目标是一个文件夹"},
      {EINVAL, "参数无效"},
      {ENFILE, "系统打开的文件过多"},
      {EMFILE, "本程序打开的文件过多"},
      {ETXTBSY, "程序文件正在运行，无法改写"},
      {EFBIG, "文件过大"},
      {ENOSPC, "磁盘空间不足"},
      {EROFS, "磁盘为只读"},
      {EMLINK, "链接过多"},
      {EPIPE, "对方已关闭连接"},
      {ENAMETOOLONG, "文件名或路径过长"},
      {ENOTEMPTY, "文件夹不为空"},
      {ELOOP, "路径中的链接层数过多"},
      {EADDRINUSE, "地址已被占用"},
      {EADDRNOTAVAIL, "无法使用该地址"},
      {ENETDOWN, "网络已断开"},
      {ENETUNREACH, "网络不可达"},
      {ECONNABORTED, "连接已中止"},
      {ECONNRESET, "连接被对方重置"},
      {ENOBUFS, "缓冲区空间不足"},
      {ETIMEDOUT, "连接超时"},
      {ECONNREFUSED, "连接被拒绝"},
      {EHOSTUNREACH, "主机不可达"},
      {EDQUOT, "超出磁盘配额"},
      {ECANCELED, "操作已取消"},
  };
  for (const auto& e : kTable)
    if (e.err == err) return e.text;
  return "系统错误（错误码 " + std::to_string(err) + "）";
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_text(ec.value());
  return ec.message();
}

std::string errno_text_with_detail(int err) { return with_detail(errno_text(err), std::strerror(err)); }

std::string error_code_text_with_detail(const std::error_code& ec) {
  return with_detail(error_code_text(ec), ec.message());
}

std::string socket_error_text_with_detail(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return errno_text_with_detail(ec.value());
  return with_detail("连接出错", ec.message());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace varo::text
