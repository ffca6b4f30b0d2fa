#pragma once
// The record stream between the helper and its parent: 32-byte big-endian headers
// ("SMED", version 2) on standard output and standard input, the control texts,
// the status documents and the diagnostic lines on standard error.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"
#include "capture_helper/protocol/record_format.hpp"

namespace lumo::capture {

using RecordKind = lumo::record::Kind;
using enum lumo::record::Kind;

using lumo::record::kHeaderSize;
using lumo::record::kMaxControlPayload;
using lumo::record::kMaxPayload;
using lumo::record::kMaxTextPayload;
inline constexpr std::size_t kReadChunk = 32768;

using RecordHeader = lumo::record::Header;
using lumo::record::DecodeHeader;
using lumo::record::EncodeHeader;
using lumo::record::EncodeRecord;
using lumo::record::HasMagic;

// The writer's limits; returns true when a record with these fields may be written.
bool RecordWithinLimits(std::uint8_t kind, std::uint64_t duration, std::size_t length);

class ProtocolWriter {
 public:
  explicit ProtocolWriter(int fd) : fd_(fd) {}
  ProtocolWriter(const ProtocolWriter&) = delete;
  ProtocolWriter& operator=(const ProtocolWriter&) = delete;

  HRESULT WriteRecord(std::uint8_t kind, std::uint8_t flag, std::uint64_t timestamp, std::uint64_t duration,
                      const void* payload, std::size_t length, std::uint8_t layer = 0, std::uint16_t width = 0,
                      std::uint16_t height = 0);
  HRESULT WriteErrorRecord(std::uint8_t layer, std::string_view text);
  HRESULT WriteAudioStatus();
  void Stop() { stopped_.exchange(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  HRESULT WriteAll(const void* data, std::size_t length);
  int fd_;
  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
};

struct ControlCommand {
  char letter = 0;
  std::int32_t layer = -1;
  std::uint32_t value = 0;
  bool operator==(const ControlCommand&) const = default;
};

// Refused with the protocol's fixed texts (failures without a stage).
Outcome<ControlCommand> ParseControlCommand(std::string_view text);

struct InputRecord {
  RecordHeader header;
  std::vector<std::uint8_t> payload;
  std::optional<ControlCommand> control;  // parsed at once for kind 7
};

// Turns chunks of standard-input bytes into checked records; a record may span chunks.
class RecordAssembler {
 public:
  Outcome<std::vector<InputRecord>> Feed(const std::uint8_t* data, std::size_t length);
  // End of input: a synthetic "Q" between records, a failure "capture-input-eof" inside one.
  Outcome<InputRecord> EndOfInput() const;
  bool idle() const { return fill_ == 0; }

 private:
  std::array<std::uint8_t, kHeaderSize> header_bytes_{};
  std::size_t fill_ = 0;
  RecordHeader header_{};
  std::vector<std::uint8_t> payload_;
};

// Polling reader of control records on a file descriptor (standard input).
class ControlReader {
 public:
  explicit ControlReader(int fd) : fd_(fd) {}
  // Reads whatever is waiting without blocking; returns the finished records.
  Outcome<std::vector<InputRecord>> PollRecords();
  // Blocking form: waits for data (or end of input).
  Outcome<std::vector<InputRecord>> ReadRecordsBlocking();
  bool ended() const { return ended_; }
  int fd() const { return fd_; }

 private:
  Outcome<std::vector<InputRecord>> ReadChunk(std::size_t max);
  int fd_;
  bool ended_ = false;
  RecordAssembler assembler_;
};

// Every finished record must be a control record; returns the commands in order.
Outcome<std::vector<ControlCommand>> ReadControlRecords(ControlReader& reader);

// The error record's text of a failed output: a failure's stage, or its detail when it has none.
std::string OutputFailureText(const Failure& failure);
// The "result=output-encoder-unavailable" line of a failure with a stage; empty otherwise.
std::string OutputUnavailableLine(std::size_t layer, const Failure& failure);

// The video status documents (kind 3), built from plain values so any encoder can feed them.
struct StartingStatusInfo {
  bool hardware_only = false;
  std::uint32_t adapter_index = 0;
  std::string adapter_name;      // narrowed with AsciiNarrow
  std::string adapter_identity;  // "0x%08x:0x%08x"
  std::string encoder_name;
  std::string encoder_identity;
  std::optional<std::uint32_t> encoder_index;  // hardware encoders only
};
std::string BuildStartingStatus(const ProductArguments& args, const StartingStatusInfo& info);
// `profile_level_id`: the first H.264 unit's SPS profile bytes ("42c01f"); none for VP8.
std::string BuildActiveStatus(const ProductArguments& args, const std::optional<std::string>& profile_level_id);
std::string AdapterIdentityText(std::uint32_t high, std::uint32_t low);

// Writes one line (a line feed is added) to standard error in one write: the parent keeps a
// tail of these.
void WriteDiagnosticLine(std::string_view line);

}  // namespace lumo::capture
