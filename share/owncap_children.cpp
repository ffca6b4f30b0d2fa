// Minimal registry behind share/children.hpp for the own-capture targets until the full registry
// (with start-up reaping) is linked in its place: same file, one "pid name" line per child.
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "share/children.hpp"

namespace varo::share::children {
namespace {

std::mutex g_mu;

std::optional<std::filesystem::path> registry_file() {
  auto base = paths::product_local_dir();
  if (!base) return std::nullopt;
  return *base / "share" / "capture-children.txt";
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void rewrite(std::uint32_t drop_pid, std::string_view add_line) {
  auto file = registry_file();
  if (!file) return;
  std::lock_guard lk(g_mu);
  std::istringstream in(read_text(*file));
  std::string out, line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::uint32_t pid = 0;
    if (!(ls >> pid) || pid == drop_pid) continue;
    out += line + "\n";
  }
  if (!add_line.empty()) out += std::string(add_line) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  (void)atomic_file::write_file_atomic(*file, out);
}

}  // namespace

void remember_child(std::uint32_t pid, std::string_view name) { rewrite(pid, std::to_string(pid) + " " + std::string(name)); }

void forget_child(std::uint32_t pid) { rewrite(pid, {}); }

bool is_running_as(std::uint32_t pid, std::string_view name) {
  if (pid == 0 || !process::alive(static_cast<int>(pid))) return false;
  auto image = process::image_name(static_cast<int>(pid));
  return image && text::ascii_lower(*image) == text::ascii_lower(name);
}

void kill_process_tree(std::uint32_t pid) {
  if (pid != 0) process::kill_tree(static_cast<int>(pid));
}

}  // namespace varo::share::children
