/*
 * Handles one elevation request from start to end: it checks its own executable, the request
 * folder, the request and the calling process, runs the requested actions and leaves a result file
 * beside the request. Run::go holds this order, and no action runs before the last check has
 * passed. A failure on the way goes through fail_with, which also tries to write a result so that
 * the requester stops waiting. Once the folder is open, the request and the result are reached
 * through its descriptor and not through the path again.
 */
#include "performance/elevated/helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/procfs.hpp"
#include "core/text.hpp"
#include "performance/elevated/actions.hpp"

namespace varo::performance::elevation::helper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds between 1601-01-01 and 1970-01-01, the two epochs of a creation time.
constexpr std::uint64_t kEpochGapMs = 11'644'473'600'000ULL;
constexpr const char* kPrivateFolder = "请求文件不在应用私有目录";

#ifdef VARO_TEST_BUILD
// Guards the three test overrides below. Readers copy a function out under the lock and call it
// afterwards, so an override may itself use the setters without a deadlock.
std::mutex g_seam_mu;
std::function<Result<bool>(const fs::path&)> g_signature_check;
std::function<void()> g_after_checks;
// Unset means the usual folders; a list that is set but empty means no temporary folders at all.
std::optional<std::vector<fs::path>> g_temp_roots;
#endif

Result<bool> signature_ok(const fs::path& file) {
#ifdef VARO_TEST_BUILD
  std::function<Result<bool>(const fs::path&)> check;
  {
    std::lock_guard lk(g_seam_mu);
    check = g_signature_check;
  }
  if (check) return check(file);
#endif
  return verify_authenticode(file);
}

std::vector<fs::path> temp_roots() {
#ifdef VARO_TEST_BUILD
  {
    std::lock_guard lk(g_seam_mu);
    if (g_temp_roots) return *g_temp_roots;
  }
  if (const char* env = std::getenv("VARO_TEST_HELPER_TEMP_ROOTS"); env && *env) {
    std::vector<fs::path> roots;
    std::string_view rest(env);
    while (!rest.empty()) {
      // Empty entries are skipped: "/a::/b" yields "/a" and "/b".
      const auto colon = rest.find(':');
      if (colon != 0) roots.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return roots;
  }
#endif
  std::vector<fs::path> roots{"/tmp", "/var/tmp"};
  // A relative TMPDIR is ignored, since it would depend on the current directory.
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') roots.emplace_back(t);
  return roots;
}

// Compares whole components, so "/tmpfile" is not below "/tmp", while "/tmp" itself is. Only the
// root is resolved here, so the path must already be canonical. A root that cannot be resolved
// matches nothing.
bool below(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec || r.empty()) return false;
  auto p = path.begin();
  for (auto it = r.begin(); it != r.end(); ++it, ++p) {
    if (it->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *it) return false;
  }
  return true;
}

// Temporary folders and network file systems: places where other users or other machines can
// place or change files.
bool temp_or_network(const fs::path& canonical) {
  const std::string lower = text::ascii_lower(text::lossy_utf8(canonical.string()));
  // A plain substring test on the lowercased path: "/home/u/Temp" matches, and so does
  // "/home/u/Templates".
  if (lower.find("/temp") != std::string::npos) return true;
  for (const auto& root : temp_roots())
    if (below(canonical, root)) return true;
  struct statfs sf {};
  // A file system that cannot be identified is treated like a forbidden one.
  if (::statfs(canonical.c_str(), &sf) != 0) return true;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
      return true;
    default: return false;
  }
}

// pkexec sets this variable to the user who called it. The whole text must be a number: "1000" is
// taken, while "1000x" counts as not set.
std::optional<uid_t> pkexec_uid() {
  const char* env = std::getenv("PKEXEC_UID");
  if (!env || !*env) return std::nullopt;
  uid_t uid = 0;
  const std::string_view s(env);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return uid;
}

// Who asked for the elevation, when it is known before the request is read.
std::optional<uid_t> known_invoking_user() {
  if (auto uid = pkexec_uid()) return uid;
  if (::geteuid() != 0) return ::geteuid();
  return std::nullopt;  // root without polkit: the caller's owner, once the request names it
}

// The owner of /proc/<pid> normally is the process's effective user. An empty result also covers a
// process that has already ended.
std::optional<uid_t> process_owner(std::uint32_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The request folder, opened once; every later access goes through this descriptor.
struct Folder {
  io::UniqueFd fd;
  uid_t owner = 0;
  gid_t group = 0;
  std::string file_name;
};

Result<Folder> open_request_folder(const fs::path& request_path, std::optional<uid_t> invoking) {
  if (!request_path.has_filename() || !is_request_name(text::lossy_utf8(request_path.filename().string())))
    return fail("请求文件不是合法命名");
  if (!request_path.has_parent_path()) return fail("请求文件无父目录");
  std::error_code ec;
  // Resolves links in the whole parent path, so the checks that follow judge the real location.
  // O_NOFOLLOW at the open covers the last component only.
  const fs::path dir = fs::canonical(request_path.parent_path(), ec);
  if (ec) return fail(kPrivateFolder);
  if (temp_or_network(dir)) return fail("请求文件位于不允许的目录");
  if (dir.filename() != "elevation" || dir.parent_path().filename() != "com.varotoolkit.desktop")
    return fail(kPrivateFolder);
  Folder f;
  f.fd = io::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd.get() < 0) return fail(kPrivateFolder);
  struct stat st {};
  // Asked of the descriptor and not of the path, so owner and mode belong to the very folder that
  // is used later. Mode 0700 or 0755 passes; 0775 is refused below.
  if (::fstat(f.fd.get(), &st) != 0) return fail(kPrivateFolder);
  // A folder that someone else may write to could hold a planted file; one owned by another user
  // is not the asking user's.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("提权目录可被其他用户写入——拒绝提权");
  // When the user is not known yet, this test is left out here, and go repeats it once the request
  // has named the caller.
  if (invoking && st.st_uid != *invoking) return fail("提权目录不属于发起请求的用户——拒绝提权");
  f.owner = st.st_uid;
  f.group = st.st_gid;
  f.file_name = request_path.filename().string();
  return f;
}

Result<std::string> read_request(const Folder& f) {
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO; the test for a regular
  // file then refuses it. O_NOFOLLOW makes a link fail at once.
  io::UniqueFd fd(::openat(f.fd.get(), f.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("读取请求文件失败：{}", text::errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("读取请求文件失败：{}", text::errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail("读取请求文件失败：不是普通文件");
  if (st.st_uid != f.owner) return fail("读取请求文件失败：文件不属于提权目录的属主");
  // One byte more than allowed, so that an oversized file can be told from one of exactly
  // kMaxRequestBytes, which is still accepted.
  std::string text(kMaxRequestBytes + 1, '\0');
  const long n = io::read_up_to(fd.get(), text.data(), text.size());
  if (n < 0) return fail(fmt::format("读取请求文件失败：{}", text::errno_text(errno)));
  if (static_cast<std::size_t>(n) > kMaxRequestBytes) return fail("读取请求文件失败：文件过大");
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Writes under a temporary name and renames at the end, so a reader finds the complete result or
// none. The id becomes part of both file names and must not contain a slash.
Status write_result_at(const Folder& f, const std::string& id, const ElevatedResultEnvelope& envelope) {
  auto bytes = serialize_result(envelope);
  if (!bytes) return fail(fmt::format("序列化结果失败：{}", bytes.error()));
  const std::string tmp = "res-" + id + ".json.tmp", final_name = "res-" + id + ".json";
  // Whatever stands at the temporary name (a leftover, or a link someone planted) is removed as a
  // name only; the new file is created afresh and never through a link.
  ::unlinkat(f.fd.get(), tmp.c_str(), 0);
  io::UniqueFd fd(::openat(f.fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(fmt::format("写结果文件失败：{}", text::errno_text(errno)));
  if (int e = io::write_all(fd.get(), bytes->data(), bytes->size()); e != 0)
    return fail(fmt::format("写结果文件失败：{}", text::errno_text(e)));
  // The file is created by the helper's user with mode 0600, so the requester can read it only
  // after it is handed over. Syncing before the rename keeps the final name from pointing at data
  // not yet on disk.
  if (::fchown(fd.get(), f.owner, f.group) != 0 || ::fsync(fd.get()) != 0)
    return fail(fmt::format("写结果文件失败：{}", text::errno_text(errno)));
  fd.reset();
  if (::renameat(f.fd.get(), tmp.c_str(), f.fd.get(), final_name.c_str()) != 0)
    return fail(fmt::format("结果文件原子提交失败：{}", text::errno_text(errno)));
  return {};
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
                       : 0;
}

class Run {
 public:
  explicit Run(std::string path) : path_(std::move(path)) {}

  int go() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail_with(fmt::format("读取自身路径失败：{}", text::error_code_text(ec)));
    if (temp_or_network(self.parent_path())) return fail_with("helper 身处于不允许的目录（TEMP/网络）");
    auto own = signature_ok(self);
    if (!own) return fail_with(own.error());
    if (!*own) return fail_with("helper 自身没有有效的 Ed25519 签名——开发构建不可用于提权执行；请使用已签名发布版");

    auto folder = open_request_folder(path_, known_invoking_user());
    if (!folder) return fail_with(folder.error());
    folder_ = std::move(*folder);
#ifdef VARO_TEST_BUILD
    {
      // Runs between the folder checks and the reading of the request, so a test can change the
      // files at exactly that point.
      std::function<void()> hook;
      {
        std::lock_guard lk(g_seam_mu);
        hook = g_after_checks;
      }
      if (hook) hook();
    }
#endif
    auto text = read_request(*folder_);
    if (!text) return fail_with(text.error());
    auto request = parse_request(*text);
    if (!request) return fail_with(fmt::format("请求文件格式错误：{}", request.error()));
    if (auto v = validate_request(*request); !v) return fail_with(v.error());
    // Without polkit's word the caller's owner is the invoking user; the folder must be theirs.
    const auto caller_owner = process_owner(request->callerPid);
    // As root without PKEXEC_UID this is the owner of the calling process. If that process is
    // gone, the folder's owner stands in, so that verify_caller gets to report the missing
    // process.
    const uid_t invoking = known_invoking_user().value_or(caller_owner.value_or(folder_->owner));
    if (folder_->owner != invoking) return fail_with("提权目录不属于发起请求的用户——拒绝提权");
    if (auto c = verify_caller(*request, invoking); !c) return fail_with(c.error());

    ElevatedResultEnvelope envelope;
    envelope.protocolVersion = 1;
    envelope.requestId = request->requestId;
    envelope.nonce = request->nonce;
    for (const auto& id : request->actions) {
      // Dereferenced without a test, so an unknown id must have been refused before this loop.
      const auto action = *action_from_id(id);
      envelope.results.push_back(actions::execute(action));
      // A failed change ends the run, while a failed restore lets the following actions go on. The
      // list of results can therefore be shorter than the list of actions.
      if (!envelope.results.back().ok && !is_restore(action)) break;
    }
    envelope.elapsedMs = elapsed_ms(start_);
    if (auto w = write_result_at(*folder_, request->requestId, envelope); !w) return fail_with(w.error());
    ::unlinkat(folder_->fd.get(), folder_->file_name.c_str(), 0);
    // 0 means that the request was processed and answered; whether each action succeeded is in its
    // own result.
    return 0;
  }

 private:
  // One line on standard error and, once the request folder has passed its checks, a failure
  // result that ends the requester's wait.
  int fail_with(const std::string& why) {
    std::fprintf(stderr, "elevated-helper: %s\n", why.c_str());
    // The helper's own checks fail before the folder is opened, so it is tried here once more. If
    // it is refused again, only the line on standard error remains.
    if (!folder_) {
      auto f = open_request_folder(path_, known_invoking_user());
      if (f) folder_ = std::move(*f);
    }
    if (folder_) {
      ElevatedResultEnvelope envelope;
      envelope.protocolVersion = 1;
      // Taken from the file name, because the request may not have been read or parsed yet. The
      // envelope carries no action results.
      envelope.requestId = request_id_from_name(folder_->file_name);
      envelope.elapsedMs = elapsed_ms(start_);
      [[maybe_unused]] auto ignored = write_result_at(*folder_, envelope.requestId, envelope);
    }
    return 1;
  }

  const Clock::time_point start_ = Clock::now();
  fs::path path_;
  // Empty until open_request_folder has accepted the folder, which is what allows a result to be
  // written.
  std::optional<Folder> folder_;
};

}  // namespace

int run(const std::string& request_path) { return Run(request_path).go(); }

Status verify_caller(const RequestFile& r, uid_t invoking) {
  const auto owner = process_owner(r.callerPid);
  if (!owner) return fail("调用方进程不存在或无权访问");
  auto st = procfs::read_stat(r.callerPid);
  auto boot = procfs::boot_time_seconds();
  const long hz = procfs::ticks_per_second();
  if (!st || !boot || hz <= 0) return fail("读取调用方创建时间失败");
  // Milliseconds since 1601. With 100 ticks per second, a boot time of 1,700,000,000 s and 12,345
  // start ticks this is 1,700,000,000,000 + 123,450 + 11,644,473,600,000 = 13,344,473,723,450.
  // Multiplying before dividing keeps the fraction of a second. The comparison is exact, so the
  // requester must arrive at the same millisecond.
  const std::uint64_t created = *boot * 1000 + st->start_ticks * 1000 / static_cast<std::uint64_t>(hz) + kEpochGapMs;
  if (created != r.callerCreationTime) return fail("调用方 PID 复用或身份不符");
  const std::string exe_link = fmt::format("/proc/{}/exe", r.callerPid);
  struct stat caller_exe {
  }, own_exe{};
  // Following this link reaches the file the process is really running, even if another file now
  // stands at its path.
  if (::stat(exe_link.c_str(), &caller_exe) != 0) return fail("无法打开调用方进程");
  std::error_code ec;
  const fs::path image = fs::read_symlink(exe_link, ec);
  if (ec) return fail("读取调用方路径失败");
  // If the running file was deleted, the link's text ends in " (deleted)", which normally names no
  // file, and the call fails here.
  const fs::path actual = fs::canonical(image, ec);
  if (ec) return fail(fmt::format("调用方路径规范化失败：{}", text::error_code_text(ec)));
  // A request may leave the path out; the comparison by device and inode below applies either way.
  if (!r.callerExecutable.empty()) {
    const fs::path declared = fs::canonical(fs::path(r.callerExecutable), ec);
    if (ec) return fail(fmt::format("请求声明的调用方路径无法规范化：{}", text::error_code_text(ec)));
    const std::string a = text::lossy_utf8(actual.string()), d = text::lossy_utf8(declared.string());
    // Lossy decoding can turn different invalid bytes into the same replacement character, so the
    // real path must be valid UTF-8 before the two texts may count as equal.
    if (!text::is_valid_utf8(actual.string()) || !text::iequals_ascii(a, d))
      return fail(fmt::format("调用方路径与请求声明不一致（实际 {}，声明 {}）——拒绝提权", a, d));
  }
  // Only this program itself may ask, and only for the user who confirmed the prompt.
  if (::stat("/proc/self/exe", &own_exe) != 0 || own_exe.st_dev != caller_exe.st_dev ||
      own_exe.st_ino != caller_exe.st_ino)
    return fail("调用方不是本程序——拒绝提权");
  if (*owner != invoking) return fail("调用方不属于发起请求的用户——拒绝提权");
  auto signed_ok = signature_ok(actual);
  if (!signed_ok) return fail(signed_ok.error());
  if (!*signed_ok) return fail("调用方 exe 没有有效的 Ed25519 签名——拒绝提权");
  return {};
}

Status write_result(const fs::path& request_path, const std::string& request_id,
                    const ElevatedResultEnvelope& envelope) {
  if (!request_path.has_parent_path()) return fail("结果文件无父目录");
  // Opens the folder afresh with the full set of checks, since this entry point has no descriptor
  // from an earlier step.
  auto folder = open_request_folder(request_path, known_invoking_user());
  if (!folder) return fail(folder.error());
  return write_result_at(*folder, request_id, envelope);
}

#ifdef VARO_TEST_BUILD
void set_signature_check(std::function<Result<bool>(const fs::path&)> check) {
  std::lock_guard lk(g_seam_mu);
  g_signature_check = std::move(check);
}
void set_after_checks_hook(std::function<void()> hook) {
  std::lock_guard lk(g_seam_mu);
  g_after_checks = std::move(hook);
}
void set_temp_roots(std::vector<fs::path> roots) {
  std::lock_guard lk(g_seam_mu);
  g_temp_roots = std::move(roots);
}
#endif

}  // namespace varo::performance::elevation::helper
