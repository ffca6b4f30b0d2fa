/*
 * Decides whether an update is offered, already downloaded and fit to install. settings() finds
 * the install tree the program runs from and remembers its endpoints and key. parse_manifest()
 * turns a server's answer into an UpdateRecord, while write_pending_meta() and read_pending_meta()
 * carry a download's version and signature across runs. pending_status() matches that record with
 * its installer file and cleans up whatever no longer counts. read_package() supplies the bytes
 * and digest that verify_package() checks against key, signature and version. compare_versions()
 * settles what is newer throughout, and DOWNLOAD_IN_PROGRESS holds back the cleanup in
 * pending_status().
 */
#include "maintenance/update/update_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "maintenance/update/minisign.hpp"

namespace varo::update_cache {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// While this is set, pending_status() and its sweeps delete nothing, because a half-written
// package looks just like a leftover one.
std::atomic<bool> DOWNLOAD_IN_PROGRESS{false};
std::atomic<bool> INSTALL_IN_PROGRESS{false};

namespace {

// Guards the filling and replacing of g_settings, not later reads through the reference settings()
// returns.
std::mutex g_settings_mu;
// Empty until the first settings() call. A portable build is remembered too, as Settings without
// install_root, so detection is not repeated.
std::optional<Settings> g_settings;

// ---- versions ----

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated identifiers. An empty vector means the part is absent, since identifiers()
  // refuses "1.0.0-" and "1.0.0+".
  std::vector<std::string> pre, build;
};

bool all_digits(std::string_view s) {
  // Without this the loop would accept an empty piece, and number("") would be 0 instead of none.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// None for anything but digits or for a value beyond 64 bits. The largest 64-bit value has 20
// digits, so longer texts are refused unread, even ones padded with zeros.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    // Tests before multiplying, as unsigned overflow would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Keeps empty pieces, so callers can see misplaced separators: "1..2" gives "1", "", "2", and an
// empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Splits and checks a pre-release or build part; one bad identifier refuses the whole. With
// numeric_rule, "01" is refused while "0" and "0a" pass. Build parts are read without that rule.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  auto ids = split(s, '.');
  for (const auto& id : ids) {
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!ident_char(c)) return std::nullopt;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
  }
  return ids;
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  // The build part is cut off first because it may contain a hyphen: in "1.2.3+a-b" the dash
  // search would otherwise find a pre-release inside the build text.
  auto plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(s.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    s = s.substr(0, plus);
  }
  // The first dash ends the core, and later ones belong to the identifiers: "1.2.3-rc-1" has the
  // single pre-release identifier "rc-1".
  auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(s.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    // Leading zeros are refused here because number() would read "01" as 1. An empty piece, as in
    // "1..3", fails in number() below.
    if (core[i].size() > 1 && core[i][0] == '0') return std::nullopt;
    auto n = number(core[i]);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  return v;
}

// Goes identifier by identifier: numbers by value, other texts by character, and a number below a
// text. If all shared places are equal the shorter list is less, so "rc" < "rc.1" and "rc.2" <
// "rc.10".
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      auto x = number(a[i]), y = number(b[i]);
      if (x && y && *x != *y) return *x <=> *y;
      // At least one number is too big for 64 bits. Digit count stands in for magnitude, then text
      // order decides between equal lengths.
      if (!x || !y) {
        if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
        if (auto c = a[i] <=> b[i]; c != 0) return c;
      }
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

std::vector<std::uint64_t> loose_parts(std::string_view s) {
  std::vector<std::uint64_t> out;
  for (const auto& piece : split(s, '.')) out.push_back(number(text::trim_ascii(piece)).value_or(0));
  return out;
}

// ---- files ----

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool has_part_extension(const std::string& name) {
  auto dot = name.rfind('.');
  // A name that is only ".part" has no extension by this rule, hence the check that the dot is not
  // first.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "part";
}

bool stale_name(const std::string& name) {
  if (name == kPendingFile || name == std::string(kPendingFile) + ".part") return true;
  return name.starts_with("installer-") && (name.ends_with(".tar.gz") || name.ends_with(".tar.gz.part"));
}

// Collects the entries before anything is done with them, so the sweeps do not delete under a
// running directory iterator. A folder that is missing or cannot be read gives an empty list.
std::vector<fs::directory_entry> list(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

void sweep_partials(const fs::path& dir) {
  for (const auto& e : list(dir)) {
    // Asked again for each entry, since a download may begin during the sweep and its working file
    // would match.
    if (DOWNLOAD_IN_PROGRESS.load()) return;
    auto name = e.path().filename().string();
    if (text::is_valid_utf8(name) && has_part_extension(name)) remove_quietly(e.path());
  }
}

void sweep_stale(const fs::path& dir) {
  for (const auto& e : list(dir)) {
    if (DOWNLOAD_IN_PROGRESS.load()) return;
    auto name = e.path().filename().string();
    std::error_code ec;
    // is_regular_file() follows links, so the separate is_symlink() test is what keeps a link to a
    // regular file from being removed. An entry whose status cannot be read is skipped.
    if (!text::is_valid_utf8(name) || !stale_name(name) || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    remove_quietly(e.path());
  }
}

// Undoes the outer base64 around the text of a minisign key or signature. The result must be
// UTF-8, and `label` names the failing item in the error text.
Result<std::string> decode_layer(std::string_view text, const char* label) {
  auto bytes = text::base64_decode(text::trim_ascii(text));
  if (!bytes) return fail(fmt::format("解析更新{}失败（base64 层）：{}", label, "不是有效的 base64 文本"));
  if (!text::is_valid_utf8(*bytes)) return fail(fmt::format("更新{}不是合法 UTF-8：{}", label, "含有无效的字节序列"));
  return std::move(*bytes);
}

}  // namespace

// ---- settings ----

// Written by the installer beside the installed versions; left where it is, whatever it holds.
const state_file::Kind kUpdaterKind{"updater.json", "更新设置文件", "update", 64u << 10, state_file::Aside::Caller};

std::optional<Settings> settings_for_executable(const fs::path& executable, std::string running_version) {
  std::error_code ec;
  // Resolves links, so a start through `current` yields the real <root>/<version>/bin/<name>.
  // Climbing three parents from the unresolved path could miss the root.
  const fs::path exe = fs::canonical(executable, ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  const fs::path root = exe.parent_path().parent_path().parent_path();
  // The folder layout alone proves little, as any program may sit in some `bin`. The `current`
  // link marks an install tree.
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  auto text = state_file::read(kUpdaterKind, root / "updater.json");
  if (!text.has_text()) {
    // A missing file simply means a portable build; other read failures are logged because they
    // switch update checks off for this run.
    if (text.outcome != state_file::Read::Outcome::Missing)
      applog::log(
          "warn", "update",
          text::with_detail("更新设置文件 updater.json 无法读取（" + text.why + "），本次不检查更新", text.detail));
    return std::nullopt;
  }
  auto doc = jsonutil::parse_strict(text.text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  Settings s;
  s.running_version = std::move(running_version);
  s.install_root = root;
  const auto& v = doc->value;
  // Wrongly typed fields are passed over rather than refused. Settings may therefore come back
  // without endpoints or without a key, and verify_package() refuses to work without a key.
  if (auto it = v.find("endpoints"); it != v.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
  if (auto it = v.find("pubkey"); it != v.end() && it->is_string()) s.pubkey = it->get<std::string>();
  return s;
}

// Detects on the first call and then returns the same object, so a later change to updater.json is
// not seen until the program restarts.
const Settings& settings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_settings) {
    std::optional<Settings> found;
    if (auto exe = paths::executable_path()) found = settings_for_executable(*exe, VARO_BUILD_VERSION);
    if (!found) {
      found = Settings{};
      found->running_version = VARO_BUILD_VERSION;
    }
    g_settings = std::move(found);
  }
  return *g_settings;
}

// Replaces the remembered value, so no detection runs after it. References already obtained from
// settings() then show the new values.
void testing::set_settings(Settings s) {
  std::lock_guard lock(g_settings_mu);
  g_settings = std::move(s);
}

// ---- cache ----

bool is_safe_version(std::string_view version) {
  static const std::regex re(R"(^[0-9]+(\.[0-9]+){1,3}(-[0-9A-Za-z.]+)?$)");
  return version.size() <= 64 && std::regex_match(version.begin(), version.end(), re);
}

std::string installer_name(std::string_view version) { return fmt::format("installer-{}.tar.gz", version); }

// Only builds the path; creating the folder is not done here.
Result<fs::path> pending_dir() {
  auto dir = paths::app_cache_dir();
  if (!dir) return fail("获取缓存目录失败：没有可用的应用缓存目录");
  return *dir / kPendingFolder;
}

// The record of a finished download. The folder's sweep leaves set-aside copies alone, so what the
// reader refuses, and a record that reads but is none, stays for a look with one line saying so.
const state_file::Kind kPendingKind{kPendingFile,
                                    "待安装信息",
                                    "update",
                                    kMaxPendingBytes,
                                    state_file::Aside::Suffix,
                                    "[update_cache] 待安装信息无法使用（{0}），已移到 {1}",
                                    "[update_cache] 待安装信息无法使用（{0}），也无法移开：{1}"};

std::optional<PendingMeta> read_pending_meta(const fs::path& file) {
  auto read = state_file::read(kPendingKind, file);
  if (!read.has_text()) return std::nullopt;
  // Each refusal goes through here, so a file that reads but is no record is moved aside with its
  // reason and not met again at the next query.
  const auto refuse = [&file](std::string_view why, std::string_view detail = {}) -> std::optional<PendingMeta> {
    ignore_failure(state_file::set_aside(kPendingKind, file, why, detail), "update",
                   "no update is pending either way; set_aside logged where it went or why it stayed");
    return std::nullopt;
  };
  auto doc = jsonutil::parse_strict(read.text);
  if (!doc) return refuse(read.text.empty() ? "文件为空" : "内容无法解析", read.text.empty() ? "" : doc.error());
  if (!doc->value.is_object()) return refuse("内容不是待安装信息");
  const auto& v = doc->value;
  PendingMeta meta;
  auto version = v.find("version");
  if (version == v.end() || !version->is_string()) return refuse("内容不是待安装信息", "version");
  meta.version = version->get<std::string>();
  // The version becomes part of a file name: nothing but a plain version is taken.
  if (!is_safe_version(meta.version)) return refuse("内容不是待安装信息", "version");
  if (auto it = v.find("downloaded_at_ms"); it != v.end()) {
    // Takes whole numbers from 0 up; -5, 1.5 and "5" each refuse the record. A missing time stays
    // 0, and a missing signature stays empty.
    if (!it->is_number_unsigned()) return refuse("内容不是待安装信息", "downloaded_at_ms");
    meta.downloaded_at_ms = it->get<std::uint64_t>();
  }
  if (auto it = v.find("signature"); it != v.end()) {
    if (!it->is_string()) return refuse("内容不是待安装信息", "signature");
    meta.signature = it->get<std::string>();
  }
  return meta;
}

std::string pending_meta_text(const PendingMeta& meta) {
  ojson j;
  j["version"] = meta.version;
  j["downloaded_at_ms"] = meta.downloaded_at_ms;
  j["signature"] = meta.signature;
  // The strict handler throws on text that is not valid UTF-8 instead of altering it;
  // write_pending_meta() turns that into an error.
  return j.dump(-1, ' ', false, ojson::error_handler_t::strict);
}

Status write_pending_meta(const fs::path& dir, const PendingMeta& meta) {
  std::string text;
  try {
    text = pending_meta_text(meta);
  } catch (const std::exception& e) {
    return fail(text::with_detail("序列化待安装信息失败", e.what()));
  }
  const fs::path part = dir / (std::string(kPendingFile) + ".part");
  // Clears what an interrupted earlier write may have left under the working name.
  remove_quietly(part);
  atomic_file::Options options;
  // This name must stay in step with has_part_extension() and stale_name(), which recognise an
  // abandoned working file by it.
  options.names.working = [](const std::string& name, long long, long) { return name + ".part"; };
  // Such a copy ends in the process id, not in ".part", so neither sweep matches it.
  options.names.set_aside = [](const std::string& name, long long ms, long pid) {
    return fmt::format("{}.prev.{}.{}", name, ms, pid);
  };
  if (auto w = atomic_file::write_file_atomic(dir / kPendingFile, text, options); !w) {
    remove_quietly(part);
    return fail(fmt::format("写入待安装信息失败：{}", w.error()));
  }
  return {};
}

// Orders "1.2.0-rc.2" < "1.2.0-rc.10" < "1.2.0" < "1.2.0+1". Build parts do count here, unlike in
// the SemVer rules, so versions differing only in build are not equal.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(text::trim_ascii(a)), y = parse_semver(text::trim_ascii(b));
  if (x && y) {
    if (auto c = std::tie(x->major, x->minor, x->patch) <=> std::tie(y->major, y->minor, y->patch); c != 0) return c;
    if (x->pre.empty() != y->pre.empty())
      return x->pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_ids(x->pre, y->pre); c != 0) return c;
    if (x->build.empty() != y->build.empty())
      return x->build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_ids(x->build, y->build);
  }
  auto p = loose_parts(a), q = loose_parts(b);
  for (std::size_t i = 0; i < std::max(p.size(), q.size()); ++i) {
    const std::uint64_t l = i < p.size() ? p[i] : 0, r = i < q.size() ? q[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void clear_pending(const fs::path& meta_file, const fs::path& installer) {
  // The record goes first: an installer left behind without one is picked up by sweep_stale() at a
  // later query.
  remove_quietly(meta_file);
  remove_quietly(installer);
}

// Returns a version only if its record reads, its installer exists and it is newer than the
// running program. Otherwise it also tidies the folder, so this query can delete files.
std::optional<std::string> pending_status(const fs::path& dir, std::string_view running_version) {
  applog::log("info", "update", fmt::format("[update_cache] pending_status 查询 dir={}", paths::display(dir)));
  if (!DOWNLOAD_IN_PROGRESS.load()) sweep_partials(dir);
  auto meta = read_pending_meta(dir / kPendingFile);
  if (!meta) {
    // With no usable record nothing names the installers in the folder, so they are removed as
    // leftovers.
    if (!DOWNLOAD_IN_PROGRESS.load()) sweep_stale(dir);
    return std::nullopt;
  }
  const fs::path installer = dir / installer_name(meta->version);
  std::error_code ec;
  (void)fs::symlink_status(installer, ec);
  // exists() follows links, so a link whose target is gone counts as no installer.
  if (ec || !fs::exists(installer, ec)) {
    if (!DOWNLOAD_IN_PROGRESS.load()) remove_quietly(dir / kPendingFile);
    return std::nullopt;
  }
  // Once 1.4.0 has been installed and runs, its own record is no longer greater, and the lines
  // below remove record and package. With 1.3.9 running, "1.4.0" is returned.
  if (compare_versions(meta->version, running_version) == std::strong_ordering::greater) return meta->version;
  if (!DOWNLOAD_IN_PROGRESS.load()) clear_pending(dir / kPendingFile, installer);
  return std::nullopt;
}

// ---- verification ----

std::string trusted_comment_for(std::string_view version) {
  // verify_package() compares this text exactly, so a change in wording or spacing would refuse
  // packages signed with the former text.
  return fmt::format("varo-vodorez {} {}", version, kPlatform);
}

// Digest and bytes come from the same read, so what verify_package() checks is what the caller
// holds in memory, even if the file changes afterwards.
std::expected<PackageRead, int> read_package(const fs::path& file) {
  io::UniqueFd fd = io::open_regular(file.c_str());
  if (fd.get() < 0) return std::unexpected(errno);
  PackageRead out;
  struct stat st {};
  constexpr std::size_t kBlock = 1 << 20;
  // Room for the last, short read too: the buffer is never moved while it fills.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.bytes.reserve(static_cast<std::size_t>(st.st_size) + kBlock);
  minisign::Hasher hasher;
  for (;;) {
    const std::size_t at = out.bytes.size();
    // Grows by a full block, then shrinks to what arrived. A file of 2.5 MiB takes three reads;
    // one of exactly 2 MiB also takes three, the last returning 0.
    out.bytes.resize(at + kBlock);
    const long n = io::read_up_to(fd.get(), out.bytes.data() + at, kBlock);
    if (n < 0) return std::unexpected(errno);
    out.bytes.resize(at + static_cast<std::size_t>(n));
    hasher.update(std::string_view(out.bytes).substr(at));
    // A count below a full block is taken as the end of the file, so read_up_to() must not return
    // short before that.
    if (static_cast<std::size_t>(n) < kBlock) break;
  }
  out.digest = hasher.finish();
  return out;
}

// Checks in order: key, signature format, signature over the bytes, then version. The first
// failure ends it with its own text. A given `digest` must have been computed from these same
// `bytes`.
Status verify_package(const Settings& settings, std::string_view bytes, std::string_view signature,
                      std::string_view version, const std::array<unsigned char, 64>* digest) {
  if (!settings.pubkey || text::trim_ascii(*settings.pubkey).empty()) return fail("更新公钥缺失，无法校验本地安装包");
  auto key_text = VARO_TRY(decode_layer(*settings.pubkey, "公钥"));
  auto key = minisign::parse_public_key(key_text);
  if (!key) return fail(fmt::format("解析更新公钥失败：{}", key.error()));
  // A key of zeros is a placeholder nobody holds the secret of: never a check that passes by itself.
  if (std::all_of(key->key.begin(), key->key.end(), [](unsigned char c) { return c == 0; }))
    return fail("解析更新公钥失败：placeholder key");
  auto sig_text = VARO_TRY(decode_layer(signature, "签名"));
  auto sig = minisign::parse_signature(sig_text);
  if (!sig) return fail(fmt::format("解析更新签名失败：{}", sig.error()));
  switch (minisign::verify(*key, *sig, bytes, digest)) {
    case minisign::Verdict::OtherKey:
      return fail(fmt::format("更新包的签名不是本程序的更新密钥签的（签名密钥 {}，本程序的密钥 {}），已放弃安装",
                              minisign::key_id_text(sig->key_id), minisign::key_id_text(key->key_id)));
    case minisign::Verdict::BytesDiffer: return fail(std::string(kBytesDiffer));
    case minisign::Verdict::CommentChanged:
      return fail("更新签名的可信注释与签名不符（签名文件已损坏或被改动），已放弃安装");
    case minisign::Verdict::Good: break;
  }
  // The trusted comment names what was signed, so an older release's valid signature cannot stand
  // for a newer version.
  if (sig->trusted_comment != trusted_comment_for(version))
    return fail(fmt::format("更新签名不是为这个版本（v{}）签的，已放弃安装", version));
  return {};
}

// ---- manifest ----

Result<std::optional<UpdateRecord>> parse_manifest(std::string_view body, std::string_view running) {
  auto doc = jsonutil::parse_strict(body);
  if (!doc || !doc->value.is_object()) return fail("更新清单不是有效的 JSON 对象");
  const auto& v = doc->value;
  auto version = v.find("version");
  if (version == v.end() || !version->is_string()) return fail("更新清单缺少版本号");
  UpdateRecord r;
  r.version = version->get<std::string>();
  if (!is_safe_version(r.version)) return fail("更新清单的版本号无效");
  // Decided before the platforms are looked at, so an older or equal offer is no error even
  // without a package. Its url and signature stay empty, and callers must look at `newer` first.
  if (compare_versions(r.version, running) != std::strong_ordering::greater) {
    r.newer = false;
    return std::optional<UpdateRecord>(std::move(r));
  }
  auto platforms = v.find("platforms");
  if (platforms == v.end() || !platforms->is_object()) return fail("更新清单缺少平台信息");
  auto entry = platforms->find(std::string(kPlatform));
  if (entry == platforms->end() || !entry->is_object())
    return fail(fmt::format("更新清单中没有 {} 的安装包", kPlatform));
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return fail("更新清单的安装包缺少地址或签名");
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  if (!r.url.starts_with("https://")) return fail(fmt::format("安装包地址必须是 https：{}", r.url));
  return std::optional<UpdateRecord>(std::move(r));
}

std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  // Tests whether a total is present, not its value: a known total of 0 gives "500 0", an unknown
  // one "500 " with the space kept.
  return total ? fmt::format("{} {}", received, *total) : fmt::format("{} ", received);
}

std::string notice_text(std::string_view version) {
  return version.empty() ? std::string("更新已下载，重启工具箱即可生效")
                         : fmt::format("v{} 更新已下载，重启工具箱即可生效", version);
}

}  // namespace varo::update_cache
