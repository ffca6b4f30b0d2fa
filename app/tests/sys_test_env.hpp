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

#include "core/command_registry.hpp"
#include "core/result.hpp"

namespace varo::systest {

// The whole command table, bound as in the application.
commands::CommandRegistry& registry();
// Calls one command with a JSON payload; `data` becomes the byte array of save_binary_file.
Result<nlohmann::ordered_json> call(std::string_view name, const nlohmann::ordered_json& args,
                                    std::vector<std::uint8_t> data = {});

}  // namespace varo::systest
