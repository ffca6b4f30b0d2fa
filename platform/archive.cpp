#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/library.hpp"
#include "core/text.hpp"

namespace varo::platform::archive {

namespace fs = std::filesystem;

namespace {

// libarchive (and the compression and ACL libraries it brings) loads with the first archive
// unpacked: most starts never unpack one.
struct Archive {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_all) read_support_filter_all;
  decltype(&::archive_read_support_format_all) read_support_format_all;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_write_disk_new) write_disk_new;
  decltype(&::archive_write_disk_set_options) write_disk_set_options;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data_block) write_data_block;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_set_pathname) entry_set_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_size) entry_size;
};

Result<Archive> open_archive() {
  Archive a{};
  auto lib = VARO_TRY(library::Library::open(VARO_ARCHIVE_SONAME, "压缩包组件"));
  lib.bind(a.read_new, "archive_read_new");
  lib.bind(a.read_free, "archive_read_free");
  lib.bind(a.read_support_filter_all, "archive_read_support_filter_all");
  lib.bind(a.read_support_format_all, "archive_read_support_format_all");
  lib.bind(a.read_open_filename, "archive_read_open_filename");
  lib.bind(a.read_next_header, "archive_read_next_header");
  lib.bind(a.read_data_block, "archive_read_data_block");
  lib.bind(a.write_disk_new, "archive_write_disk_new");
  lib.bind(a.write_disk_set_options, "archive_write_disk_set_options");
  lib.bind(a.write_header, "archive_write_header");
  lib.bind(a.write_data_block, "archive_write_data_block");
  lib.bind(a.write_finish_entry, "archive_write_finish_entry");
  lib.bind(a.write_close, "archive_write_close");
  lib.bind(a.write_free, "archive_write_free");
  lib.bind(a.error_string, "archive_error_string");
  lib.bind(a.entry_pathname, "archive_entry_pathname");
  lib.bind(a.entry_set_pathname, "archive_entry_set_pathname");
  lib.bind(a.entry_filetype, "archive_entry_filetype");
  lib.bind(a.entry_hardlink, "archive_entry_hardlink");
  lib.bind(a.entry_set_hardlink, "archive_entry_set_hardlink");
  lib.bind(a.entry_symlink, "archive_entry_symlink");
  lib.bind(a.entry_size, "archive_entry_size");
  VARO_TRY(lib.complete());
  return a;
}

constinit library::OnFirstUse<Archive> g_archive{open_archive};

// Only called once the library is known to have loaded.
const Archive& la() { return *g_archive; }

struct ReadFree {
  void operator()(struct archive* a) const { la().read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { la().write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadFree>;
using Writer = std::unique_ptr<struct archive, WriteFree>;

std::string err_text(struct archive* a) {
  const char* e = la().error_string(a);
  return e ? e : "未知错误";
}

// Path components after dropping "." and empty ones; none when a ".." would climb above the start.
std::optional<std::vector<std::string>> components(const std::string& path, std::vector<std::string> base = {}) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.push_back(part);
  }
  return base;
}

}  // namespace

bool safe_entry_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  if (path.find('\0') != std::string::npos) return false;
  std::size_t pos = 0;
  bool any = false;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (part == "..") return false;
    if (!part.empty() && part != ".") any = true;
  }
  return any;
}

bool safe_link_target(const std::string& entry_path, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string::npos) return false;
  auto entry = components(entry_path);
  if (!entry || entry->empty()) return false;
  entry->pop_back();  // the link's own folder
  return components(target, *entry).has_value();
}

Status extract(const fs::path& archive_path, const fs::path& dest, std::chrono::steady_clock::time_point deadline,
               ExtractOptions options) {
  VARO_TRY(g_archive.get());
  Reader in(la().read_new());
  Writer out(la().write_disk_new());
  if (!in || !out) return fail("无法打开压缩包：内存不足");
  la().read_support_filter_all(in.get());
  la().read_support_format_all(in.get());
  // No owners, no permission extras (set-user-id and the like), and libarchive's own refusals on
  // top of the checks below. Entries are written at absolute paths under the destination, which
  // is why absolute paths are checked here rather than by libarchive.
  la().write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (la().read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(fmt::format("无法打开压缩包：{}", err_text(in.get())));
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(fmt::format("无法打开解压目录：{}", text::error_code_text(ec)));
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("超时");
    archive_entry* entry = nullptr;
    int r = la().read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(fmt::format("读取压缩包失败：{}", err_text(in.get())));
    const char* raw = la().entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto type = la().entry_filetype(entry);
    // "./": the destination itself, which exists already.
    if (type == AE_IFDIR && !name.empty() && name.find_first_not_of("./") == std::string::npos &&
        name.find("..") == std::string::npos)
      continue;
    if (!safe_entry_path(name)) return fail(fmt::format("压缩包内的路径越出目标文件夹：{}", name));
    if (options.refuse_links && (la().entry_hardlink(entry) || type == AE_IFLNK))
      return fail(fmt::format("压缩包内不允许有链接：{}", name));
    if (const char* hard = la().entry_hardlink(entry)) {
      if (!safe_entry_path(hard)) return fail(fmt::format("压缩包内的链接指向目标文件夹以外：{} -> {}", name, hard));
      la().entry_set_hardlink(entry, (root / hard).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = la().entry_symlink(entry);
      if (!target || !safe_link_target(name, target))
        return fail(fmt::format("压缩包内的链接指向目标文件夹以外：{} -> {}", name, target ? target : ""));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("压缩包内有不支持的条目类型：{}", name));
    }
    la().entry_set_pathname(entry, (root / name).c_str());
    r = la().write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return fail(fmt::format("写出 {} 失败：{}", name, err_text(out.get())));
    if (la().entry_size(entry) > 0 && type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return fail("超时");
        r = la().read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(fmt::format("读取 {} 失败：{}", name, err_text(in.get())));
        if (la().write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return fail(fmt::format("写出 {} 失败：{}", name, err_text(out.get())));
      }
    }
    if (la().write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(fmt::format("写出 {} 失败：{}", name, err_text(out.get())));
  }
  if (la().write_close(out.get()) < ARCHIVE_WARN) return fail(fmt::format("写出失败：{}", err_text(out.get())));
  return {};
}

}  // namespace varo::platform::archive
