#include "platform/webrtc/webrtc.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/library.hpp"
#include "core/threads.hpp"
#include "platform/webrtc/rtp_bytes.hpp"
#include "platform/webrtc/srtp_sender.hpp"

namespace varo::platform::webrtc {

namespace {

#define TRY_STATUS(expr)          \
  do {                            \
    auto varo_s_ = (expr);        \
    if (!varo_s_) return varo_s_; \
  } while (0)

// ---- The WebRTC, SDP and ICE libraries, loaded with the first peer ----------------------------
// With libnice come GUPnP, GnuTLS, Nettle and GMP: a dozen libraries that only a share needs.
// (GStreamer itself is loaded at exec by the web view.)

struct Libraries {
  decltype(&gst_webrtc_data_channel_close) data_channel_close;
  decltype(&gst_webrtc_data_channel_send_data_full) data_channel_send_data_full;
  decltype(&gst_webrtc_session_description_free) session_description_free;
  decltype(&gst_webrtc_session_description_get_type) session_description_get_type;
  decltype(&gst_webrtc_session_description_new) session_description_new;
  decltype(&gst_sdp_media_attributes_len) sdp_media_attributes_len;
  decltype(&gst_sdp_media_formats_len) sdp_media_formats_len;
  decltype(&gst_sdp_media_get_format) sdp_media_get_format;
  decltype(&gst_sdp_media_get_caps_from_media) sdp_media_get_caps_from_media;
  decltype(&gst_sdp_media_get_attribute) sdp_media_get_attribute;
  decltype(&gst_sdp_media_get_attribute_val) sdp_media_get_attribute_val;
  decltype(&gst_sdp_media_get_media) sdp_media_get_media;
  decltype(&gst_sdp_message_as_text) sdp_message_as_text;
  decltype(&gst_sdp_message_free) sdp_message_free;
  decltype(&gst_sdp_message_get_attribute_val) sdp_message_get_attribute_val;
  decltype(&gst_sdp_message_get_media) sdp_message_get_media;
  decltype(&gst_sdp_message_medias_len) sdp_message_medias_len;
  decltype(&gst_sdp_message_new_from_text) sdp_message_new_from_text;
  decltype(&nice_address_init) address_init;
  decltype(&nice_address_set_from_string) address_set_from_string;
  decltype(&nice_agent_add_local_address) agent_add_local_address;
  decltype(&nice_agent_get_selected_socket) agent_get_selected_socket;
  decltype(&nice_agent_get_selected_pair) agent_get_selected_pair;
  decltype(&nice_address_copy_to_sockaddr) address_copy_to_sockaddr;
};

Result<Libraries> open_libraries() {
  Libraries l{};
  auto webrtc = VARO_TRY(library::Library::open(VARO_GSTWEBRTC_SONAME, "WebRTC 组件"));
  webrtc.bind(l.data_channel_close, "gst_webrtc_data_channel_close");
  webrtc.bind(l.data_channel_send_data_full, "gst_webrtc_data_channel_send_data_full");
  webrtc.bind(l.session_description_free, "gst_webrtc_session_description_free");
  webrtc.bind(l.session_description_get_type, "gst_webrtc_session_description_get_type");
  webrtc.bind(l.session_description_new, "gst_webrtc_session_description_new");
  VARO_TRY(webrtc.complete());
  auto sdp = VARO_TRY(library::Library::open(VARO_GSTSDP_SONAME, "SDP 组件"));
  sdp.bind(l.sdp_media_attributes_len, "gst_sdp_media_attributes_len");
  sdp.bind(l.sdp_media_formats_len, "gst_sdp_media_formats_len");
  sdp.bind(l.sdp_media_get_format, "gst_sdp_media_get_format");
  sdp.bind(l.sdp_media_get_caps_from_media, "gst_sdp_media_get_caps_from_media");
  sdp.bind(l.sdp_media_get_attribute, "gst_sdp_media_get_attribute");
  sdp.bind(l.sdp_media_get_attribute_val, "gst_sdp_media_get_attribute_val");
  sdp.bind(l.sdp_media_get_media, "gst_sdp_media_get_media");
  sdp.bind(l.sdp_message_as_text, "gst_sdp_message_as_text");
  sdp.bind(l.sdp_message_free, "gst_sdp_message_free");
  sdp.bind(l.sdp_message_get_attribute_val, "gst_sdp_message_get_attribute_val");
  sdp.bind(l.sdp_message_get_media, "gst_sdp_message_get_media");
  sdp.bind(l.sdp_message_medias_len, "gst_sdp_message_medias_len");
  sdp.bind(l.sdp_message_new_from_text, "gst_sdp_message_new_from_text");
  VARO_TRY(sdp.complete());
  auto nice = VARO_TRY(library::Library::open(VARO_NICE_SONAME, "ICE 组件"));
  nice.bind(l.address_init, "nice_address_init");
  nice.bind(l.address_set_from_string, "nice_address_set_from_string");
  nice.bind(l.agent_add_local_address, "nice_agent_add_local_address");
  nice.bind(l.agent_get_selected_socket, "nice_agent_get_selected_socket");
  nice.bind(l.agent_get_selected_pair, "nice_agent_get_selected_pair");
  nice.bind(l.address_copy_to_sockaddr, "nice_address_copy_to_sockaddr");
  VARO_TRY(nice.complete());
  return l;
}

constinit library::OnFirstUse<Libraries> g_libraries{open_libraries};

// Only called once a peer exists, which the libraries' loading came before.
const Libraries& lib() { return *g_libraries; }

// The SRTP library the stack's own encoder uses (one copy in the process: the same soname), for
// the direct send of video. Loaded with the first direct send.
struct Srtp {
  decltype(&srtp_init) init;
  decltype(&srtp_create) create;
  decltype(&srtp_protect) protect;
  decltype(&srtp_dealloc) dealloc;
  decltype(&srtp_crypto_policy_set_rtp_default) aes_cm_128_sha1_80;
  decltype(&srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32) aes_cm_128_sha1_32;
  decltype(&srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80) aes_cm_256_sha1_80;
  decltype(&srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32) aes_cm_256_sha1_32;
  decltype(&srtp_crypto_policy_set_aes_gcm_128_16_auth) aes_gcm_128;
  decltype(&srtp_crypto_policy_set_aes_gcm_256_16_auth) aes_gcm_256;
};

Result<Srtp> open_srtp() {
  Srtp l{};
  auto srtp = VARO_TRY(library::Library::open(VARO_SRTP_SONAME, "SRTP 组件"));
  srtp.bind(l.init, "srtp_init");
  srtp.bind(l.create, "srtp_create");
  srtp.bind(l.protect, "srtp_protect");
  srtp.bind(l.dealloc, "srtp_dealloc");
  srtp.bind(l.aes_cm_128_sha1_80, "srtp_crypto_policy_set_rtp_default");
  srtp.bind(l.aes_cm_128_sha1_32, "srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32");
  srtp.bind(l.aes_cm_256_sha1_80, "srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80");
  srtp.bind(l.aes_cm_256_sha1_32, "srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32");
  srtp.bind(l.aes_gcm_128, "srtp_crypto_policy_set_aes_gcm_128_16_auth");
  srtp.bind(l.aes_gcm_256, "srtp_crypto_policy_set_aes_gcm_256_16_auth");
  VARO_TRY(srtp.complete());
  // The stack's SRTP elements have initialised the library already; a second call only says so.
  l.init();
  return l;
}

constinit library::OnFirstUse<Srtp> g_srtp{open_srtp};

// Only made once the library loaded.
struct SrtpDealloc {
  void operator()(srtp_t s) const {
    if (s) g_srtp->dealloc(s);
  }
};
using SrtpPtr = std::unique_ptr<std::remove_pointer_t<srtp_t>, SrtpDealloc>;

// ---- RAII holders for the C handles used here ----------------------------------------------------

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p) gst_promise_unref(p);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct BufferListUnref {
  void operator()(GstBufferList* l) const {
    if (l) gst_buffer_list_unref(l);
  }
};
using BufferListPtr = std::unique_ptr<GstBufferList, BufferListUnref>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) lib().session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Waits for a promise the stack answers; the error text of a failed reply, or the reply.
Result<const GstStructure*> wait_reply(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return fail("WebRTC 组件没有应答");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    ErrorPtr err(raw);
    return fail(err ? err->message : "未知错误");
  }
  return reply;
}

// The transceiver's codec preference: what the answer may contain for this kind. The payload
// type is left open so the answer keeps the number the browser chose.
CapsPtr preference_caps(Kind kind, const Codec& codec, const std::vector<Feedback>& feedback,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  CapsPtr caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, kind == Kind::Video ? "video" : "audio",
                                   "encoding-name", G_TYPE_STRING, encoding_name(codec.mime).c_str(), "clock-rate",
                                   G_TYPE_INT, static_cast<int>(codec.clock_rate), nullptr));
  GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  if (codec.channels > 0)
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(), nullptr);
  std::istringstream params(codec.fmtp);
  std::string p;
  while (std::getline(params, p, ';')) {
    const auto eq = p.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    gst_structure_set(s, p.substr(0, eq).c_str(), G_TYPE_STRING, p.substr(eq + 1).c_str(), nullptr);
  }
  for (const auto& f : feedback) {
    const std::string field = "rtcp-fb-" + f.type + (f.parameter.empty() ? "" : "-" + f.parameter);
    gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  for (const auto& [id, uri] : extensions) {
    const std::string field = "extmap-" + std::to_string(id);
    gst_structure_set(s, field.c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
  }
  return caps;
}

// A ring of the video packets sent last, by sequence number.
class SentRing {
 public:
  explicit SentRing(std::size_t size) : slots_(size == 0 ? 1 : size) {}
  void keep(std::uint16_t seq, std::span<const std::uint8_t> packet) {
    std::lock_guard lk(mu_);
    auto& slot = slots_[seq % slots_.size()];
    slot.seq = seq;
    slot.bytes.assign(packet.begin(), packet.end());
  }
  std::optional<std::vector<std::uint8_t>> find(std::uint16_t seq) {
    std::lock_guard lk(mu_);
    const auto& slot = slots_[seq % slots_.size()];
    if (slot.bytes.empty() || slot.seq != seq) return std::nullopt;
    return slot.bytes;
  }

 private:
  struct Slot {
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
};

struct Shared;
bool peer_closed(const Shared& sh);

// Outlives its peer in the share's hands: once the peer is closed it sends and closes nothing, as
// the stack's transport behind it is being torn down.
class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(GstWebRTCDataChannel* ch, std::shared_ptr<const Shared> peer)
      : ch_(static_cast<GstWebRTCDataChannel*>(g_object_ref(ch))), peer_(std::move(peer)) {
    // At the default low mark of 0 the stack queues a "buffered amount low" task on the peer's
    // operations thread each time a message has left and the buffer is empty again, which is
    // after every sound frame: one more thread woken per viewer and message for a signal nobody
    // here listens to. A mark the buffer can never reach from above turns that off.
    g_object_set(ch_, "buffered-amount-low-threshold", G_MAXUINT64, nullptr);
  }
  ~GstDataChannel() override { g_object_unref(ch_); }
  std::string label() const override {
    gchar* raw = nullptr;
    g_object_get(ch_, "label", &raw, nullptr);
    GString_ label(raw);
    return label ? std::string(label.get()) : std::string();
  }
  bool send(std::span<const std::uint8_t> bytes) override {
    if (peer_closed(*peer_)) return false;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* raw = nullptr;
    const bool ok = lib().data_channel_send_data_full(ch_, data, &raw);
    g_bytes_unref(data);
    ErrorPtr err(raw);
    return ok;
  }
  void close() override {
    if (!peer_closed(*peer_)) lib().data_channel_close(ch_);
  }

 private:
  GstWebRTCDataChannel* ch_;
  std::shared_ptr<const Shared> peer_;
};

// What the stack's threads reach: the handlers and the retransmission ring. Lives as long as the
// pipeline can call into it.
struct Shared : std::enable_shared_from_this<Shared> {
  PeerHandlers handlers;
  std::atomic<bool> closed{false};
  // The remote side's RTCP: a BYE or a timeout says the browser went away, which the ICE agent
  // (without consent checks) would never notice.
  std::atomic<bool> remote_gone{false};
  std::atomic<bool> remote_quiet{false};
  std::atomic<std::int64_t> last_remote_rtcp_ns{0};  // steady clock; 0 before the first
  std::uint32_t video_ssrc = 0, audio_ssrc = 0;
  std::unique_ptr<SentRing> ring;
  // Set once the DTLS keys are in place: until then the stack holds back every RTP packet, and a
  // push would wait for the handshake on the writer's thread.
  std::atomic<bool> media_ready{false};
  // Packets the browser asked for again, sent by the video track's writer ahead of its next packet:
  // the request arrives on the stack's RTCP thread, which must not push into the send path itself.
  std::mutex resend_mu;
  std::vector<std::vector<std::uint8_t>> resend;
  std::atomic<std::uint64_t> nacks_received{0}, nacks_answered{0}, key_frame_requests{0};

  // The direct send of each source (DirectSend). While it is on, the source's packets that still
  // enter the stack (for the RTP session's sender reports and feedback) stop before the stack's
  // SRTP encoder, and the session's sender reports carry the counts of what the direct path sent.
  struct DirectSource {
    std::atomic<bool> on{false};
    std::atomic<std::uint32_t> packets{0}, octets{0};
  };
  DirectSource direct_video, direct_audio;
  bool any_direct() const { return direct_video.on.load() || direct_audio.on.load(); }
  // The transport's SRTP encoder and ICE sink, as the stack adds them (refs held); more than one
  // of either leaves video to the stack.
  std::mutex elements_mu;
  GstElement* srtpenc = nullptr;
  GstElement* nicesink = nullptr;
  bool elements_ambiguous = false;

  // Handlers under way on the stack's threads or the RTCP watch's: close() waits them out, so that
  // none runs once it has returned (a handler reaches the share's viewer, which is gone by then).
  std::mutex calls_mu;
  std::condition_variable calls_done;
  int calls = 0;

  // Runs `call` unless the peer is closed.
  template <class F>
  void handler_call(F&& call) {
    {
      std::lock_guard lk(calls_mu);
      if (closed.load()) return;
      ++calls;
    }
    struct Done {
      Shared* sh;
      const Shared* outer;
      ~Done() {
        calling_ = outer;
        std::lock_guard lk(sh->calls_mu);
        if (--sh->calls == 0) sh->calls_done.notify_all();
      }
    } done{this, std::exchange(calling_, this)};
    std::forward<F>(call)();
  }

  // Marks the peer closed; false when it was already. Returns once no handler of it runs, except
  // on a handler's own thread (a handler that ends its own peer would wait for itself).
  bool close_calls() {
    std::unique_lock lk(calls_mu);
    if (closed.exchange(true)) return false;
    if (calling_ != this) calls_done.wait(lk, [this] { return calls == 0; });
    return true;
  }

  // The elements hold callbacks that hold this record: a closed peer lets go of them.
  void release_elements() {
    std::lock_guard lk(elements_mu);
    if (srtpenc) gst_object_unref(std::exchange(srtpenc, nullptr));
    if (nicesink) gst_object_unref(std::exchange(nicesink, nullptr));
  }
  ~Shared() { release_elements(); }

 private:
  static thread_local const Shared* calling_;
};

thread_local const Shared* Shared::calling_ = nullptr;

bool peer_closed(const Shared& sh) { return sh.closed.load(); }

// Every signal and probe the stack may call holds the peer's shared part: the stack's threads can
// still be in a callback, or about to enter one, while the peer is being closed and released.
gpointer keep(Shared* sh) { return new std::shared_ptr<Shared>(sh->shared_from_this()); }
void release_kept(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }
void release_kept_closure(gpointer data, GClosure*) { release_kept(data); }
Shared* kept(gpointer data) { return static_cast<std::shared_ptr<Shared>*>(data)->get(); }

void connect(gpointer instance, const char* signal, GCallback handler, Shared* sh) {
  g_signal_connect_data(instance, signal, handler, keep(sh), release_kept_closure, static_cast<GConnectFlags>(0));
}
void add_probe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback, Shared* sh) {
  gst_pad_add_probe(pad, type, callback, keep(sh), release_kept);
}

ConnectionState state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
  }
  return ConnectionState::New;
}

void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* sh = kept(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && sh->handlers.gathering_complete)
    sh->handler_call([sh] { sh->handlers.gathering_complete(); });
}

void on_connection(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* sh = kept(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) sh->media_ready.store(true);
  if (sh->handlers.connection_state) sh->handler_call([sh, state] { sh->handlers.connection_state(state_of(state)); });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* sh = kept(data);
  if (sh->handlers.data_channel)
    sh->handler_call(
        [sh, ch] { sh->handlers.data_channel(std::make_shared<GstDataChannel>(ch, sh->shared_from_this())); });
}

bool ours(const Shared* sh, guint ssrc) { return ssrc == sh->video_ssrc || ssrc == sh->audio_ssrc; }

void on_bye(GstElement*, guint, guint ssrc, gpointer data) {
  auto* sh = kept(data);
  if (ours(sh, ssrc) || sh->closed.load() || sh->remote_gone.exchange(true)) return;
  if (sh->handlers.connection_state) sh->handler_call([sh] { sh->handlers.connection_state(ConnectionState::Closed); });
}

void on_timeout(GstElement*, guint, guint ssrc, gpointer data) {
  auto* sh = kept(data);
  if (ours(sh, ssrc) || sh->closed.load() || sh->remote_gone.load() || sh->remote_quiet.exchange(true)) return;
  if (sh->handlers.connection_state)
    sh->handler_call([sh] { sh->handlers.connection_state(ConnectionState::Disconnected); });
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void on_active(GstElement*, guint, guint ssrc, gpointer data) {
  auto* sh = kept(data);
  if (ours(sh, ssrc)) return;
  sh->last_remote_rtcp_ns.store(steady_ns());
  if (sh->closed.load() || sh->remote_gone.load() || !sh->remote_quiet.exchange(false)) return;
  if (sh->handlers.connection_state)
    sh->handler_call([sh] { sh->handlers.connection_state(ConnectionState::Connected); });
}

// A browser that vanished without a BYE sends no more RTCP: after a few quiet seconds its
// connection counts as disconnected (and as connected again when RTCP returns). One thread looks
// after every peer of the process while there are any: it ends with the last of them, and the
// program's exit ends and joins it, so that it never reads a watch or a peer that exit destroyed.
class QuietWatch {
 public:
  static QuietWatch& get() {
    static QuietWatch w;
    return w;
  }
  void add(std::weak_ptr<Shared> sh) {
    std::lock_guard lk(mu_);
    peers_.push_back(std::move(sh));
    if (running_) return;
    // A thread that ended by itself is joined before the next starts.
    if (thread_ && thread_->joinable()) thread_->join();
    thread_ = threads::spawn("webrtc-rtcp-watch", [this] { run(); });
    running_ = thread_.has_value();
  }
  ~QuietWatch() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_ && thread_->joinable()) thread_->join();
  }

 private:
  static constexpr std::int64_t kQuietNs = 5'000'000'000;
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait_for(lk, std::chrono::milliseconds(500), [this] { return stopping_; });
      std::erase_if(peers_, [](const auto& w) { return w.expired(); });
      if (stopping_ || peers_.empty()) {
        running_ = false;
        return;
      }
      std::vector<std::shared_ptr<Shared>> live;
      for (auto& w : peers_)
        if (auto sh = w.lock()) live.push_back(std::move(sh));
      lk.unlock();
      const auto now = steady_ns();
      for (auto& sh : live) {
        const auto last = sh->last_remote_rtcp_ns.load();
        if (last == 0 || now - last < kQuietNs || sh->closed.load() || sh->remote_gone.load()) continue;
        if (!sh->remote_quiet.exchange(true) && sh->handlers.connection_state)
          sh->handler_call([&sh] { sh->handlers.connection_state(ConnectionState::Disconnected); });
      }
      // The last hold on a peer's part may be this one: let go of it before the lock is taken.
      live.clear();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<Shared>> peers_;
  std::optional<threads::Thread> thread_;
  bool running_ = false;
  bool stopping_ = false;
};

// webrtcbin's own RTP bin, found by its factory.
GstElement* find_rtpbin(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string_view(GST_OBJECT_NAME(f)) == "rtpbin") found = e;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

GstBuffer* buffer_of(std::span<const std::uint8_t> packet, GstClockTime running_time) {
  GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
  GST_BUFFER_PTS(b) = running_time;
  return b;
}

// Upstream events on a track's source pad: retransmission requests (NACK) and key-unit requests
// (PLI/FIR) from the RTP session.
GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* sh = kept(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || sh->closed.load()) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(ev);
  if (!s) return GST_PAD_PROBE_OK;
  if (gst_structure_has_name(s, "GstRTPRetransmissionRequest")) {
    guint seq = 0;
    if (sh->ring && gst_structure_get_uint(s, "seqnum", &seq)) {
      sh->nacks_received.fetch_add(1);
      if (auto packet = sh->ring->find(static_cast<std::uint16_t>(seq))) {
        std::lock_guard lk(sh->resend_mu);
        // Bounded like the ring: a burst of requests never holds more than the ring itself.
        if (sh->resend.size() < 1024) sh->resend.push_back(std::move(*packet));
      }
    }
    return GST_PAD_PROBE_HANDLED;
  }
  if (gst_structure_has_name(s, "GstForceKeyUnit")) {
    sh->key_frame_requests.fetch_add(1);
    if (sh->handlers.key_frame_request) sh->handler_call([sh] { sh->handlers.key_frame_request(); });
    return GST_PAD_PROBE_HANDLED;
  }
  return GST_PAD_PROBE_OK;
}

void on_key_set(GstElement*, gpointer data) { kept(data)->media_ready.store(true); }

// Whether the packet is of a source the direct path sends.
bool sent_directly(const Shared* sh, GstBuffer* b) {
  std::uint8_t bytes[4];
  if (gst_buffer_extract(b, 8, bytes, 4) != 4) return false;
  const std::uint32_t ssrc =
      (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  return (ssrc == sh->video_ssrc && sh->direct_video.on.load()) ||
         (ssrc == sh->audio_ssrc && sh->direct_audio.on.load());
}

// RTP on its way into the SRTP encoder: what the direct path has sent already goes no further.
GstPadProbeReturn on_rtp_to_srtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* sh = kept(data);
  if (!sh->any_direct()) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    return sent_directly(sh, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) return GST_PAD_PROBE_OK;
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  bool any = false;
  for (guint i = 0; i < gst_buffer_list_length(list) && !any; ++i)
    any = sent_directly(sh, gst_buffer_list_get(list, i));
  if (!any) return GST_PAD_PROBE_OK;
  list = gst_buffer_list_make_writable(list);
  GST_PAD_PROBE_INFO_DATA(info) = list;
  for (guint i = gst_buffer_list_length(list); i-- > 0;)
    if (sent_directly(sh, gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
  return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// RTCP on its way into the SRTP encoder: the session counted only the few packets of a direct
// source that entered the stack; the receiver's statistics must see what was really sent.
GstPadProbeReturn on_rtcp_to_srtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* sh = kept(data);
  if (!sh->any_direct() || !(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = b;
  GstMapInfo map;
  if (!gst_buffer_map(b, &map, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
  for (const auto& [ssrc, source] :
       {std::pair{sh->video_ssrc, &sh->direct_video}, std::pair{sh->audio_ssrc, &sh->direct_audio}})
    if (source->on.load()) set_sender_counts({map.data, map.size}, ssrc, source->packets.load(), source->octets.load());
  gst_buffer_unmap(b, &map);
  return GST_PAD_PROBE_OK;
}

void watch_srtp_pad(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
  const std::string_view name = GST_OBJECT_NAME(pad);
  if (name.starts_with("rtp_sink"))
    add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
              on_rtp_to_srtp, kept(data));
  else if (name.starts_with("rtcp_sink")) add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_rtcp_to_srtp, kept(data));
}

void keep_element(Shared* sh, GstElement*& slot, GstElement* element) {
  std::lock_guard lk(sh->elements_mu);
  // A closed peer has let go of its elements for good (they hold callbacks that hold it).
  if (sh->closed.load()) return;
  if (slot) {
    sh->elements_ambiguous = true;
    return;
  }
  slot = GST_ELEMENT(gst_object_ref(element));
}

// webrtcbin puts its own retransmission sender in front of the RTP session; without an RTX payload
// it would swallow the session's retransmission requests. They are answered from our ring before
// they reach it. Its DTLS encoder tells when the keys are set, after which packets may flow.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f) return;
  if (std::string_view(GST_OBJECT_NAME(f)) == "dtlssrtpenc") {
    connect(element, "on-key-set", G_CALLBACK(on_key_set), kept(data));
    return;
  }
  // A resent packet is the same packet again (same sequence number, same payload), which the
  // SRTP encoder refuses as a replay unless told that repeats are intended.
  if (std::string_view(GST_OBJECT_NAME(f)) == "srtpenc") {
    g_object_set(element, "allow-repeat-tx", TRUE, nullptr);
    auto* sh = kept(data);
    keep_element(sh, sh->srtpenc, element);
    connect(element, "pad-added", G_CALLBACK(watch_srtp_pad), sh);
    gst_element_foreach_sink_pad(
        element,
        [](GstElement* e, GstPad* pad, gpointer d) -> gboolean {
          watch_srtp_pad(e, pad, d);
          return TRUE;
        },
        data);
    return;
  }
  if (std::string_view(GST_OBJECT_NAME(f)) == "nicesink") {
    auto* sh = kept(data);
    keep_element(sh, sh->nicesink, element);
    return;
  }
  if (std::string_view(GST_OBJECT_NAME(f)) != "rtprtxsend") return;
  PadPtr src(gst_element_get_static_pad(element, "src"));
  if (src) add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, kept(data));
}

// A track's packets enter the stack through a source pad of our own, pushed on the writer's thread:
// no queue and no streaming thread between the writer and the send path, so a packet costs no
// thread hand-over per viewer.
struct Track {
  GstPad* pad = nullptr;  // ours; linked to webrtcbin's sink pad
  // One push at a time: the writer's packets and, ahead of them, the answers to retransmission
  // requests.
  std::mutex push_mu;
  bool segment_sent = false;
  // Written before the DTLS keys are set, sent once they are (oldest dropped beyond the bound).
  std::deque<std::vector<std::uint8_t>> held;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned by webrtcbin
  Kind kind = Kind::Video;
  Codec codec;
  std::vector<Feedback> feedback;
  std::vector<std::string> extensions;
  std::uint32_t ssrc = 0;
  std::string media;
  std::string encoding;
  std::uint32_t clock_rate = 0;
  int caps_pt = -1;
  // The RTP timestamp of the last packet of the direct send that entered the stack.
  std::optional<std::uint32_t> marked_timestamp;
  // How far in RTP time the packets of the direct send that enter the stack lie apart at least: a
  // quarter second of the track's clock. The source only needs to stay a known sender with a fresh
  // clock, for its sender reports and for the session to pass on the viewer's NACKs and key-frame
  // requests on it. A push per video frame and viewer cost more than the frame's packets on the
  // direct path: its way through the RTP session, retransmission sender and funnel ran on the
  // fan-out's thread once per frame and viewer.
  std::uint32_t mark_spacing = 0;

  // Whether the direct send's packet at `timestamp` also enters the stack.
  bool marks(std::uint32_t timestamp) {
    if (marked_timestamp) {
      if (timestamp == *marked_timestamp) return false;
      // A timestamp behind the last one (the sender's clock started over) enters at once.
      const std::uint32_t ahead = timestamp - *marked_timestamp;
      if (ahead < mark_spacing && ahead < 0x80000000u) return false;
    }
    marked_timestamp = timestamp;
    return true;
  }
};

// A track's own send path, taken once the DTLS keys are set: each packet protected with the
// connection's SRTP keys (by our own counter-mode sender, or libsrtp2 for AES-GCM) and a burst
// sent with one sendmmsg on the ICE agent's selected socket, with no GStreamer element, buffer or
// lock per packet. The stack keeps signalling, ICE, DTLS, the data channel, RTCP, and the
// retransmission and key-frame requests (it still sees a packet of each video frame, and one of
// sound now and then). Each track has its own (its own source's packet index); every member is
// used under that track's push lock.
//
// The choice is made once per track and connection and never undone: the stack's SRTP encoder
// and ours count packets for the same source apart, and a packet index protected twice with
// different contents would reuse the key stream. No packet of the track reaches the stack's
// encoder before the choice.
class DirectSend {
 public:
  enum class State { Undecided, Direct, Stack };
  explicit DirectSend(Kind kind) : kind_(kind) {}
  State state() const { return state_; }

  // With the keys set: Direct when the keys and the selected socket could be taken over, Stack
  // when the track stays with the stack, Undecided while the stack has not published them yet.
  State decide(Shared& sh) {
    if (state_ != State::Undecided) return state_;
    std::string why;
    state_ = take_over(sh, why);
    if (state_ == State::Direct) {
      source(sh).on.store(true);
      applog::log("info", kLogTarget, std::string(what()) + "改由本程序直接发送（" + suite_ + "，sendmmsg）");
    } else if (state_ == State::Stack) {
      applog::log("info", kLogTarget, std::string(what()) + "仍由 GStreamer 发送：" + why);
    }
    return state_;
  }

  // Protects and sends the packets in order. What the socket refuses at once (a full send buffer)
  // is dropped, as the stack's sink drops it; the viewer asks again for what it misses.
  void send(Shared& sh, std::span<const std::span<const std::uint8_t>> packets) {
    refresh_if_due();
    if (fd_.get() < 0 || packets.empty()) return;
    const std::size_t n = packets.size();
    std::size_t room = 0;
    for (const auto& p : packets) room += p.size() + SRTP_MAX_TRAILER_LEN;
    if (scratch_.size() < room) scratch_.resize(room);
    iov_.resize(n);
    msgs_.resize(n);
    octets_.resize(n);
    std::size_t used = 0, count = 0;
    const Srtp* srtp = own_ ? nullptr : &*g_srtp;
    for (const auto& p : packets) {
      std::uint8_t* at = scratch_.data() + used;
      std::memcpy(at, p.data(), p.size());
      int len = static_cast<int>(p.size());
      if (own_) {
        auto protected_length = own_->protect(std::span(at, p.size() + SRTP_MAX_TRAILER_LEN), p.size());
        if (!protected_length) {
          if (refused_++ == 0)
            applog::log("warn", kLogTarget,
                        "SRTP 加密拒绝了一个" + std::string(what()) + "包（" + protected_length.error() + "），已丢弃");
          continue;
        }
        len = static_cast<int>(*protected_length);
      } else if (const auto e = srtp->protect(session_.get(), at, &len); e != srtp_err_status_ok) {
        if (refused_++ == 0)
          applog::log("warn", kLogTarget,
                      "SRTP 加密拒绝了一个" + std::string(what()) + "包（错误 " + std::to_string(static_cast<int>(e)) +
                          "），已丢弃");
        continue;
      }
      iov_[count] = {at, static_cast<std::size_t>(len)};
      msgs_[count] = {};
      msgs_[count].msg_hdr.msg_name = &to_;
      msgs_[count].msg_hdr.msg_namelen = to_len_;
      msgs_[count].msg_hdr.msg_iov = &iov_[count];
      msgs_[count].msg_hdr.msg_iovlen = 1;
      octets_[count] = static_cast<std::uint32_t>(rtp_payload_octets(p).value_or(0));
      used += p.size() + SRTP_MAX_TRAILER_LEN;
      ++count;
    }
    std::size_t sent = 0;
    while (sent < count) {
      const int r = ::sendmmsg(fd_.get(), msgs_.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != ENOBUFS && failed_++ == 0)
        applog::log("warn", kLogTarget, std::string(what()) + "包发送失败：" + text::errno_text_with_detail(errno));
      if (r <= 0) break;
      sent += static_cast<std::size_t>(r);
    }
    std::uint32_t octets = 0;
    for (std::size_t i = 0; i < sent; ++i) octets += octets_[i];
    source(sh).packets.fetch_add(static_cast<std::uint32_t>(sent));
    source(sh).octets.fetch_add(octets);
  }

  void stop() {
    own_.reset();
    session_.reset();
    fd_.reset();
    socket_.reset();
    agent_.reset();
  }
  ~DirectSend() { stop(); }

 private:
  static constexpr const char* kLogTarget = "webrtc";
  std::string_view what() const { return kind_ == Kind::Video ? "视频" : "音频"; }
  std::uint32_t ssrc(const Shared& sh) const { return kind_ == Kind::Video ? sh.video_ssrc : sh.audio_ssrc; }
  Shared::DirectSource& source(Shared& sh) const { return kind_ == Kind::Video ? sh.direct_video : sh.direct_audio; }
  // The ICE agent can move to another candidate pair after the handshake; it is asked again this
  // often (each ask takes libnice's one lock, shared by every agent of the process).
  static constexpr std::int64_t kRefreshNs = 200'000'000;

  State take_over(Shared& sh, std::string& why) {
    GstElement* srtpenc = nullptr;
    GstElement* nicesink = nullptr;
    {
      std::lock_guard lk(sh.elements_mu);
      if (sh.elements_ambiguous) {
        why = "连接含多个传输通道";
        return State::Stack;
      }
      if (!sh.srtpenc || !sh.nicesink) {
        why = "找不到 SRTP 加密或 ICE 发送组件";
        return State::Stack;
      }
      srtpenc = GST_ELEMENT(gst_object_ref(sh.srtpenc));
      nicesink = GST_ELEMENT(gst_object_ref(sh.nicesink));
    }
    ElementPtr srtpenc_holder(srtpenc), nicesink_holder(nicesink);
    GstBuffer* raw_key = nullptr;
    g_object_get(srtpenc, "key", &raw_key, nullptr);
    if (!raw_key) return State::Undecided;
    std::unique_ptr<GstBuffer, decltype(&gst_buffer_unref)> key(raw_key, gst_buffer_unref);
    const std::string cipher = enum_nick(srtpenc, "rtp-cipher"), auth = enum_nick(srtpenc, "rtp-auth");
    suite_ = cipher + (auth == "null" ? "" : " + " + auth);
    if (const auto suite = srtp_suite_of(cipher, auth)) {
      // The counter-mode suites (what browsers settle on) by our own sender; it keeps its
      // cipher and digest for the session where libsrtp2 on NSS makes both anew per packet.
      std::vector<std::uint8_t> master(gst_buffer_get_size(key.get()));
      gst_buffer_extract(key.get(), 0, master.data(), master.size());
      auto sender = SrtpSender::create(*suite, master, ssrc(sh));
      OPENSSL_cleanse(master.data(), master.size());
      if (!sender) {
        why = sender.error();
        return State::Stack;
      }
      own_.emplace(std::move(*sender));
      return take_socket(nicesink, why);
    }
    const auto loaded = g_srtp.get();
    if (!loaded) {
      why = loaded.error();
      return State::Stack;
    }
    const Srtp* srtp = *loaded;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    std::size_t key_len = 0;
    if (cipher == "aes-128-icm" && auth == "hmac-sha1-80") srtp->aes_cm_128_sha1_80(&policy.rtp), key_len = 30;
    else if (cipher == "aes-128-icm" && auth == "hmac-sha1-32") srtp->aes_cm_128_sha1_32(&policy.rtp), key_len = 30;
    else if (cipher == "aes-256-icm" && auth == "hmac-sha1-80") srtp->aes_cm_256_sha1_80(&policy.rtp), key_len = 46;
    else if (cipher == "aes-256-icm" && auth == "hmac-sha1-32") srtp->aes_cm_256_sha1_32(&policy.rtp), key_len = 46;
    else if (cipher == "aes-128-gcm") srtp->aes_gcm_128(&policy.rtp), key_len = 28;
    else if (cipher == "aes-256-gcm") srtp->aes_gcm_256(&policy.rtp), key_len = 44;
    if (key_len == 0 || gst_buffer_get_size(key.get()) != key_len) {
      why = "未支持的 SRTP 加密套件 " + cipher + " + " + auth;
      return State::Stack;
    }
    // Only RTP is protected here; the policy's RTCP half is never used.
    policy.rtcp = policy.rtp;
    std::vector<std::uint8_t> master(key_len);
    gst_buffer_extract(key.get(), 0, master.data(), key_len);
    policy.key = master.data();
    policy.ssrc.type = ssrc_specific;
    policy.ssrc.value = ssrc(sh);
    // A packet asked for again is sent again unchanged, under its own index.
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    const srtp_err_status_t created = srtp->create(&session, &policy);
    OPENSSL_cleanse(master.data(), master.size());
    if (created != srtp_err_status_ok) {
      why = "SRTP 会话无法建立（错误 " + std::to_string(static_cast<int>(created)) + "）";
      return State::Stack;
    }
    session_.reset(session);
    return take_socket(nicesink, why);
  }

  // The ICE sink's agent and its selected socket, which the track is sent on from now on.
  State take_socket(GstElement* nicesink, std::string& why) {
    GObject* agent = nullptr;
    guint stream = 0, component = 0;
    g_object_get(nicesink, "agent", &agent, "stream", &stream, "component", &component, nullptr);
    agent_.reset(agent);
    stream_ = stream;
    component_ = component;
    if (!agent_ || !refresh()) {
      stop();
      why = "ICE 所选通道不是 UDP 直连（中继或 TCP）";
      return State::Stack;
    }
    return State::Direct;
  }

  static std::string enum_nick(GstElement* e, const char* property) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property);
    if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return "";
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    g_object_get_property(G_OBJECT(e), property, &v);
    const GEnumValue* ev = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, g_value_get_enum(&v));
    g_value_unset(&v);
    return ev && ev->value_nick ? ev->value_nick : "";
  }

  void refresh_if_due() {
    const auto now = steady_ns();
    if (now < next_refresh_ns_) return;
    next_refresh_ns_ = now + kRefreshNs;
    refresh();
  }

  // Takes the agent's selected UDP socket (a duplicate of its descriptor, so that the agent
  // closing its own never leaves us writing to a number reused for something else) and the
  // remote address of the selected pair. False when the pair is not a direct UDP one.
  bool refresh() {
    auto* agent = reinterpret_cast<NiceAgent*>(agent_.get());
    std::unique_ptr<GSocket, GObjectUnref> socket(lib().agent_get_selected_socket(agent, stream_, component_));
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!socket || g_socket_get_socket_type(socket.get()) != G_SOCKET_TYPE_DATAGRAM ||
        !lib().agent_get_selected_pair(agent, stream_, component_, &local, &remote) || !remote) {
      fd_.reset();
      socket_.reset();
      return false;
    }
    sockaddr_storage to{};
    lib().address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    if (to.ss_family != AF_INET && to.ss_family != AF_INET6) return false;
    to_ = to;
    to_len_ = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (socket.get() != socket_.get() || fd_.get() < 0) {
      const int fd = ::fcntl(g_socket_get_fd(socket.get()), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return false;
      fd_.reset(fd);
      socket_ = std::move(socket);
    }
    return true;
  }

  Kind kind_;
  State state_ = State::Undecided;
  // One of the two protects: our own sender, or libsrtp2 for the suites it does not make.
  std::optional<SrtpSender> own_;
  SrtpPtr session_;
  std::string suite_;
  std::unique_ptr<GObject, GObjectUnref> agent_;
  guint stream_ = 0, component_ = 0;
  std::unique_ptr<GSocket, GObjectUnref> socket_;  // the one fd_ duplicates; held so it is not another
  io::UniqueFd fd_;
  sockaddr_storage to_{};
  socklen_t to_len_ = 0;
  std::int64_t next_refresh_ns_ = 0;
  std::uint64_t refused_ = 0, failed_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<std::uint32_t> octets_;
};

// What the send path asks of our source pads: they are live and add no latency.
gboolean on_track_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

constexpr std::size_t kHeldPackets = 2048;

// Whether one of the section's payloads can carry the track's codec, by the same reading and the
// same caps intersection the stack makes when it looks for the section's transceiver. A section
// without one leaves the track's transceiver unmatched: the stack then answers with a transceiver
// of its own that has no codec, and crashes a moment later on its own thread.
bool offers_codec(const GstSDPMedia* media, const GstCaps* want) {
  for (guint f = 0; f < lib().sdp_media_formats_len(media); ++f) {
    const gchar* format = lib().sdp_media_get_format(media, f);
    if (!format) continue;
    CapsPtr caps(lib().sdp_media_get_caps_from_media(media, std::atoi(format)));
    if (!caps) continue;
    for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i)
      gst_structure_set_name(gst_caps_get_structure(caps.get(), i), "application/x-rtp");
    if (gst_caps_can_intersect(caps.get(), want)) return true;
  }
  return false;
}

std::string offered_list(std::string_view sdp, Kind kind) {
  const auto names = codec_names(sdp, kind);
  if (names.empty()) return std::string("对方没有提供任何") + (kind == Kind::Video ? "视频" : "音频") + "编码";
  std::string out = "对方提供：";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "、" : "") + names[i];
  return out;
}

// The stack trusts the shape of an offer more than a stranger's text deserves (an offer without a
// video section brings it down): what reaches it is a receive offer with one video and one audio
// section, each with its ICE credentials, DTLS fingerprint and role, and at most a data channel.
Status check_offer_shape(const GstSDPMessage* msg) {
  auto has = [&](const GstSDPMedia* m, const char* key) {
    return lib().sdp_media_get_attribute_val(m, key) != nullptr ||
           lib().sdp_message_get_attribute_val(msg, key) != nullptr;
  };
  int video = 0, audio = 0, other = 0;
  for (guint i = 0; i < lib().sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = lib().sdp_message_get_media(msg, i);
    const char* kind = lib().sdp_media_get_media(m);
    const std::string_view k = kind ? kind : "";
    if (k == "video") ++video;
    else if (k == "audio") ++audio;
    else if (k == "application") ++other;
    else return fail("SDP 含有不支持的媒体段");
    if (!has(m, "ice-ufrag") || !has(m, "ice-pwd") || !has(m, "fingerprint") || !has(m, "setup"))
      return fail("SDP 媒体段缺少 ICE 或 DTLS 参数");
    if (k != "application" && lib().sdp_media_formats_len(m) == 0) return fail("SDP 媒体段没有编码格式");
  }
  if (video != 1 || audio != 1 || other > 1) return fail("SDP 须含一个视频段和一个音频段");
  return {};
}

class GstPeer final : public Peer {
 public:
  GstPeer() = default;
  ~GstPeer() override { close(); }

  Status build(PeerSetup setup, PeerHandlers handlers) {
    shared_ = std::make_shared<Shared>();
    shared_->handlers = std::move(handlers);
    shared_->ring = std::make_unique<SentRing>(setup.media.nack_send_buffer);
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc || !pipeline_) return fail("缺少 GStreamer 的 webrtcbin 组件");
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc);
    webrtc_ = webrtc;
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!setup.stun_urls.empty()) {
      // The stack takes "stun://host:port"; the page's list uses "stun:host:port".
      std::string url = setup.stun_urls.front();
      if (url.starts_with("stun:") && !url.starts_with("stun://")) url = "stun://" + url.substr(5);
      g_object_set(webrtc, "stun-server", url.c_str(), nullptr);
    }
    if (!setup.bind_address.empty() && setup.bind_address != "0.0.0.0") TRY_STATUS(bind_to(setup.bind_address));

    TRY_STATUS(add_track(video_, Kind::Video, setup.media.video, setup.media.video_feedback,
                         setup.media.video_extensions, setup.video_ssrc));
    TRY_STATUS(add_track(audio_, Kind::Audio, setup.media.audio, setup.media.audio_feedback,
                         setup.media.audio_extensions, setup.audio_ssrc));

    connect(pipeline_.get(), "deep-element-added", G_CALLBACK(on_element_added), shared_.get());
    connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), shared_.get());
    connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection), shared_.get());
    connect(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), shared_.get());
    shared_->video_ssrc = setup.video_ssrc;
    shared_->audio_ssrc = setup.audio_ssrc;
    if (GstElement* rtpbin = find_rtpbin(webrtc)) {
      connect(rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye), shared_.get());
      connect(rtpbin, "on-timeout", G_CALLBACK(on_timeout), shared_.get());
      connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_active), shared_.get());
    }
    QuietWatch::get().add(shared_);
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail("WebRTC 管线无法启动");
    return {};
  }

  Status set_remote_offer(const std::string& sdp) override {
    GstSDPMessage* msg = nullptr;
    if (lib().sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) return fail("SDP 文本无法解析");
    if (auto shape = check_offer_shape(msg); !shape) {
      lib().sdp_message_free(msg);
      return fail(shape.error());
    }
    // The answer must keep the offer's header-extension numbers: the preferences take them over
    // for the extensions both sides know.
    for (guint i = 0; i < lib().sdp_message_medias_len(msg); ++i) {
      const GstSDPMedia* media = lib().sdp_message_get_media(msg, i);
      const std::string kind = lib().sdp_media_get_media(media) ? lib().sdp_media_get_media(media) : "";
      Track* t = kind == "video" ? &video_ : kind == "audio" ? &audio_ : nullptr;
      if (!t) continue;
      std::vector<std::pair<int, std::string>> ext;
      for (guint a = 0; a < lib().sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = lib().sdp_media_get_attribute(media, a);
        if (!attr->key || std::string_view(attr->key) != "extmap" || !attr->value) continue;
        std::istringstream v(attr->value);
        std::string id_part, uri;
        v >> id_part >> uri;
        const int id = std::atoi(id_part.c_str());
        for (const auto& want : t->extensions)
          if (want == uri && id > 0) ext.emplace_back(id, uri);
      }
      auto caps = preference_caps(t->kind, t->codec, t->feedback, ext);
      if (!offers_codec(media, caps.get())) {
        lib().sdp_message_free(msg);
        return fail("观众的 offer 里没有本端能发送的" + std::string(t->kind == Kind::Video ? "视频" : "音频") +
                    "编码 " + t->encoding + "（" + offered_list(sdp, t->kind) + "）");
      }
      g_object_set(t->transceiver, "codec-preferences", caps.get(), nullptr);
    }
    DescriptionPtr offer(lib().session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg));
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer.get(), promise.get());
    auto reply = wait_reply(promise.get());
    if (!reply) return fail(reply.error());
    return {};
  }

  Status create_answer() override {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise.get());
    const GstStructure* reply = VARO_TRY(wait_reply(promise.get()));
    GstWebRTCSessionDescription* raw = nullptr;
    if (!reply || !gst_structure_get(reply, "answer", lib().session_description_get_type(), &raw, nullptr) || !raw)
      return fail("WebRTC 组件没有给出 answer");
    DescriptionPtr answer(raw);
    // An answer that does not send each track in its codec is never applied: the stack cannot
    // carry it through.
    if (!answer->sdp) return fail("WebRTC 组件没有给出 answer");
    GString_ text(lib().sdp_message_as_text(answer->sdp));
    const std::string sdp = text ? text.get() : "";
    for (const Track* t : {&video_, &audio_}) {
      bool found = false;
      for (const auto& c : sdp_codecs(sdp, t->kind)) found |= encoding_name(c.mime) == t->encoding;
      if (!found)
        return fail("WebRTC 组件给出的 answer 不含" + std::string(t->kind == Kind::Video ? "视频" : "音频") + "编码 " +
                    t->encoding);
    }
    answer_ = std::move(answer);
    return {};
  }

  Status set_local_answer() override {
    if (!answer_) return fail("还没有 answer");
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-local-description", answer_.get(), promise.get());
    auto reply = wait_reply(promise.get());
    if (!reply) return fail(reply.error());
    return {};
  }

  Result<std::vector<NegotiatedCodec>> sender_codecs(Kind kind) override {
    auto sdp = local_description();
    if (!sdp) return fail("没有本地描述");
    return sdp_codecs(*sdp, kind);
  }

  std::optional<std::string> local_description() override {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc_, "local-description", &raw, nullptr);
    DescriptionPtr desc(raw);
    if (!desc || !desc->sdp) return std::nullopt;
    GString_ text(lib().sdp_message_as_text(desc->sdp));
    return std::string(text.get());
  }

  Status write_rtp(Kind kind, std::span<const std::uint8_t> packet) override {
    const std::span<const std::uint8_t> one[] = {packet};
    return write_packets(kind, one);
  }

  Status write_rtp_burst(Kind kind, std::span<const std::vector<std::uint8_t>> packets) override {
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    return write_packets(kind, views);
  }

  PeerStats stats() const override {
    return {shared_->nacks_received.load(), shared_->nacks_answered.load(), shared_->key_frame_requests.load()};
  }

  void close() override {
    if (!shared_ || !shared_->close_calls()) return;
    // Stopping the pipeline flushes its pads, which ends a push still under way on a writer's thread.
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    for (Track* t : {&video_, &audio_}) {
      std::lock_guard lk(t->push_mu);
      if (!t->pad) continue;
      gst_pad_set_active(t->pad, FALSE);
      gst_object_unref(t->pad);
      t->pad = nullptr;
      t->held.clear();
      direct_of(t->kind).stop();
    }
    shared_->release_elements();
    pipeline_.reset();
  }

 private:
  // Everything due goes out in one hand-over: what was held before the keys, the packets asked
  // for again, then these. On the direct path a packet costs one SRTP protection and the lot one
  // system call; elsewhere the lot goes down the stack's send path as one buffer list (one pass
  // through its elements, one system call).
  Status write_packets(Kind kind, std::span<const std::span<const std::uint8_t>> packets) {
    if (shared_->closed.load()) return fail("连接已关闭");
    if (packets.empty()) return {};
    for (const auto& p : packets)
      if (p.size() < 12) return fail("RTP 包太短");
    Track& t = kind == Kind::Video ? video_ : audio_;
    if (kind == Kind::Video && shared_->ring)
      for (const auto& p : packets) shared_->ring->keep(static_cast<std::uint16_t>((p[2] << 8) | p[3]), p);
    std::lock_guard lk(t.push_mu);
    if (!t.pad) return fail("连接已关闭");
    ensure_caps(t, packets.front()[1] & 0x7F);
    if (!shared_->media_ready.load()) {
      hold(t, packets);
      return {};
    }
    DirectSend& direct = direct_of(kind);
    if (direct.decide(*shared_) == DirectSend::State::Undecided) {
      hold(t, packets);
      return {};
    }
    std::vector<std::vector<std::uint8_t>> again;
    if (kind == Kind::Video) {
      std::lock_guard rl(shared_->resend_mu);
      again.swap(shared_->resend);
    }
    // Stamped with the pipeline's running time at the send: the RTP session reads its send times
    // (sender reports, transport-wide feedback) from it.
    const auto now = [this] { return gst_element_get_current_running_time(pipeline_.get()); };
    if (direct.state() == DirectSend::State::Direct) {
      auto& all = t.kind == Kind::Video ? direct_batch_video_ : direct_batch_audio_;
      all.clear();
      for (const auto& p : t.held) all.emplace_back(p);
      for (const auto& p : again) all.emplace_back(p);
      all.insert(all.end(), packets.begin(), packets.end());
      direct.send(*shared_, all);
      t.held.clear();
      shared_->nacks_answered.fetch_add(again.size());
      // A packet now and then still enters the stack, which stops it before its SRTP encoder: the
      // RTP session keeps the source as a sender, so its sender reports (the picture's clock
      // against the sound's, which the browser's lip sync reads) and its answers to the viewer's
      // feedback on the source go on as before, while the stack's work per packet stays out of
      // the fan-out.
      const auto timestamp = rtp_timestamp(packets.back());
      if (!timestamp || !t.marks(*timestamp)) return {};
      const GstFlowReturn r = gst_pad_push(t.pad, buffer_of(packets.back(), now()));
      if (r != GST_FLOW_OK) return fail(gst_flow_get_name(r));
      return {};
    }
    const GstClockTime at = now();
    BufferListPtr list(gst_buffer_list_new_sized(static_cast<guint>(t.held.size() + again.size() + packets.size())));
    for (const auto& p : t.held) gst_buffer_list_add(list.get(), buffer_of(p, at));
    t.held.clear();
    for (const auto& p : again) gst_buffer_list_add(list.get(), buffer_of(p, at));
    for (const auto& p : packets) gst_buffer_list_add(list.get(), buffer_of(p, at));
    const GstFlowReturn r = gst_pad_push_list(t.pad, list.release());
    if (r != GST_FLOW_OK) return fail(gst_flow_get_name(r));
    shared_->nacks_answered.fetch_add(again.size());
    return {};
  }

  static void hold(Track& t, std::span<const std::span<const std::uint8_t>> packets) {
    for (const auto& p : packets) {
      t.held.emplace_back(p.begin(), p.end());
      if (t.held.size() > kHeldPackets) t.held.pop_front();
    }
  }

  Status bind_to(const std::string& address) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return fail("WebRTC 组件没有 ICE 代理");
    std::unique_ptr<GstWebRTCICE, ObjectUnref> ice_holder(ice);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) return fail("WebRTC 组件没有 ICE 代理");
    std::unique_ptr<GObject, GObjectUnref> agent_holder(agent);
    NiceAddress addr;
    lib().address_init(&addr);
    if (!lib().address_set_from_string(&addr, address.c_str())) return fail("媒体绑定地址无效：" + address);
    if (!lib().agent_add_local_address(reinterpret_cast<NiceAgent*>(agent), &addr))
      return fail("媒体绑定地址无法使用：" + address);
    return {};
  }

  Status add_track(Track& t, Kind kind, const Codec& codec, const std::vector<Feedback>& fb,
                   const std::vector<std::string>& ext, std::uint32_t ssrc) {
    t.ssrc = ssrc;
    t.kind = kind;
    t.codec = codec;
    t.feedback = fb;
    t.extensions = ext;
    t.media = kind == Kind::Video ? "video" : "audio";
    t.encoding = encoding_name(codec.mime);
    t.clock_rate = codec.clock_rate;
    t.mark_spacing = codec.clock_rate / 4;
    t.pad = GST_PAD(gst_object_ref_sink(gst_pad_new(t.media.c_str(), GST_PAD_SRC)));
    gst_pad_set_query_function(t.pad, on_track_query);
    gst_pad_set_active(t.pad, TRUE);
    PadPtr sink(gst_element_request_pad_simple(webrtc_, "sink_%u"));
    if (!sink || gst_pad_link(t.pad, sink.get()) != GST_PAD_LINK_OK) return fail("无法把轨道接入 WebRTC 组件");
    const std::string stream_id = stream_id_of(t.media, ssrc);
    gst_pad_push_event(t.pad, gst_event_new_stream_start(stream_id.c_str()));
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink.get(), "transceiver", &trans, nullptr);
    if (!trans) return fail("WebRTC 组件没有给轨道建立收发器");
    std::unique_ptr<GstWebRTCRTPTransceiver, ObjectUnref> trans_holder(trans);
    t.transceiver = trans;
    auto caps = preference_caps(kind, codec, fb, {});
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps.get(),
                 nullptr);
    add_probe(t.pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, shared_.get());
    return {};
  }

  static std::string stream_id_of(const std::string& media, std::uint32_t ssrc) {
    return "varo-" + media + "-" + std::to_string(ssrc);
  }

  // The track's caps follow the payload type the packets carry (the negotiated one); the caller
  // holds the track's push lock.
  static void ensure_caps(Track& t, int pt) {
    if (t.caps_pt == pt) return;
    CapsPtr caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, t.media.c_str(), "encoding-name",
                                     G_TYPE_STRING, t.encoding.c_str(), "clock-rate", G_TYPE_INT,
                                     static_cast<int>(t.clock_rate), "payload", G_TYPE_INT, pt, "ssrc", G_TYPE_UINT,
                                     t.ssrc, nullptr));
    gst_pad_push_event(t.pad, gst_event_new_caps(caps.get()));
    if (!t.segment_sent) {
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      gst_pad_push_event(t.pad, gst_event_new_segment(&segment));
      t.segment_sent = true;
    }
    t.caps_pt = pt;
  }

  std::shared_ptr<Shared> shared_;
  ElementPtr pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  Track video_, audio_;
  DirectSend& direct_of(Kind kind) { return kind == Kind::Video ? direct_video_ : direct_audio_; }
  // Each under its track's push lock.
  DirectSend direct_video_{Kind::Video}, direct_audio_{Kind::Audio};
  std::vector<std::span<const std::uint8_t>> direct_batch_video_, direct_batch_audio_;
  DescriptionPtr answer_;
};

}  // namespace

std::string_view state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  return "unspecified";
}

Result<std::shared_ptr<Peer>> Peer::create(PeerSetup setup, PeerHandlers handlers) {
  VARO_TRY(g_libraries.get());
  init_once();
  auto peer = std::make_shared<GstPeer>();
  if (auto built = peer->build(std::move(setup), std::move(handlers)); !built) return fail(built.error());
  return std::shared_ptr<Peer>(std::move(peer));
}

}  // namespace varo::platform::webrtc
