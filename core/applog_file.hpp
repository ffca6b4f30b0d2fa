#pragma once
// How the log writers open their files, for the tests of what can stand under a log's name.
#include <cstdio>
#include <filesystem>
#include <string>

namespace varo::applog::testing {

// Opens the log `name` in `folder` as the file writers do (what is no log there is set aside and a
// new log started, whose first line says so); the caller closes it.
std::FILE* open_log(const std::filesystem::path& folder, const std::string& name);

}  // namespace varo::applog::testing
