#include "capture_helper/protocol/protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture_helper/protocol/ascii_text.hpp"
#include "core/io.hpp"

namespace lumo::capture {
namespace {

constexpr std::uint64_t kMaxInputTime = lumo::record::kMaxTime;

bool ValidPictureSize(std::uint32_t w, std::uint32_t h) {
  if (w % 2 || h % 2 || w < 2 || h < 2 || w > 8192 || h > 8192) return false;
  return ((w + 15) / 16) * ((h + 15) / 16) <= 36'864;
}

Outcome<> CheckInputHeader(const RecordHeader& h, bool magic_ok) {
  if (!magic_ok || h.version != 2 || h.layer != 0 || h.length == 0) return FailPlain("Invalid native input envelope");
  if (h.kind == kControl) {
    if (h.flag != 0 || h.timestamp != 0 || h.duration != 0 || h.width != 0 || h.height != 0 ||
        h.length > kMaxControlPayload)
      return FailPlain("Invalid native control envelope");
    return {};
  }
  if ((h.kind != kH264 && h.kind != kVp8) || h.flag > 1 || h.duration == 0 || h.timestamp > kMaxInputTime ||
      h.duration > kMaxInputTime || !ValidPictureSize(h.width, h.height) || h.length > kMaxPayload)
    return FailPlain("Invalid native encoded input");
  return {};
}

// Decimal token with an optional leading minus; nullopt on any other character or overflow.
std::optional<std::int64_t> ParseToken(std::string_view t) {
  bool negative = false;
  if (!t.empty() && t[0] == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

bool RecordWithinLimits(std::uint8_t kind, std::uint64_t duration, std::size_t length) {
  const bool text = kind == kStatus || kind == kOutputError;
  if (length > (text ? kMaxTextPayload : kMaxPayload)) return false;
  if (kind == kFrameBegin ? length != 0 : length == 0) return false;
  if (!text && duration == 0) return false;
  return true;
}

HRESULT ProtocolWriter::WriteAll(const void* data, std::size_t length) {
  varo::io::WriteOptions options;
  options.stop = &stopped_;
  const int error = varo::io::write_all(fd_, data, length, options);
  return error == 0 ? 0 : HresultFromErrno(error);
}

HRESULT ProtocolWriter::WriteRecord(std::uint8_t kind, std::uint8_t flag, std::uint64_t timestamp,
                                    std::uint64_t duration, const void* payload, std::size_t length, std::uint8_t layer,
                                    std::uint16_t width, std::uint16_t height) {
  if (!RecordWithinLimits(kind, duration, length) || (length > 0 && payload == nullptr))
    return HresultFromWin32(win32::kInvalidData);
  const auto head = EncodeHeader({.kind = kind,
                                  .flag = flag,
                                  .layer = layer,
                                  .timestamp = timestamp,
                                  .duration = duration,
                                  .width = width,
                                  .height = height,
                                  .length = static_cast<std::uint32_t>(length)});
  std::lock_guard lock(mutex_);
  HRESULT result = WriteAll(head.data(), head.size());
  if (result < 0) return result;
  return WriteAll(payload, length);
}

HRESULT ProtocolWriter::WriteErrorRecord(std::uint8_t layer, std::string_view text) {
  std::string clean = PrintableAscii(text.substr(0, kMaxTextPayload));
  if (clean.empty()) clean = "Output encoder is unavailable";
  return WriteRecord(kOutputError, 0, 0, 0, clean.data(), clean.size(), layer);
}

HRESULT ProtocolWriter::WriteAudioStatus() {
  static constexpr std::string_view kDoc = R"({"state":"active","audio":true})";
  return WriteRecord(kStatus, 0, 0, 0, kDoc.data(), kDoc.size());
}

Outcome<ControlCommand> ParseControlCommand(std::string_view text) {
  if (text.empty() || text.size() > kMaxControlPayload) return FailPlain("Invalid capture control size");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return FailPlain("Invalid capture control text");
  }
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  auto invalid = [] { return FailPlain("Invalid capture control command"); };
  if (tokens.empty() || tokens[0].size() != 1) return invalid();
  ControlCommand cmd;
  cmd.letter = tokens[0][0];
  auto number = [&](std::size_t index, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
    if (index >= tokens.size()) return std::nullopt;
    const auto v = ParseToken(tokens[index]);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
  };
  std::size_t expected = 1;
  std::optional<std::int64_t> layer = -1, value = 0;
  switch (cmd.letter) {
    case 'A':
      layer = number(1, 0, 5);
      value = number(2, 0, 1);
      expected = 3;
      break;
    case 'B':
      layer = number(1, 0, 5);
      value = number(2, 1'000, 4'294'967'295ll);
      expected = 3;
      break;
    case 'K':
      layer = number(1, -1, 5);
      expected = 2;
      break;
    case 'Q': break;
    default: return invalid();
  }
  if (!layer || !value || tokens.size() != expected) return invalid();
  cmd.layer = static_cast<std::int32_t>(*layer);
  cmd.value = static_cast<std::uint32_t>(*value);
  return cmd;
}

Outcome<std::vector<InputRecord>> RecordAssembler::Feed(const std::uint8_t* data, std::size_t length) {
  std::vector<InputRecord> done;
  while (length > 0) {
    if (fill_ < kHeaderSize) {
      const std::size_t take = std::min(length, kHeaderSize - fill_);
      std::memcpy(header_bytes_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      length -= take;
      if (fill_ < kHeaderSize) break;
      header_ = DecodeHeader(header_bytes_.data());
      VARO_TRY(CheckInputHeader(header_, HasMagic(header_bytes_.data())));
      payload_.clear();
      payload_.reserve(header_.length);
    }
    const std::size_t take = std::min<std::size_t>(length, header_.length - payload_.size());
    payload_.insert(payload_.end(), data, data + take);
    data += take;
    length -= take;
    if (payload_.size() == header_.length) {
      InputRecord rec;
      rec.header = header_;
      rec.payload = std::move(payload_);
      if (header_.kind == kControl)
        rec.control = VARO_TRY(ParseControlCommand(
            std::string_view(reinterpret_cast<const char*>(rec.payload.data()), rec.payload.size())));
      done.push_back(std::move(rec));
      payload_ = {};
      fill_ = 0;
    }
  }
  return done;
}

Outcome<InputRecord> RecordAssembler::EndOfInput() const {
  if (fill_ != 0) return Fail("capture-input-eof", "native input ended within an envelope");
  InputRecord rec;
  rec.header.kind = kControl;
  rec.header.length = 1;
  rec.payload = {'Q'};
  rec.control = ControlCommand{'Q', -1, 0};
  return rec;
}

Outcome<std::vector<InputRecord>> ControlReader::ReadChunk(std::size_t max) {
  std::vector<std::uint8_t> buffer(std::min(max, kReadChunk));
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET) n = 0;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) return std::vector<InputRecord>{};
    else return Fail("capture-control-read", kFailingCode, HresultFromErrno(errno));
  }
  if (n == 0) {
    ended_ = true;
    std::vector<InputRecord> out;
    out.push_back(VARO_TRY(assembler_.EndOfInput()));
    return out;
  }
  return assembler_.Feed(buffer.data(), static_cast<std::size_t>(n));
}

Outcome<std::vector<InputRecord>> ControlReader::PollRecords() {
  if (ended_ || fd_ < 0) return std::vector<InputRecord>{};
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail("capture-control-peek", kFailingCode, HresultFromErrno(errno));
  if (r == 0) return std::vector<InputRecord>{};
  if (p.revents & POLLNVAL) return std::vector<InputRecord>{};  // no standard input at all
  const std::size_t waiting = varo::io::unread_bytes(fd_).value_or(0);
  return ReadChunk(waiting > 0 ? waiting : kReadChunk);
}

Outcome<std::vector<InputRecord>> ControlReader::ReadRecordsBlocking() {
  if (ended_ || fd_ < 0) return std::vector<InputRecord>{};
  return ReadChunk(kReadChunk);
}

Outcome<std::vector<ControlCommand>> ReadControlRecords(ControlReader& reader) {
  std::vector<ControlCommand> out;
  for (auto& rec : VARO_TRY(reader.PollRecords())) {
    if (rec.header.kind != kControl || !rec.control) return FailPlain("Expected a capture control envelope");
    out.push_back(*rec.control);
  }
  return out;
}

std::string OutputFailureText(const Failure& failure) {
  if (failure.Classified()) return failure.stage;
  return failure.detail.empty() ? std::string("Output encoder is unavailable") : failure.detail;
}

std::string OutputUnavailableLine(std::size_t layer, const Failure& failure) {
  if (!failure.Classified()) return {};
  std::string line = fmt::format("result=output-encoder-unavailable layer={} stage={} detail={}", layer, failure.stage,
                                 failure.detail.empty() ? "Unknown exception" : failure.detail);
  if (failure.code < 0) line += " hresult=" + HresultText(failure.code);
  return line;
}

std::string AdapterIdentityText(std::uint32_t high, std::uint32_t low) {
  return fmt::format("0x{:08x}:0x{:08x}", high, low);
}

namespace {

using Json = nlohmann::ordered_json;

Json OutputsJson(const ProductArguments& args) {
  Json outputs = Json::array();
  for (const auto& o : args.outputs)
    outputs.push_back(Json{{"width", o.width}, {"height", o.height}, {"fps", o.fps}, {"bitrate", o.bitrate}});
  return outputs;
}

const char* CodecName(bool hardware_only) { return hardware_only ? "h264" : "vp8"; }

}  // namespace

std::string BuildStartingStatus(const ProductArguments& args, const StartingStatusInfo& info) {
  Json doc{{"state", "starting"},
           {"hardwareOnly", info.hardware_only},
           {"codec", CodecName(info.hardware_only)},
           {"adapterIndex", info.adapter_index},
           {"adapterName", AsciiNarrow(info.adapter_name)},
           {"adapterIdentity", PrintableAscii(info.adapter_identity)},
           {"encoderName", PrintableAscii(info.encoder_name)},
           {"encoderIdentity", PrintableAscii(info.encoder_identity)}};
  if (info.hardware_only && info.encoder_index) doc["encoderIndex"] = *info.encoder_index;
  doc["outputs"] = OutputsJson(args);
  return doc.dump();
}

std::string BuildActiveStatus(const ProductArguments& args, const std::optional<std::string>& profile_level_id) {
  Json doc{{"state", "active"},
           {"hardwareOnly", profile_level_id.has_value()},
           {"codec", CodecName(profile_level_id.has_value())}};
  if (profile_level_id) doc["profileLevelId"] = *profile_level_id;
  doc["width"] = args.source.width;
  doc["height"] = args.source.height;
  doc["fps"] = args.source.fps;
  doc["outputs"] = OutputsJson(args);
  return doc.dump();
}

void WriteDiagnosticLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // Best effort: there is nowhere left to report a failure to write standard error.
  static_cast<void>(varo::io::write_all(2, text.data(), text.size()));
}

}  // namespace lumo::capture
