// libavcodec, loaded when a run first decodes. Linked, it and the hundred libraries it brings were
// loaded and relocated at every start of the helper, also of the sound runs that never decode:
// four fifths of a start's CPU, and on a busy machine the tenths of a second by which the game
// sound's first block came after the press. The helper's own decoder and the WebRTC stack's
// H.264 decoder reach the library through the functions below, which are the helper's own
// (hidden: nothing loaded later binds to them in the library's place).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include <cerrno>

#include "core/library.hpp"

namespace lumo::capture {
namespace {

struct Codec {
  decltype(&::av_buffer_create) buffer_create;
  decltype(&::av_buffer_get_opaque) buffer_get_opaque;
  decltype(&::av_frame_alloc) frame_alloc;
  decltype(&::av_frame_free) frame_free;
  decltype(&::av_frame_unref) frame_unref;
  decltype(&::av_image_check_size) image_check_size;
  decltype(&::av_log_set_level) log_set_level;
  decltype(&::av_new_packet) new_packet;
  decltype(&::av_packet_alloc) packet_alloc;
  decltype(&::av_packet_free) packet_free;
  decltype(&::av_packet_unref) packet_unref;
  decltype(&::avcodec_align_dimensions) align_dimensions;
  decltype(&::avcodec_alloc_context3) alloc_context3;
  decltype(&::avcodec_find_decoder) find_decoder;
  decltype(&::avcodec_free_context) free_context;
  decltype(&::avcodec_open2) open2;
  decltype(&::avcodec_receive_frame) receive_frame;
  decltype(&::avcodec_send_packet) send_packet;
};

varo::Result<Codec> open_codec_library() {
  Codec c{};
  // The library's utility functions come from its own dependency, found through its handle.
  auto lib = VARO_TRY(varo::library::Library::open(LUMO_AVCODEC_SONAME, "视频解码组件"));
  lib.bind(c.buffer_create, "av_buffer_create");
  lib.bind(c.buffer_get_opaque, "av_buffer_get_opaque");
  lib.bind(c.frame_alloc, "av_frame_alloc");
  lib.bind(c.frame_free, "av_frame_free");
  lib.bind(c.frame_unref, "av_frame_unref");
  lib.bind(c.image_check_size, "av_image_check_size");
  lib.bind(c.log_set_level, "av_log_set_level");
  lib.bind(c.new_packet, "av_new_packet");
  lib.bind(c.packet_alloc, "av_packet_alloc");
  lib.bind(c.packet_free, "av_packet_free");
  lib.bind(c.packet_unref, "av_packet_unref");
  lib.bind(c.align_dimensions, "avcodec_align_dimensions");
  lib.bind(c.alloc_context3, "avcodec_alloc_context3");
  lib.bind(c.find_decoder, "avcodec_find_decoder");
  lib.bind(c.free_context, "avcodec_free_context");
  lib.bind(c.open2, "avcodec_open2");
  lib.bind(c.receive_frame, "avcodec_receive_frame");
  lib.bind(c.send_packet, "avcodec_send_packet");
  VARO_TRY(lib.complete());
  return c;
}

constinit varo::library::OnFirstUse<Codec> g_codec{open_codec_library};

// The table, or none where the library could not be loaded: the decoder then fails to open (its
// first call finds no codec), and nothing else is ever called without an object it made.
const Codec* codec() {
  auto c = g_codec.get();
  return c ? *c : nullptr;
}

}  // namespace
}  // namespace lumo::capture

using lumo::capture::codec;

#define LUMO_HELPER_OWN __attribute__((visibility("hidden")))

extern "C" {

LUMO_HELPER_OWN AVBufferRef* av_buffer_create(uint8_t* data, size_t size, void (*free)(void*, uint8_t*), void* opaque,
                                              int flags) {
  const auto* c = codec();
  return c ? c->buffer_create(data, size, free, opaque, flags) : nullptr;
}

LUMO_HELPER_OWN void* av_buffer_get_opaque(const AVBufferRef* buf) {
  const auto* c = codec();
  return c ? c->buffer_get_opaque(buf) : nullptr;
}

LUMO_HELPER_OWN AVFrame* av_frame_alloc() {
  const auto* c = codec();
  return c ? c->frame_alloc() : nullptr;
}

LUMO_HELPER_OWN void av_frame_free(AVFrame** frame) {
  if (const auto* c = codec()) c->frame_free(frame);
}

LUMO_HELPER_OWN void av_frame_unref(AVFrame* frame) {
  if (const auto* c = codec()) c->frame_unref(frame);
}

LUMO_HELPER_OWN int av_image_check_size(unsigned int w, unsigned int h, int log_offset, void* log_ctx) {
  const auto* c = codec();
  return c ? c->image_check_size(w, h, log_offset, log_ctx) : AVERROR(ENOSYS);
}

LUMO_HELPER_OWN void av_log_set_level(int level) {
  if (const auto* c = codec()) c->log_set_level(level);
}

LUMO_HELPER_OWN int av_new_packet(AVPacket* pkt, int size) {
  const auto* c = codec();
  return c ? c->new_packet(pkt, size) : AVERROR(ENOSYS);
}

LUMO_HELPER_OWN AVPacket* av_packet_alloc() {
  const auto* c = codec();
  return c ? c->packet_alloc() : nullptr;
}

LUMO_HELPER_OWN void av_packet_free(AVPacket** pkt) {
  if (const auto* c = codec()) c->packet_free(pkt);
}

LUMO_HELPER_OWN void av_packet_unref(AVPacket* pkt) {
  if (const auto* c = codec()) c->packet_unref(pkt);
}

LUMO_HELPER_OWN void avcodec_align_dimensions(AVCodecContext* s, int* width, int* height) {
  if (const auto* c = codec()) c->align_dimensions(s, width, height);
}

LUMO_HELPER_OWN AVCodecContext* avcodec_alloc_context3(const AVCodec* codec_in) {
  const auto* c = codec();
  return c ? c->alloc_context3(codec_in) : nullptr;
}

LUMO_HELPER_OWN const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
  const auto* c = codec();
  return c ? c->find_decoder(id) : nullptr;
}

LUMO_HELPER_OWN void avcodec_free_context(AVCodecContext** avctx) {
  if (const auto* c = codec()) c->free_context(avctx);
}

LUMO_HELPER_OWN int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec_in, AVDictionary** options) {
  const auto* c = codec();
  return c ? c->open2(avctx, codec_in, options) : AVERROR(ENOSYS);
}

LUMO_HELPER_OWN int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  const auto* c = codec();
  return c ? c->receive_frame(avctx, frame) : AVERROR(ENOSYS);
}

LUMO_HELPER_OWN int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
  const auto* c = codec();
  return c ? c->send_packet(avctx, avpkt) : AVERROR(ENOSYS);
}

}  // extern "C"
