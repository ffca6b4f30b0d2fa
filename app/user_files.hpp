#pragma once
// Reading and writing files that the user picked in the file dialog: absolute paths with an
// allowed extension only, capped sizes, and whole-file replacement through a temporary file.
// Besides the system folders, the program's own private folders (session, settings, journals)
// and network locations are refused: a page must not reach them through these commands.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::user_files {

inline constexpr std::uint64_t kMaxReadBytes = 8ull << 20;
inline constexpr std::uint64_t kMaxTextWriteBytes = 10ull << 20;
inline constexpr std::uint64_t kMaxBinaryWriteBytes = 20ull << 20;

inline const std::vector<std::string_view> kTextExtensions = {"csv", "json", "txt"};
inline const std::vector<std::string_view> kBinaryExtensions = {"png"};

inline constexpr std::string_view kInvalidPath = "文件路径无效";
inline constexpr std::string_view kNotAbsolute = "只允许绝对路径（请通过系统文件对话框选择）";
inline constexpr std::string_view kSystemFolder =
    "导出目标不能位于系统或程序目录（/bin、/etc、/usr、/opt、/proc、/sys 等），请选择其他位置。";
inline constexpr std::string_view kIsFolder = "导出目标是一个目录，请选择文件路径。";
inline constexpr std::string_view kPrivateFolder = "不能读写本程序的私有数据目录，请选择其他位置。";
inline constexpr std::string_view kNetworkPath = "不允许读写网络位置上的文件，请选择本机上的位置。";
inline constexpr std::string_view kNoFolder = "保存位置的文件夹不存在，请选择已有的文件夹。";
inline constexpr std::string_view kSymlink = "不能读写符号链接，请选择它指向的实际文件。";
inline constexpr std::string_view kReadFolder = "所选路径是一个目录，请选择文件。";
inline constexpr std::string_view kNotRegular = "所选路径不是普通文件（可能是管道或设备），拒绝读写。";

Result<std::string> validate_user_file_path(std::string_view path, bool for_write,
                                            const std::vector<std::string_view>& allowed);
bool path_in_system_folder(const std::filesystem::path& path);
// The canonical app-private folders that user files may not touch.
bool path_in_private_folder(const std::filesystem::path& resolved);
bool path_on_network(const std::filesystem::path& path);
// Whether the mount that holds `resolved` (per a /proc/self/mountinfo text) is a network file system.
bool mount_is_network(std::string_view mountinfo, const std::filesystem::path& resolved);

Status write_file_replace(const std::filesystem::path& target, std::span<const unsigned char> bytes);
Result<std::string> read_file_limited(const std::filesystem::path& path);

}  // namespace varo::user_files
