#pragma once
// Shared by the system-service tests: a private home for the app folders, the autostart folder and
// the log, set before anything reads them.
#include <filesystem>
#include <string>

namespace varo::systest {

// The temporary root every app folder of this test process lives under.
const std::filesystem::path& root();
// Everything written to the main log file so far (after flushing the writer).
std::string log_text();
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view text);

}  // namespace varo::systest

#include <nlohmann/json.hpp>

#include "core/commands.hpp"
#include "core/result.hpp"

namespace varo::systest {

// A registry with this module's six commands declared as the command table has them, and bound.
commands::CommandRegistry& registry();
// Runs one command's async body on the runtime with the given (already decoded) arguments.
Result<nlohmann::json> call(std::string_view name, const nlohmann::json& args,
                            std::vector<std::uint8_t> data = {});

}  // namespace varo::systest
