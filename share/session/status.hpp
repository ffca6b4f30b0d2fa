#pragma once
// The share status the share commands answer with: one record, its JSON form in a fixed key
// order, the idle value, and how it is gathered from a running session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "share/session/session.hpp"

namespace varo::share {

struct SharePublisherStats {
  std::uint64_t viewers = 0, connectedViewers = 0, framesSent = 0, bytesSent = 0, sendFailures = 0;
  std::uint64_t audioChunksSent = 0, audioDcSent = 0, audioSendFailures = 0;
  std::uint64_t pacerEnqueued = 0, pacerQueueDropped = 0, pacerNoViewerDropped = 0, pacerWriterDropped = 0;
  std::uint64_t videoFramesSkipped = 0, videoPacketsSent = 0;
  std::uint64_t audioWriterFull = 0, audioWriterClosed = 0, audioPacketsWritten = 0, audioWriteFailures = 0,
                audioWriteSkipped = 0;
};

struct ShareStatus {
  std::string phase = "idle";
  bool running = false;
  std::string room, inviteUrl, lanInviteUrl, invitePath;
  std::string publicState = "off";
  std::optional<std::string> publicOrigin, publicError;
  std::uint16_t port = 0;
  std::uint64_t viewers = 0, connectedViewers = 0, framesSent = 0, bytesSent = 0;
  SharePublisherStats publisher;
  std::uint64_t uptimeSecs = 0;
  std::string codec, encoder;
  std::uint16_t width = 0, height = 0, fps = 0;
  // What goes out: the encoder may send less than the share was set up for (0: not known yet).
  std::uint16_t sentWidth = 0, sentHeight = 0, sentFps = 0;
  std::uint32_t bitrate = 0;
  bool hardwareOnly = false;
  std::string videoSource = "sidecar";
  std::string selfEncoder, selfEncoderLabel, selfEncoderReason, selfCaptureNote;
  bool encoderReady = false;
  std::uint64_t selfFramesCaptured = 0, selfFramesPushed = 0, selfFramesDropped = 0, selfKeyframes = 0,
                selfRebuilds = 0;
  bool audioEnabled = false;
  std::uint64_t audioChunks = 0, audioBytes = 0, audioViewers = 0, audioSendFailures = 0;
  bool microphoneEnabled = false;
  std::optional<std::string> microphoneLabel, microphoneError;
  std::uint64_t writerDropped = 0;
  bool paused = false;
  std::optional<std::string> pauseError, message;
  // Friends turned away, by what the host is told (the browser's lack and what can be done).
  std::vector<ViewerRefusal> viewerRefusals;
};

// Every key, in the record's order; absent optional texts are null.
nlohmann::ordered_json to_json(const ShareStatus& s);

}  // namespace varo::share

namespace varo::share::commands {

ShareStatus idle_status();

// The live parts of a running session's status, each read under its own lock.
struct ShareStatusParts {
  SharePhase phase = SharePhase::Sharing;
  std::optional<std::string> message;
  std::string room, inviteUrl, lanInviteUrl, invitePath;
  PublicLinkInfo public_link;
  std::uint16_t port = 0;
  std::uint64_t viewers = 0, connectedViewers = 0, framesSent = 0, bytesSent = 0;
  SharePublisherStats publisher;
  std::string codec;
  std::uint16_t width = 0, height = 0, fps = 0;
  SentVideo sent;
  std::uint32_t bitrate = 0;
  VideoSourceMode videoSource = VideoSourceMode::Sidecar;
  std::optional<std::string> selfEncoder, selfEncoderLabel, selfEncoderReason, selfCaptureNote;
  std::uint64_t selfFramesCaptured = 0, selfFramesPushed = 0, selfFramesDropped = 0, selfKeyframes = 0,
                selfRebuilds = 0;
  bool encoderReady = false;
  bool audioEnabled = false, microphoneEnabled = false;
  std::optional<std::string> microphoneLabel, microphoneError;
  std::uint64_t audioChunks = 0, audioBytes = 0, audioViewers = 0, audioSendFailures = 0;
  std::uint64_t writerDropped = 0;
  bool paused = false;
  std::optional<std::string> pauseError;
  std::vector<ViewerRefusal> viewerRefusals;
};

// Called with the session slot locked.
ShareStatusParts collect_status(const ShareSession& session);

}  // namespace varo::share::commands

namespace varo::share {
ShareStatus status_snapshot(const ShareSession& session, const commands::ShareStatusParts& parts);
}  // namespace varo::share
