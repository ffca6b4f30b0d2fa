#include "app/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::user_files {

namespace fs = std::filesystem;

namespace {

std::string describe(int err) { return text::errno_text(err); }

bool starts_with_network_prefix(std::string_view text) { return text.starts_with("//"); }

// Equal to the folder or inside it.
bool within(const fs::path& p, const fs::path& folder) {
  const std::string a = p.string();
  std::string b = folder.string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (a == b) return true;
  if (b == "/") return true;
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

// The folders of the operating system and of installed programs. The variables the program knows
// from its first platform count when they are set; the usual system trees count always.
std::vector<fs::path> system_folders() {
  std::vector<fs::path> out;
  for (const char* var : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)"}) {
    const char* v = std::getenv(var);
    if (!v || !*v || !varo::text::is_valid_utf8(v)) continue;
    std::error_code ec;
    auto c = fs::canonical(v, ec);
    if (!ec) out.push_back(c);
  }
  for (const char* dir : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/proc",
                          "/sbin", "/sys", "/usr"}) {
    std::error_code ec;
    auto c = fs::canonical(dir, ec);
    if (!ec) out.push_back(c);
  }
  return out;
}

std::optional<std::string> extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return varo::text::ascii_lower(name.substr(dot + 1));
}

// Mount-table field with its octal escapes ("\040" for a space) resolved.
std::string unescape_mount_field(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      auto d = f.substr(i + 1, 3);
      if (d.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

bool network_fs_type(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kTypes = {
      "nfs",       "nfs4",   "cifs",  "smb3",       "smbfs",       "ncpfs",           "afs",      "coda", "ceph",
      "glusterfs", "lustre", "davfs", "fuse.sshfs", "fuse.rclone", "fuse.gvfsd-fuse", "fuse.s3fs"};
  for (auto t : kTypes)
    if (type == t) return true;
  return false;
}

// The nearest part of the path that exists, resolved.
fs::path resolve_existing_prefix(const fs::path& p) {
  std::error_code ec;
  auto w = fs::weakly_canonical(p, ec);
  fs::path cur = ec ? p : w;
  while (!cur.empty()) {
    if (fs::exists(cur, ec)) return cur;
    if (cur == cur.parent_path()) break;
    cur = cur.parent_path();
  }
  return "/";
}

}  // namespace

bool mount_is_network(std::string_view mountinfo, const fs::path& resolved) {
  std::size_t best_len = 0;
  bool best_network = false;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string tok;
    while (ls >> tok) f.push_back(tok);
    std::size_t sep = 0;
    for (std::size_t i = 6; i < f.size(); ++i)
      if (f[i] == "-") {
        sep = i;
        break;
      }
    if (f.size() < 5 || sep == 0 || sep + 1 >= f.size()) continue;
    const fs::path mount = unescape_mount_field(f[4]);
    if (!within(resolved, mount)) continue;
    const std::size_t len = mount.string().size();
    if (len >= best_len) {
      best_len = len;
      best_network = network_fs_type(f[sep + 1]);
    }
  }
  return best_network;
}

bool path_on_network(const fs::path& path) {
  if (starts_with_network_prefix(path.string())) return true;
  const auto mounts = io::read_file("/proc/self/mountinfo");
  if (!mounts) return false;
  return mount_is_network(*mounts, resolve_existing_prefix(path));
}

bool path_in_private_folder(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  for (const auto& dir : {paths::app_local_dir(), paths::app_roaming_dir(), paths::product_local_dir(),
                          paths::product_roaming_dir(), paths::app_cache_dir()}) {
    if (!dir) continue;
    auto d = fs::weakly_canonical(*dir, ec);
    if (ec) d = dir->lexically_normal();
    if (within(resolved, d) || within(path.lexically_normal(), dir->lexically_normal())) return true;
  }
  return false;
}

bool path_in_system_folder(const fs::path& path) {
  if (starts_with_network_prefix(path.string())) return true;
  const fs::path parent = path.parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  const fs::path resolved = fs::canonical(parent, ec);
  if (ec) return true;
  for (const auto& folder : system_folders())
    if (within(resolved, folder)) return true;
  return false;
}

Result<std::string> validate_user_file_path(std::string_view path, bool for_write,
                                            const std::vector<std::string_view>& allowed) {
  const std::string t(text::trim_unicode(path));
  if (t.empty() || text::has_control_char(t)) return fail(std::string(kInvalidPath));
  if (!t.starts_with('/')) return fail(std::string(kNotAbsolute));

  auto ext = extension_of(t);
  bool ok = false;
  for (auto a : allowed)
    if (ext && *ext == a) ok = true;
  if (!ok) {
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) list += (i ? "、" : "") + std::string(allowed[i]);
    return fail(fmt::format("只允许导出/导入 {} 文件", list));
  }

  const fs::path p(t);
  if (for_write) {
    std::error_code ec;
    // A missing folder is its own answer, not a system folder.
    if (!starts_with_network_prefix(t) && !fs::is_directory(p.parent_path(), ec)) return fail(std::string(kNoFolder));
  }
  if (for_write && path_in_system_folder(p)) return fail(std::string(kSystemFolder));
  if (path_on_network(p)) return fail(std::string(kNetworkPath));
  if (path_in_private_folder(p)) return fail(std::string(kPrivateFolder));
  // The final component itself: a link could lead the read or the replace anywhere, and anything
  // but a regular file (a FIFO, a device) would block a worker or is not a file to export into.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(std::string(kSymlink));
    if (S_ISDIR(st.st_mode)) return fail(std::string(for_write ? kIsFolder : kReadFolder));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
  }
  return t;
}

Status write_file_replace(const fs::path& target, std::span<const unsigned char> bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("无法定位文件父目录");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("创建目录失败：{}", text::error_code_text(ec)));
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !varo::text::is_valid_utf8(name)) return fail("文件名无效");

  // The working file is removed on every failure path when it goes out of scope.
  auto temp = atomic_file::WorkingFile::create(parent, name, atomic_file::varotoolkit_names(), 0666);
  if (!temp) return fail(fmt::format("写入临时文件失败：{}", temp.error()));
  // Synced before the rename, like the settings writer: a crash right after a save must not
  // leave the user's file empty.
  if (auto w = temp->write_all(bytes, true); !w) return fail(fmt::format("写入临时文件失败：{}", w.error()));
  if (auto r = temp->rename_onto(target); !r) return fail(fmt::format("替换目标文件失败：{}", r.error()));
  return {};
}

Result<std::string> read_file_limited(const fs::path& path) {
  // Opened without following a final link and without waiting for a writer (a FIFO), then
  // checked on the descriptor itself, so a swap after the path checks changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kSymlink));
    return fail(fmt::format("读取文件失败：{}", describe(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("读取文件失败：{}", describe(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(S_ISDIR(st.st_mode) ? kReadFolder : kNotRegular));
  }
  const auto too_big = [] { return fail(fmt::format("文件超过 {} MB，拒绝读取。", kMaxReadBytes >> 20)); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return too_big();
  }
  std::string data;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("读取文件失败：{}", describe(err)));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (data.size() > kMaxReadBytes) {
      ::close(fd);
      return too_big();
    }
  }
  ::close(fd);
  if (!varo::text::is_valid_utf8(data)) return fail("读取文件失败：文件内容不是有效的 UTF-8 文本");
  return data;
}

}  // namespace varo::user_files
