#pragma once
// Unpacking a downloaded archive (.zip, .tar.xz and the other formats libarchive reads) into a
// folder, refusing every entry that would land outside it: absolute paths, ".." components, links
// whose target leaves the folder, and anything that is not a file, folder or link. Stands in for the
// archive expansion the desktop system offers elsewhere.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace varo::platform::archive {

struct ExtractOptions {
  // Refuse symbolic and hard links too, wherever they point (a program tree that will be run).
  bool refuse_links = false;
};

// Unpacks `archive` into the existing folder `dest`. Errors: "无法打开压缩包：{}" when it cannot be
// read at all, "超时" when `deadline` passes, else a text naming the refused or failed entry.
Status extract(const std::filesystem::path& archive, const std::filesystem::path& dest,
               std::chrono::steady_clock::time_point deadline, ExtractOptions options = {});

// Whether an entry's path (as the archive names it) stays inside the destination: relative, no ".."
// component. An empty path or one of only "." is refused too.
bool safe_entry_path(const std::string& path);
// Whether a symbolic link at `entry_path` pointing to `target` stays inside the destination.
bool safe_link_target(const std::string& entry_path, const std::string& target);

}  // namespace varo::platform::archive
