#include "capture_helper/protocol.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "capture_helper/text.hpp"

namespace lumo::capture {
namespace {

constexpr std::uint64_t kMaxInputTime = lumo::record::kMaxTime;

bool ValidPictureSize(std::uint32_t w, std::uint32_t h) {
  if (w % 2 || h % 2 || w < 2 || h < 2 || w > 8192 || h > 8192) return false;
  return ((w + 15) / 16) * ((h + 15) / 16) <= 36'864;
}

void CheckInputHeader(const RecordHeader& h, bool magic_ok) {
  if (!magic_ok || h.version != 2 || h.layer != 0 || h.length == 0)
    throw std::runtime_error("Invalid native input envelope");
  if (h.kind == kControl) {
    if (h.flag != 0 || h.timestamp != 0 || h.duration != 0 || h.width != 0 || h.height != 0 ||
        h.length > kMaxControlPayload)
      throw std::runtime_error("Invalid native control envelope");
    return;
  }
  if ((h.kind != kH264 && h.kind != kVp8) || h.flag > 1 || h.duration == 0 || h.timestamp > kMaxInputTime ||
      h.duration > kMaxInputTime || !ValidPictureSize(h.width, h.height) || h.length > kMaxPayload)
    throw std::runtime_error("Invalid native encoded input");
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

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const RecordHeader& h) { return lumo::record::encode_header(h); }

RecordHeader DecodeHeader(const std::uint8_t* b, bool& magic_ok) {
  magic_ok = lumo::record::has_magic(b);
  return lumo::record::decode_header(b);
}

std::vector<std::uint8_t> EncodeRecord(const RecordHeader& h, std::string_view payload) {
  return lumo::record::encode_record(h, payload);
}

bool RecordWithinLimits(std::uint8_t kind, std::uint64_t duration, std::size_t length) {
  const bool text = kind == kStatus || kind == kOutputError;
  if (length > (text ? kMaxTextPayload : kMaxPayload)) return false;
  if (kind == kFrameBegin ? length != 0 : length == 0) return false;
  if (!text && duration == 0) return false;
  return true;
}

HRESULT ProtocolWriter::WriteAll(const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    if (stopped_.load()) return HresultFromWin32(win32::operation_aborted);
    const ssize_t n = ::write(fd_, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HresultFromErrno(errno);
    }
    if (n == 0) return HresultFromWin32(win32::write_fault);
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

HRESULT ProtocolWriter::WriteRecord(std::uint8_t kind, std::uint8_t flag, std::uint64_t timestamp,
                                    std::uint64_t duration, const void* payload, std::size_t length,
                                    std::uint8_t layer, std::uint16_t width, std::uint16_t height) {
  if (!RecordWithinLimits(kind, duration, length) || (length > 0 && payload == nullptr))
    return HresultFromWin32(win32::invalid_data);
  const auto head = EncodeHeader({.kind = kind, .flag = flag, .layer = layer, .timestamp = timestamp,
                                  .duration = duration, .width = width, .height = height,
                                  .length = static_cast<std::uint32_t>(length)});
  std::lock_guard lock(mutex_);
  HRESULT result = WriteAll(head.data(), head.size());
  if (result < 0) return result;
  return WriteAll(static_cast<const std::uint8_t*>(payload), length);
}

HRESULT ProtocolWriter::WriteErrorRecord(std::uint8_t layer, std::string_view text) {
  std::string clean(text.substr(0, kMaxTextPayload));
  for (char& c : clean) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = '?';
  }
  if (clean.empty()) clean = "Output encoder is unavailable";
  return WriteRecord(kOutputError, 0, 0, 0, clean.data(), clean.size(), layer);
}

HRESULT ProtocolWriter::WriteAudioStatus() {
  static constexpr std::string_view kDoc = R"({"state":"active","audio":true})";
  return WriteRecord(kStatus, 0, 0, 0, kDoc.data(), kDoc.size());
}

ControlCommand ParseControlCommand(std::string_view text) {
  if (text.empty() || text.size() > kMaxControlPayload) throw std::runtime_error("Invalid capture control size");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) throw std::runtime_error("Invalid capture control text");
  }
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  auto fail = [] { return std::runtime_error("Invalid capture control command"); };
  if (tokens.empty() || tokens[0].size() != 1) throw fail();
  ControlCommand cmd;
  cmd.letter = tokens[0][0];
  auto number = [&](std::size_t index, std::int64_t lo, std::int64_t hi) {
    if (index >= tokens.size()) throw fail();
    const auto v = ParseToken(tokens[index]);
    if (!v || *v < lo || *v > hi) throw fail();
    return *v;
  };
  std::size_t expected = 1;
  switch (cmd.letter) {
    case 'A':
      cmd.layer = static_cast<std::int32_t>(number(1, 0, 5));
      cmd.value = static_cast<std::uint32_t>(number(2, 0, 1));
      expected = 3;
      break;
    case 'B':
      cmd.layer = static_cast<std::int32_t>(number(1, 0, 5));
      cmd.value = static_cast<std::uint32_t>(number(2, 1'000, 4'294'967'295ll));
      expected = 3;
      break;
    case 'K':
      cmd.layer = static_cast<std::int32_t>(number(1, -1, 5));
      expected = 2;
      break;
    case 'Q':
      break;
    default:
      throw fail();
  }
  if (tokens.size() != expected) throw fail();
  return cmd;
}

std::vector<InputRecord> RecordAssembler::Feed(const std::uint8_t* data, std::size_t length) {
  std::vector<InputRecord> done;
  while (length > 0) {
    if (fill_ < kHeaderSize) {
      const std::size_t take = std::min(length, kHeaderSize - fill_);
      std::memcpy(header_bytes_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      length -= take;
      if (fill_ < kHeaderSize) break;
      bool magic_ok = false;
      header_ = DecodeHeader(header_bytes_.data(), magic_ok);
      CheckInputHeader(header_, magic_ok);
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
        rec.control = ParseControlCommand(
            std::string_view(reinterpret_cast<const char*>(rec.payload.data()), rec.payload.size()));
      done.push_back(std::move(rec));
      payload_ = {};
      fill_ = 0;
    }
  }
  return done;
}

InputRecord RecordAssembler::EndOfInput() const {
  if (fill_ != 0) throw GateFailure("capture-input-eof", "native input ended within an envelope", 0);
  InputRecord rec;
  rec.header.kind = kControl;
  rec.header.length = 1;
  rec.payload = {'Q'};
  rec.control = ControlCommand{'Q', -1, 0};
  return rec;
}

std::vector<InputRecord> ControlReader::ReadChunk(std::size_t max) {
  std::vector<std::uint8_t> buffer(std::min(max, kReadChunk));
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET) n = 0;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    else ThrowIfFailed(HresultFromErrno(errno), "capture-control-read");
  }
  if (n == 0) {
    ended_ = true;
    std::vector<InputRecord> out;
    out.push_back(assembler_.EndOfInput());
    return out;
  }
  return assembler_.Feed(buffer.data(), static_cast<std::size_t>(n));
}

std::vector<InputRecord> ControlReader::PollRecords() {
  if (ended_ || fd_ < 0) return {};
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) ThrowIfFailed(HresultFromErrno(errno), "capture-control-peek");
  if (r == 0) return {};
  if (p.revents & POLLNVAL) return {};  // no standard input at all
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) waiting = static_cast<int>(kReadChunk);
  return ReadChunk(static_cast<std::size_t>(waiting));
}

std::vector<InputRecord> ControlReader::ReadRecordsBlocking() {
  if (ended_ || fd_ < 0) return {};
  return ReadChunk(kReadChunk);
}

std::vector<ControlCommand> ReadControlRecords(ControlReader& reader) {
  std::vector<ControlCommand> out;
  for (auto& rec : reader.PollRecords()) {
    if (rec.header.kind != kControl || !rec.control) throw std::runtime_error("Expected a capture control envelope");
    out.push_back(*rec.control);
  }
  return out;
}

std::string OutputFailureText(const std::exception* failure) {
  if (const auto* gate = dynamic_cast<const GateFailure*>(failure)) return gate->stage();
  if (failure) return failure->what();
  return "Output encoder is unavailable";
}

std::string OutputEncoderUnavailableLine(int layer, const GateFailure& failure) {
  const std::string detail = *failure.what() ? failure.what() : "Unknown exception";
  std::string line = fmt::format("result=output-encoder-unavailable layer={} stage={} detail={}", layer,
                                 failure.stage(), detail);
  if (failure.hresult() < 0) line += " hresult=" + HresultText(failure.hresult());
  return line;
}

std::string AdapterIdentityText(std::uint32_t high, std::uint32_t low) {
  return fmt::format("0x{:08x}:0x{:08x}", high, low);
}

namespace {
std::string OutputsJson(const ProductArguments& args) {
  std::string s = "[";
  for (std::size_t i = 0; i < args.outputs.size(); ++i) {
    const auto& o = args.outputs[i];
    if (i) s += ',';
    s += fmt::format(R"({{"width":{},"height":{},"fps":{},"bitrate":{}}})", o.width, o.height, o.fps, o.bitrate);
  }
  return s + "]";
}

const char* CodecName(bool hardware_only) { return hardware_only ? "h264" : "vp8"; }
}  // namespace

std::string BuildStartingStatus(const ProductArguments& args, const StartingStatusInfo& info) {
  std::string doc = fmt::format(
      R"({{"state":"starting","hardwareOnly":{},"codec":"{}","adapterIndex":{},"adapterName":{},)"
      R"("adapterIdentity":{},"encoderName":{},"encoderIdentity":{},)",
      info.hardware_only, CodecName(info.hardware_only), info.adapter_index,
      JsonQuote(AsciiNarrow(info.adapter_name)), JsonQuote(info.adapter_identity), JsonQuote(info.encoder_name),
      JsonQuote(info.encoder_identity));
  if (info.hardware_only && info.encoder_index) doc += fmt::format(R"("encoderIndex":{},)", *info.encoder_index);
  return doc + R"("outputs":)" + OutputsJson(args) + "}";
}

std::string BuildActiveStatus(const ProductArguments& args, bool hardware_only, const std::uint8_t* unit,
                              std::size_t length) {
  std::string doc = fmt::format(R"({{"state":"active","hardwareOnly":{},"codec":"{}",)", hardware_only,
                                CodecName(hardware_only));
  if (hardware_only) {
    std::optional<std::array<std::uint8_t, 3>> profile;
    for (std::size_t i = 0; i + 3 < length; ++i) {
      if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
      const std::size_t nal = i + 3;
      if ((unit[nal] & 0x1F) == 7 && nal + 3 < length) {
        const std::array<std::uint8_t, 3> bytes{unit[nal + 1], unit[nal + 2], unit[nal + 3]};
        if (profile && *profile != bytes)
          ThrowGateFailure("bitstream-sps-consistency", "one access unit contained conflicting SPS profile bytes");
        profile = bytes;
      }
    }
    if (!profile) ThrowGateFailure("capture-active-profile", "first H264 output did not carry an SPS profile");
    doc += fmt::format(R"("profileLevelId":"{:02x}{:02x}{:02x}",)", (*profile)[0], (*profile)[1], (*profile)[2]);
  }
  return doc + fmt::format(R"("width":{},"height":{},"fps":{},"outputs":)", args.source.width, args.source.height,
                           args.source.fps) +
         OutputsJson(args) + "}";
}

void WriteDiagnosticLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace lumo::capture
