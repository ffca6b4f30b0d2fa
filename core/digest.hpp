#pragma once
// SHA-256 of files and bytes, written as 64 lowercase hexadecimal characters; base64.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::digest {

std::string sha256_hex(std::string_view bytes);
// Reads the file in blocks of `block` bytes. Error: the system's text of the failed open or read.
Result<std::string> sha256_file(const std::filesystem::path& file, std::size_t block = 1 << 20);
// Same, on an open descriptor from its current position to its end.
Result<std::string> sha256_fd(int fd, std::size_t block = 1 << 20);

// MD5, 32 lowercase hexadecimal characters: only for services that sign requests with it.
std::string md5_hex(std::string_view bytes);

// SipHash-1-3 with both keys zero, 64-bit output: stable names for cache files.
std::uint64_t siphash13(std::string_view bytes);

// RFC 4648 base64 (standard alphabet, "=" padding).
std::string base64(std::string_view bytes);

// A well-formed pin: exactly 64 hexadecimal characters (either case).
bool is_sha256_hex(std::string_view text);

}  // namespace varo::digest
