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

#include "capture_helper/arguments.hpp"
#include "capture_helper/gate_failure.hpp"
#include "capture_helper/record_format.hpp"

namespace lumo::capture {

using RecordKind = lumo::record::Kind;
using enum lumo::record::Kind;

using lumo::record::kHeaderSize;
using lumo::record::kMaxControlPayload;
using lumo::record::kMaxPayload;
using lumo::record::kMaxTextPayload;
inline constexpr std::size_t kReadChunk = 32768;

using RecordHeader = lumo::record::Header;

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const RecordHeader& h);
// Decodes the fields; `magic_ok` tells whether the first four bytes read "SMED".
RecordHeader DecodeHeader(const std::uint8_t* bytes, bool& magic_ok);

// A whole record as bytes (tests, the record dumper, parents written in this code base).
std::vector<std::uint8_t> EncodeRecord(const RecordHeader& h, std::string_view payload);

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
  HRESULT WriteAll(const std::uint8_t* data, std::size_t length);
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

// Throws std::runtime_error with the protocol's fixed texts.
ControlCommand ParseControlCommand(std::string_view text);

struct InputRecord {
  RecordHeader header;
  std::vector<std::uint8_t> payload;
  std::optional<ControlCommand> control;  // parsed at once for kind 7
};

// Turns chunks of standard-input bytes into checked records; a record may span chunks.
class RecordAssembler {
 public:
  std::vector<InputRecord> Feed(const std::uint8_t* data, std::size_t length);
  // End of input: a synthetic "Q" between records, GateFailure "capture-input-eof" inside one.
  InputRecord EndOfInput() const;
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
  std::vector<InputRecord> PollRecords();
  // Blocking form: waits for data (or end of input).
  std::vector<InputRecord> ReadRecordsBlocking();
  bool ended() const { return ended_; }
  int fd() const { return fd_; }

 private:
  std::vector<InputRecord> ReadChunk(std::size_t max);
  int fd_;
  bool ended_ = false;
  RecordAssembler assembler_;
};

// Every finished record must be a control record; returns the commands in order.
std::vector<ControlCommand> ReadControlRecords(ControlReader& reader);

// The per-output failure text and its diagnostic line.
std::string OutputFailureText(const std::exception* failure);
std::string OutputEncoderUnavailableLine(int layer, const GateFailure& failure);

// The video status documents (kind 3), built from plain values so any encoder can feed them.
struct StartingStatusInfo {
  bool hardware_only = false;
  std::uint32_t adapter_index = 0;
  std::string adapter_name;      // narrowed with AsciiNarrow before quoting
  std::string adapter_identity;  // "0x%08x:0x%08x"
  std::string encoder_name;
  std::string encoder_identity;
  std::optional<std::uint32_t> encoder_index;  // hardware encoders only
};
std::string BuildStartingStatus(const ProductArguments& args, const StartingStatusInfo& info);
// Throws GateFailure "capture-active-profile" / "bitstream-sps-consistency" for H.264.
std::string BuildActiveStatus(const ProductArguments& args, bool hardware_only, const std::uint8_t* unit,
                              std::size_t length);
std::string AdapterIdentityText(std::uint32_t high, std::uint32_t low);

// Writes one line (a line feed is added) to standard error in one write.
void WriteDiagnosticLine(std::string_view line);

}  // namespace lumo::capture
