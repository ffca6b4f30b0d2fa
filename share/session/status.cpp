#include "share/session/status.hpp"

#include "media/encode/ffmpeg.hpp"

namespace varo::share {

namespace {

using ojson = nlohmann::ordered_json;

ojson opt(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// Texts in the order of their enumerations.
constexpr std::string_view kPhaseTexts[] = {"idle", "starting", "sharing", "failed", "stopped"};
constexpr std::string_view kPublicStateTexts[] = {"off", "starting", "ready", "failed"};
constexpr std::string_view kVideoSourceTexts[] = {"auto", "sidecar", "self"};

std::string phase_text(SharePhase p) { return std::string(kPhaseTexts[static_cast<std::size_t>(p)]); }
std::string public_state_text(PublicLinkState s) { return std::string(kPublicStateTexts[static_cast<std::size_t>(s)]); }
std::string video_source_text(VideoSourceMode m) { return std::string(kVideoSourceTexts[static_cast<std::size_t>(m)]); }

}  // namespace

nlohmann::ordered_json to_json(const ShareStatus& s) {
  const auto& p = s.publisher;
  ojson pub = ojson::object();
  pub["viewers"] = p.viewers;
  pub["connectedViewers"] = p.connectedViewers;
  pub["framesSent"] = p.framesSent;
  pub["bytesSent"] = p.bytesSent;
  pub["sendFailures"] = p.sendFailures;
  pub["audioChunksSent"] = p.audioChunksSent;
  pub["audioDcSent"] = p.audioDcSent;
  pub["audioSendFailures"] = p.audioSendFailures;
  pub["pacerEnqueued"] = p.pacerEnqueued;
  pub["pacerQueueDropped"] = p.pacerQueueDropped;
  pub["pacerNoViewerDropped"] = p.pacerNoViewerDropped;
  pub["pacerWriterDropped"] = p.pacerWriterDropped;
  pub["videoFramesSkipped"] = p.videoFramesSkipped;
  pub["videoPacketsSent"] = p.videoPacketsSent;
  pub["audioWriterFull"] = p.audioWriterFull;
  pub["audioWriterClosed"] = p.audioWriterClosed;
  pub["audioPacketsWritten"] = p.audioPacketsWritten;
  pub["audioWriteFailures"] = p.audioWriteFailures;
  pub["audioWriteSkipped"] = p.audioWriteSkipped;

  ojson j = ojson::object();
  j["phase"] = s.phase;
  j["running"] = s.running;
  j["room"] = s.room;
  j["inviteUrl"] = s.inviteUrl;
  j["lanInviteUrl"] = s.lanInviteUrl;
  j["invitePath"] = s.invitePath;
  j["publicState"] = s.publicState;
  j["publicOrigin"] = opt(s.publicOrigin);
  j["publicError"] = opt(s.publicError);
  j["port"] = s.port;
  j["viewers"] = s.viewers;
  j["connectedViewers"] = s.connectedViewers;
  j["framesSent"] = s.framesSent;
  j["bytesSent"] = s.bytesSent;
  j["publisher"] = std::move(pub);
  j["uptimeSecs"] = s.uptimeSecs;
  j["codec"] = s.codec;
  j["encoder"] = s.encoder;
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = s.fps;
  j["sentWidth"] = s.sentWidth;
  j["sentHeight"] = s.sentHeight;
  j["sentFps"] = s.sentFps;
  j["bitrate"] = s.bitrate;
  j["hardwareOnly"] = s.hardwareOnly;
  j["videoSource"] = s.videoSource;
  j["selfEncoder"] = s.selfEncoder;
  j["selfEncoderLabel"] = s.selfEncoderLabel;
  j["selfEncoderReason"] = s.selfEncoderReason;
  j["selfCaptureNote"] = s.selfCaptureNote;
  j["encoderReady"] = s.encoderReady;
  j["selfFramesCaptured"] = s.selfFramesCaptured;
  j["selfFramesPushed"] = s.selfFramesPushed;
  j["selfFramesDropped"] = s.selfFramesDropped;
  j["selfKeyframes"] = s.selfKeyframes;
  j["selfRebuilds"] = s.selfRebuilds;
  j["audioEnabled"] = s.audioEnabled;
  j["audioChunks"] = s.audioChunks;
  j["audioBytes"] = s.audioBytes;
  j["audioViewers"] = s.audioViewers;
  j["audioSendFailures"] = s.audioSendFailures;
  j["microphoneEnabled"] = s.microphoneEnabled;
  j["microphoneLabel"] = opt(s.microphoneLabel);
  j["microphoneError"] = opt(s.microphoneError);
  j["writerDropped"] = s.writerDropped;
  j["paused"] = s.paused;
  j["pauseError"] = opt(s.pauseError);
  j["message"] = opt(s.message);
  ojson refusals = ojson::array();
  for (const auto& r : s.viewerRefusals) refusals.push_back(ojson{{"count", r.count}, {"text", r.text}});
  j["viewerRefusals"] = std::move(refusals);
  return j;
}

ShareStatus status_snapshot(const ShareSession& session, const commands::ShareStatusParts& c) {
  ShareStatus s;
  s.phase = phase_text(c.phase);
  s.running = c.phase == SharePhase::Sharing;
  s.room = c.room;
  s.inviteUrl = c.inviteUrl;
  s.lanInviteUrl = c.lanInviteUrl;
  s.invitePath = c.invitePath;
  s.publicState = public_state_text(c.public_link.state);
  s.publicOrigin = c.public_link.origin;
  s.publicError = c.public_link.error;
  s.port = c.port;
  s.viewers = c.viewers;
  s.connectedViewers = c.connectedViewers;
  s.framesSent = c.framesSent;
  s.bytesSent = c.bytesSent;
  s.publisher = c.publisher;
  const auto now = std::chrono::steady_clock::now();
  s.uptimeSecs = now > session.started_at
                     ? static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(now - session.started_at).count())
                     : 0;
  s.codec = c.codec;
  if (session.records) {
    if (auto info = session.records->stream_info.get(); info && *info) {
      s.encoder = (*info)->encoder_name;
      s.hardwareOnly = (*info)->hardware_only;
    }
  }
  s.width = c.width;
  s.height = c.height;
  s.fps = c.fps;
  s.sentWidth = c.sent.width;
  s.sentHeight = c.sent.height;
  s.sentFps = c.sent.fps;
  s.bitrate = c.bitrate;
  s.videoSource = video_source_text(c.videoSource);
  s.selfEncoder = c.selfEncoder.value_or("");
  s.selfEncoderLabel = c.selfEncoderLabel.value_or("");
  s.selfEncoderReason = c.selfEncoderReason.value_or("");
  s.selfCaptureNote = c.selfCaptureNote.value_or("");
  s.encoderReady = c.encoderReady;
  s.selfFramesCaptured = c.selfFramesCaptured;
  s.selfFramesPushed = c.selfFramesPushed;
  s.selfFramesDropped = c.selfFramesDropped;
  s.selfKeyframes = c.selfKeyframes;
  s.selfRebuilds = c.selfRebuilds;
  s.audioEnabled = c.audioEnabled;
  s.audioChunks = c.audioChunks;
  s.audioBytes = c.audioBytes;
  s.audioViewers = c.audioViewers;
  s.audioSendFailures = c.audioSendFailures;
  s.microphoneEnabled = c.microphoneEnabled;
  s.microphoneLabel = c.microphoneLabel;
  s.microphoneError = c.microphoneError;
  s.writerDropped = c.writerDropped;
  s.paused = c.paused;
  s.pauseError = c.pauseError;
  s.message = c.message;
  s.viewerRefusals = c.viewerRefusals;
  return s;
}

}  // namespace varo::share

namespace varo::share::commands {

ShareStatus idle_status() { return ShareStatus{}; }

ShareStatusParts collect_status(const ShareSession& session) {
  ShareStatusParts p;
  const auto& pub = *session.publisher;
  const auto& rec = *session.records;
  pub.viewers.with([&](const auto& table) {
    p.viewers = table.size();
    for (const auto& [id, v] : table) p.connectedViewers += viewer_watching(*v) ? 1 : 0;
  });
  const auto& k = pub.counters;
  p.framesSent = k.framesSent.load();
  p.bytesSent = k.bytesSent.load();
  auto& ps = p.publisher;
  ps.viewers = p.viewers;
  ps.connectedViewers = p.connectedViewers;
  ps.framesSent = p.framesSent;
  ps.bytesSent = p.bytesSent;
  ps.sendFailures = k.sendFailures.load();
  ps.audioChunksSent = k.audioChunksSent.load();
  ps.audioDcSent = k.audioDcSent.load();
  ps.audioSendFailures = k.audioSendFailures.load();
  ps.pacerEnqueued = k.pacerEnqueued.load();
  ps.pacerQueueDropped = pub.pacer_queue.with([](const PacerQueue& q) { return q.dropped; }).value_or(0);
  ps.pacerNoViewerDropped = k.pacerNoViewerDropped.load();
  ps.pacerWriterDropped = k.pacerWriterDropped.load();
  ps.videoFramesSkipped = k.videoFramesSkipped.load();
  ps.videoPacketsSent = k.videoPacketsSent.load();
  ps.audioWriterFull = k.audioWriterFull.load();
  ps.audioWriterClosed = k.audioWriterClosed.load();
  ps.audioPacketsWritten = k.audioPacketsWritten.load();
  ps.audioWriteFailures = k.audioWriteFailures.load();
  ps.audioWriteSkipped = k.audioWriteSkipped.load();
  const AudioStats audio = rec.audio_stats.get().value_or(AudioStats{});
  p.audioChunks = audio.chunks;
  p.audioBytes = audio.bytes;
  const std::optional<VideoCaptureInfo> info = rec.stream_info.get().value_or(std::nullopt);
  p.message = rec.end_message.get().value_or(std::nullopt);
  p.phase = p.message ? SharePhase::Failed : session.phase;
  p.microphoneError = rec.microphone_error.get().value_or(std::nullopt);
  p.public_link = session.public_link ? session.public_link->get().value_or(PublicLinkInfo{}) : PublicLinkInfo{};
  const bool public_ready = p.public_link.state == PublicLinkState::Ready && p.public_link.origin;
  p.inviteUrl = public_ready ? *p.public_link.origin + session.invite_path : session.lan_invite_url;
  p.room = session.room;
  p.lanInviteUrl = session.lan_invite_url;
  p.invitePath = session.invite_path;
  p.port = session.port;
  p.audioEnabled = session.audio_enabled;
  p.microphoneEnabled = session.microphone_enabled;
  p.microphoneLabel = session.microphone_label;
  const auto& src = session.capture_config.source;
  p.bitrate =
      pub.video_profile.with([](const publishing::VideoLayerProfile& v) { return v.bitrate; }).value_or(src.bitrate);
  // Viewers whose page opened its audio data channel.
  p.audioViewers = pub.data_channels.with([](const auto& m) { return m.size(); }).value_or(0);
  p.audioSendFailures = k.audioSendFailures.load();
  p.writerDropped = k.pacerWriterDropped.load();
  p.paused = rec.paused.load();
  p.pauseError = rec.pause_error.get().value_or(std::nullopt);
  // The running encoder's values over the requested ones, field by field.
  const publishing::VideoLayerProfile requested = pub.video_profile.get().value_or(src);
  // What the capture reports it sends; without a report (the own capture), what the viewers are
  // offered once the share knows it, and only before that what was asked for ("auto").
  p.codec = info && !info->codec.empty() ? info->codec
            : pub.codec_known.load()     ? std::string(pub.h264.load() ? "h264" : "vp8")
                                         : std::string(codec_text(session.capture_config.codec));
  p.viewerRefusals = pub.refusals.get().value_or(std::vector<ViewerRefusal>{});
  p.width = info && info->width ? info->width : requested.width;
  p.height = info && info->height ? info->height : requested.height;
  p.fps = info && info->fps ? info->fps : requested.fps;
  p.sent = rec.sent_video.get().value_or(SentVideo{});
  p.videoSource = rec.video_source.get().value_or(VideoSourceMode::Sidecar);
  if (auto self = rec.self_capture_status.get()) {
    p.selfEncoder = self->encoder_id;
    p.selfEncoderLabel = self->encoder_label;
    p.selfEncoderReason = self->explanation;
    if (!self->stats.mode_text.empty()) p.selfCaptureNote = self->stats.mode_text;
    p.selfFramesCaptured = self->stats.frames_captured;
    p.selfFramesPushed = self->stats.packets;
    p.selfFramesDropped = self->stats.packets_dropped;
    p.selfKeyframes = self->stats.key_packets;
    p.selfRebuilds = self->stats.rebuilds;
  }
  p.encoderReady = media::encode::ffmpeg::locate_ffmpeg().has_value();
  return p;
}

}  // namespace varo::share::commands
