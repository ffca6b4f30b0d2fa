#pragma once
// The request that starts a share, or switches a running one to another window or display, as the
// user interface sends it: read from its JSON form with exact types and defaults. Checking the
// values is validation's work (validate.hpp); this only reads the record.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::share {

struct ShareStartRequest {
  std::string kind;
  std::string sourceId;
  std::uint32_t pid = 0;
  std::string creationTime;
  std::string resolution;
  std::uint16_t fps = 0;
  std::uint32_t bitrate = 0;
  std::string preference;
  std::string codec;
  std::uint32_t adapterIndex = 0;
  std::uint32_t mftIndex = 0;
  bool audio = false;
  bool pauseWhenIdle = true;
  bool publicLink = false;
  std::string videoSource;
  std::string encoder;
  std::string sourceTitle;
  std::uint32_t displayIndex = 0;
  std::optional<std::string> room;
  std::optional<std::string> token;
  std::optional<std::uint16_t> port;
  std::string bindAddress;
  bool microphone = false;
  std::optional<std::string> microphoneDevice;

  // Reads the JSON object (or the array of the 24 values in field order). The error is the
  // reader's message: "missing field `kind`", "invalid type: string \"30\", expected u16", …
  static Result<ShareStartRequest> deserialize(const nlohmann::json& value);
};

}  // namespace varo::share
