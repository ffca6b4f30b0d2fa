// The file-name template language of recordings and saved replays.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "media/recording_settings.hpp"

namespace varo::media::settings {

namespace {

// One name in its two spellings. Templates are stored and rendered in the canonical spelling; the
// alias is rewritten to it first. A row's index in kPlaceholders also picks its value in
// render_file_name, so rows and values must be added, removed or moved together.
struct Placeholder {
  std::string_view canonical;
  std::string_view alias;
};

// Rendering replaces in this order.
constexpr std::array<Placeholder, 13> kPlaceholders = {{
    {"{产品名}", "{name}"},
    {"{日期时间}", "{dateTime}"},
    {"{日期}", "{date}"},
    {"{时间}", "{time}"},
    {"{年}", "{year}"},
    {"{月}", "{month}"},
    {"{日}", "{day}"},
    {"{时}", "{hour}"},
    {"{分}", "{minute}"},
    {"{秒}", "{second}"},
    {"{编码}", "{codec}"},
    {"{分辨率}", "{resolution}"},
    {"{帧率}", "{fps}"},
}};

// Aliases are replaced in this order ("{date}" before "{dateTime}" cannot match inside it: the
// braces differ).
constexpr std::array<std::string_view, 13> kAliasOrder = {"{name}",  "{date}",       "{time}", "{dateTime}", "{year}",
                                                          "{month}", "{day}",        "{hour}", "{minute}",   "{second}",
                                                          "{codec}", "{resolution}", "{fps}"};

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again. An empty `from` has to return early: find would succeed at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A name missing from the table comes back unchanged, which makes its replacement in
// normalize_template change nothing.
std::string_view canonical_of(std::string_view alias) {
  for (const auto& p : kPlaceholders)
    if (p.alias == alias) return p.canonical;
  return alias;
}

// Looks at the text before the first dot and ignores ASCII case, so "con.backup" is reserved
// through "CON". A digit from 1 to 9 must be the fourth and last character: "COM1" matches, "COM0"
// and "COM10" do not.
bool reserved_name(std::string_view n) {
  std::string_view part = n.substr(0, std::min(n.find('.'), n.size()));
  // Only trailing white space goes.
  const std::string_view trimmed = text::trim_unicode(part);
  // `trimmed` is a view into `part`, so the pointer difference plus its length gives the end of
  // the kept text counted from the start of `part`. Leading white space therefore stays, and "
  // CON" is not taken for "CON".
  part = trimmed.empty() ? std::string_view()
                         : part.substr(0, static_cast<std::size_t>(trimmed.data() - part.data()) + trimmed.size());
  std::string head(part);
  for (auto& ch : head)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9';
}

}  // namespace

std::string normalize_template(std::string_view tmpl) {
  std::string s(tmpl);
  for (auto alias : kAliasOrder) replace_all(s, alias, canonical_of(alias));
  return s;
}

// Checks the template before any value is filled in, then checks the rendered name again, because
// values can bring in problems the template did not show. The first failed check decides the
// message.
Result<std::string> render_file_name(std::string_view tmpl, const FileNameContext& c,
                                     const std::filesystem::path& dir) {
  if (text::trim_unicode(tmpl).empty()) return fail("文件名模板不能为空");
  const std::string t = normalize_template(tmpl);

  // Known names are removed from a copy, so a brace that is left belongs to something unknown.
  // "{name}_{foo}" becomes "_{foo}", and the message quotes from "{foo}" on, cut by first_chars
  // with a limit of 14.
  std::string rest = t;
  for (const auto& p : kPlaceholders) replace_all(rest, p.canonical, "");
  if (auto b = rest.find_first_of("{}"); b != std::string::npos)
    return fail(
        fmt::format("不认识这个占位符「{}」；可用的有 {{产品名}} {{日期}} {{时间}} {{编码}} {{分辨率}} {{帧率}} 等",
                    text::first_chars(std::string_view(rest).substr(b), 14)));

  // Runs before values are filled in, so a product value containing one of these words does not
  // trip it.
  for (std::string_view word : {"VT回放", "Varo回放"})
    if (t.find(word) != std::string::npos)
      return fail(
          fmt::format("模板里不能再写「{}」：{{产品名}} 在回放时会自动变成它，写死会把录制文件混进回放列表", word));

  // `position` counts decoded characters while `i` counts bytes. In "录:" the colon sits at byte 3
  // but is reported as character 2.
  std::size_t position = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto step = text::decode_utf8(t, i);
    ++position;
    const char32_t cp = step.valid ? step.cp : 0xFFFD;
    const char* reason = nullptr;
    if (cp == '"' || cp == '*' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '|')
      reason = "是 Windows 文件名里的非法字符";
    else if (cp == '/' || cp == '\\') reason = "不能用在文件名里：模板不支持分子目录";
    else if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) reason = "是控制字符";
    if (reason) return fail(fmt::format("第 {} 个字符{}", position, reason));
    i += step.len;
  }
  // `t` cannot be empty here, since a blank template was refused above and aliases turn into
  // non-empty names; back() relies on that.
  if (t.back() == ' ' || t.back() == '.') return fail("模板不能以空格或点结尾（Windows 会吃掉它，结果和你想的不一样）");

  const std::string date = fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
  const std::string time = fmt::format("{:02}{:02}{:02}", c.hour, c.minute, c.second);
  // Same order as kPlaceholders. For 5 March 2024, 07:08:09, the first date entry is
  // "20240305_070809".
  const std::array<std::string, 13> values = {
      c.product,
      date + "_" + time,
      date,
      time,
      fmt::format("{:04}", c.year),
      fmt::format("{:02}", c.month),
      fmt::format("{:02}", c.day),
      fmt::format("{:02}", c.hour),
      fmt::format("{:02}", c.minute),
      fmt::format("{:02}", c.second),
      [&] {
        // Dots are dropped, so "H.264" appears in the name as "H264".
        std::string codec = c.codec;
        std::erase(codec, '.');
        return codec;
      }(),
      fmt::format("{}x{}", c.width, c.height),
      fmt::format("{}", c.fps),
  };
  std::string n = t;
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i) replace_all(n, kPlaceholders[i].canonical, values[i]);

  if (text::trim_unicode(n).empty()) return fail("模板渲染出来是空文件名（占位符都没有值？）");
  if (n.back() == ' ' || n.back() == '.') return fail("渲染后的文件名以空格或点结尾，Windows 会吃掉它");
  if (reserved_name(n))
    return fail(fmt::format("「{}」是 Windows 保留名（CON / PRN / AUX / NUL / COM1-9 / LPT1-9），换个名字", n));
  // The match is case-sensitive and runs on the rendered name, so the product value can supply the
  // word.
  if (n.find("VT") == std::string::npos && n.find("Varo") == std::string::npos)
    return fail(fmt::format("文件名里要有锚词：写 {{产品名}}，或直接写 {}，否则「最近录制」列表找不到它", "VT"));

  const std::string file = n + ".mp4";
  // Counted in UTF-16 units with 15 added, so the path itself may take up to 225 units before the
  // limit of 240 is passed.
  const std::size_t total = text::utf16_length((dir / file).string()) + 15;
  if (total > 240)
    return fail(
        fmt::format("文件名太长：整条路径会到 {} 个字符（上限 {}），请缩短模板或换一个更浅的保存目录", total, 240));
  return file;
}

}  // namespace varo::media::settings
