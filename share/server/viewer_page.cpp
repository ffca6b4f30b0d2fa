/*
 * Holds the viewer page as one literal and hands it out as a template with the sound module
 * spliced into its head. In the browser, the load event starts connect(), which raises a
 * generation number, retires the previous peer and socket, gathers candidates, sends an offer over
 * /ws and applies the answer. Connection callbacks compare their own generation with the current
 * one and drop out once it has moved on, so late events of a retired connection cannot disturb the
 * new one. Stalls and lost media lead to recoverMedia(), which stops after MAX_MEDIA_RECOVERIES
 * attempts; the first composited frame of a connection resets that count.
 */
#include "share/server/viewer_page.hpp"

#include <string>

namespace varo::share::server {

namespace {

// The whole viewer page: markup, style sheet and script in one file, so a phone, an in-app browser
// or a plain-HTTP page on the local network needs nothing else but the audio script.
constexpr std::string_view kPage = R"VIEWERPAGE(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="color-scheme" content="dark">
<link rel="icon" href="data:,">
<title>Varo Vodorez 屏幕共享</title>
<style>
:root{--ctl-h:32px;--bar-h:48px;--radius:10px;--line:rgba(255,255,255,0.14);--bg:#0b0e13;--card:#141922;--fg:#e8ecf2;--mute:#8c96a6;--accent:#3b82f6;--ok:#22c55e;--warn:#f59e0b;--bad:#ef4444}
*{box-sizing:border-box}
html,body{margin:0;height:100%;background:#0b0e13;color:#e8ecf2;font:14px/1.4 system-ui,"Microsoft YaHei","PingFang SC",sans-serif}
.skip{position:absolute;left:-9999px}.skip:focus{left:8px;top:8px;z-index:50;background:#141922;padding:6px 10px;border-radius:10px}
header.top{display:flex;align-items:center;gap:10px;padding:8px 14px;border-bottom:1px solid rgba(255,255,255,0.14)}
header.top .brand{font-weight:600}
header.top .sep{width:1px;height:16px;background:rgba(255,255,255,0.14)}
.wrap{padding:10px 14px}
.card{background:#141922;border-radius:10px;overflow:hidden}
.stage{position:relative;height:var(--stage-h,auto);background:#05070a;display:flex;align-items:center;justify-content:center}
.stage video{width:100%;height:100%;object-fit:contain;background:transparent;display:block}
.stage .field{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;pointer-events:none}
.stage .ring{width:64px;height:64px;border-radius:50%;border:2px solid rgba(255,255,255,0.14)}
.stage .corner{position:absolute;width:18px;height:18px;border-color:rgba(255,255,255,0.2);border-style:solid}
.c1{left:12px;top:12px;border-width:2px 0 0 2px}.c2{right:12px;top:12px;border-width:2px 2px 0 0}.c3{left:12px;bottom:12px;border-width:0 0 2px 2px}.c4{right:12px;bottom:12px;border-width:0 2px 2px 0}
.stage .tag{position:absolute;left:10px;top:10px;font-size:12px;background:rgba(0,0,0,0.55);padding:2px 8px;border-radius:10px}
.overlay{position:absolute;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:10px;background:rgba(5,7,10,0.82);text-align:center;padding:20px}
.overlay[hidden]{display:none}
.overlay .spinner{width:28px;height:28px;border-radius:50%;border:3px solid rgba(255,255,255,0.2);border-top-color:#3b82f6;animation:spin 1s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
.overlay h2{margin:0;font-size:18px}.overlay p{margin:0;color:#8c96a6}
.bar{display:flex;align-items:center;justify-content:space-between;gap:8px;height:var(--bar-h);padding:8px 10px;border-top:1px solid rgba(255,255,255,0.14)}
.bar .left,.bar .right{display:flex;align-items:center;gap:8px}
button,.btn{height:var(--ctl-h);border-radius:10px;border:1px solid rgba(255,255,255,0.14);background:#1c2330;color:#e8ecf2;padding:0 12px;font:inherit;cursor:pointer}
button.primary{background:#3b82f6;border-color:#3b82f6}
button[data-attention="true"]{border-color:#f59e0b}
.chip{display:inline-flex;align-items:center;gap:6px;height:var(--ctl-h);padding:0 10px;border-radius:10px;border:1px solid rgba(255,255,255,0.14)}
.dot{width:8px;height:8px;border-radius:50%;background:#f59e0b}.chip[data-tone="ok"] .dot{background:#22c55e}.chip[data-tone="bad"] .dot{background:#ef4444}
.readouts{color:#8c96a6}
.sound{display:inline-flex;align-items:center;gap:6px}.sound[hidden]{display:none}
.sound input[type=range]{width:96px;height:4px;margin:0;border-radius:2px;appearance:none;-webkit-appearance:none;background:linear-gradient(to right,#3b82f6 var(--volume),rgba(255,255,255,0.14) var(--volume));cursor:pointer}
.sound output{min-width:2.2em;color:#8c96a6;font-variant-numeric:tabular-nums}
#muteBtn svg{width:18px;height:18px;display:block}
#muteBtn[data-silent=true] .ico-on,#muteBtn[data-silent=false] .ico-off{display:none}
.drawer{position:fixed;right:10px;bottom:96px;width:372px;max-width:calc(100vw - 20px);max-height:600px;overflow:auto;background:#141922;border:1px solid rgba(255,255,255,0.14);border-radius:10px;padding:12px;z-index:20}
.drawer[hidden]{display:none}
.drawer dl{display:grid;grid-template-columns:max-content 1fr;gap:4px 10px;margin:8px 0}.drawer dt{color:#8c96a6}.drawer dd{margin:0;word-break:break-all}
.drawer .warn{color:#f59e0b}
.pair{display:flex;gap:10px}.pair div{flex:1;background:#1c2330;border-radius:10px;padding:8px}
.toast{position:fixed;left:50%;bottom:24px;transform:translateX(-50%);background:#1c2330;border:1px solid rgba(255,255,255,0.14);border-radius:10px;padding:8px 14px;z-index:30}
.toast[hidden]{display:none}
.hint{display:none;padding:8px 14px;color:#8c96a6}
.sr{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}
body.theater .wrap{padding:0}body.theater header.top,body.theater .bar{position:fixed;left:10px;right:10px;z-index:10;background:rgba(20,25,34,0.9);border-radius:10px}
body.theater header.top{top:10px}body.theater .bar{bottom:10px}body.theater .stage{height:100vh}
body.theater.bars-hidden header.top,body.theater.bars-hidden .bar{opacity:0;pointer-events:none}
@media (max-width:1000px){.readouts{display:none}.drawer{width:340px}}
@media (max-width:760px){:root{--ctl-h:30px;--bar-h:44px}#immersiveBtn{display:none}}
@media (max-width:560px){:root{--ctl-h:34px;--bar-h:46px}#netLabel{display:none}#volumeSlider,#volumeValue{display:none}.drawer{max-height:calc(100vh - 40px)}}
@media (max-width:560px) and (orientation:portrait){.hint{display:block}body.theater .hint{display:none}}
@media (prefers-reduced-motion:reduce){*{animation-duration:0.001s!important;transition-duration:0.001s!important}}
</style>
<script src="/viewer-audio.js"></script>
</head>
<body>
<a class="skip" href="#player">跳到播放器</a>
<header class="top" id="topBar"><span class="brand">Varo Vodorez</span><span class="sep"></span><span>屏幕共享 · 房间 __ROOM__</span></header>
<main class="wrap" id="stageWrap">
<section class="card" id="player" role="region" aria-label="屏幕共享播放器">
<div class="stage" id="stage" style="--ar-num:16;--ar-den:9">
<div class="field" aria-hidden="true"><div class="ring"></div><span class="corner c1"></span><span class="corner c2"></span><span class="corner c3"></span><span class="corner c4"></span></div>
<video id="video" autoplay muted playsinline aria-label="主播屏幕画面"></video>
<span class="tag">屏幕共享</span>
<div class="overlay" id="overlay" data-state="connecting">
<div class="spinner" id="overlaySpinner"></div>
<svg id="overlayBroken" hidden width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="#ef4444" stroke-width="2"><path d="M9 17H7a5 5 0 0 1 0-10h2M15 7h2a5 5 0 0 1 0 10h-2M8 12h2M14 12h2"/></svg>
<div class="brand">Varo Vodorez</div>
<h2 id="overlayTitle">正在连接主播</h2>
<p id="overlayText">正在建立连接，画面准备好后会自动播放。</p>
<details id="overlayDetails" hidden><summary>查看连接详情</summary><p id="overlayDetail"></p></details>
<button type="button" id="overlayReconnect">重新连接</button>
</div>
</div>
<div class="bar" id="controlBar">
<div class="left">
<button type="button" class="primary" id="soundBtn">开启声音</button>
<span class="sound" id="soundControls" hidden><button type="button" id="muteBtn" aria-label="静音" title="静音 M" data-silent="false"><svg class="ico-on" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 9h4l5-4v14l-5-4H3z" fill="currentColor"/><path d="M15.5 8.5a5 5 0 0 1 0 7M18 6a8.5 8.5 0 0 1 0 12" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg><svg class="ico-off" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 9h4l5-4v14l-5-4H3z" fill="currentColor"/><path d="M16 9.5l5 5M21 9.5l-5 5" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg></button><input type="range" id="volumeSlider" min="0" max="100" step="1" value="80" aria-label="音量" style="--volume:80%"><output id="volumeValue" for="volumeSlider">80</output></span>
<span class="chip" id="connChip" data-tone="pending"><span class="dot"></span><span id="connLabel">正在连接</span></span>
<span class="sr" id="liveText" aria-live="polite">等待画面</span>
</div>
<div class="right">
<span class="readouts"><span id="qualityText">待接收</span> · <span id="fpsText">– FPS</span></span>
<button type="button" id="detailsBtn" aria-label="连接详情" aria-expanded="false"><span>详情</span> <span id="netLabel">连接中</span></button>
<button type="button" id="pipBtn" hidden title="画中画（切到后台也能继续播）">画中画</button>
<button type="button" id="immersiveBtn" title="沉浸模式 T">沉浸模式</button>
<button type="button" id="fullscreenBtn" title="全屏 F">全屏</button>
</div>
</div>
</section>
<div class="hint" id="portraitHint">横屏看得更清楚 <button type="button" id="portraitFull">全屏观看</button></div>
</main>
<aside class="drawer" id="drawer" hidden aria-label="连接详情">
<div style="display:flex;justify-content:space-between;align-items:center"><strong>连接详情</strong><button type="button" id="drawerClose" aria-label="关闭">×</button></div>
<p id="statusLine" role="status" aria-live="polite"></p>
<div class="pair"><div>视频缓冲<br><strong id="bufferValue">–</strong></div><div>网络往返<br><strong id="rttValue">–</strong></div></div>
<p style="color:#8c96a6;font-size:12px">分别展示播放缓冲与网络往返，不代表端到端延迟。未采样时显示「–」。</p>
<dl id="rows">
<dt>房间</dt><dd id="rowRoom"></dd>
<dt>状态</dt><dd id="rowState">待连接</dd>
<dt>画面</dt><dd id="rowSize">–</dd>
<dt>码率</dt><dd id="rowBitrate">–</dd>
<dt>声音</dt><dd id="rowSound">未开启</dd>
</dl>
<details><summary>高级诊断</summary><dl>
<dt>接收</dt><dd id="rowReceive">暂无视频统计</dd>
<dt>解码</dt><dd id="rowDecode">–</dd>
<dt>可见性</dt><dd id="rowVisibility">前台</dd>
<dt>延迟</dt><dd id="rowLatency">暂无视频统计</dd>
</dl></details>
<button type="button" id="copyBtn">复制信息</button> <button type="button" id="drawerReconnect">重新连接</button>
<textarea id="copyArea" readonly hidden style="width:100%;height:120px;margin-top:8px"></textarea>
</aside>
<div class="toast" id="toast" role="status" aria-live="polite" hidden></div>
<script>
"use strict";
(function () {
  var roomId = "__ROOM__";
  var roomPath = "__ROOM_PATH__";
  // A page opened at the host's own local-network address reaches it directly: public STUN servers
  // add nothing there, and where they cannot be reached (a LAN without internet) their wait only
  // holds the offer back.
  function localNetworkHost(h) {
    h = String(h || "").toLowerCase().replace(/^\[|\]$/g, "");
    if (h === "localhost" || /\.local$/.test(h)) return true;
    var v4 = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(h);
    if (v4) {
      var a = +v4[1], b = +v4[2];
      return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) ||
        (a === 169 && b === 254) || (a === 100 && b >= 64 && b <= 127);
    }
    return h === "::1" || /^f[cd][0-9a-f]{2}:/.test(h) || /^fe[89ab][0-9a-f]:/.test(h);
  }
  var onLocalNetwork = localNetworkHost(location.hostname);
  var ICE_SERVERS = onLocalNetwork ? [] : __ICE_SERVERS__;
  var usesStun = ICE_SERVERS.length > 0;
  var MAX_MEDIA_RECOVERIES = 5, DISCONNECT_GRACE_MS = 4000, STALL_WINDOW_MS = 5000, FIRST_FRAME_TIMEOUT_MS = 8000;
  var FIRST_FRAME_AFTER_DROP_MS = 20000, HIDDEN_GRACE_MS = 1500;
  var JITTER_INITIAL_MS = 50, SCRIPT_FLOOR_MS = 600, JITTER_STEP_MS = 40, JITTER_BUSY_MS = 30, JITTER_MAX_MS = 3000;
  var secure = !!window.isSecureContext;
  var share = window.__share = { room: roomId, connected: false, frames: 0, bytes: 0, videoWidth: 0, error: null,
    audioChunks: 0, audioEnabled: false, audioStats: null, stats: null, localNetwork: onLocalNetwork,
    iceServers: ICE_SERVERS.length };
  var $ = function (id) { return document.getElementById(id); };
  // Waits and stall checks count on the page's own clock: a wall clock set forward (time sync,
  // a paused machine catching up) must not look like a stalled picture and end the stream.
  var monoNow = function () { return performance.now(); };
  var video = $("video");
  var connectionGeneration = 0, peer = null, socket = null, dataChannel = null, remoteStream = null;
  var mediaRecoveries = 0, recovering = false, reconnectTimer = null, reconnectAttempts = 0, hadSignalingDrop = false;
  var hasCompositedFrame = false, lastCompositedAt = monoNow(), connectedAt = 0, compositedFrames = 0, lastPresented = null;
  var sawInterruptThisGeneration = false, lastIceFailureDetail = null, viewerIdLocal = null, lastHiddenReported = null;
  var hiddenDebounce = null, graceTimer = null, watchdogTimer = null, statsTimer = null, frameCallbackId = null;
  var videoReceiver = null, connectionState = "new", statusText = "", statusTone = "pending", announced = "";
  var jitterTargetMs = JITTER_INITIAL_MS, appliedJitterTargetMs = null, m = {};
  var hiddenSince = null, hiddenFramesAt = 0, lastHiddenWarning = null, latencyWarn = false;

  function websocketUrl() {
    var q = location.search.match(/[?&]k=([^&]*)/);
    return (location.protocol === "https:" ? "wss:" : "ws:") + "//" + location.host + "/ws" + (q ? "?k=" + q[1] : "");
  }
  function isCurrentGeneration(g) { return g === connectionGeneration; }
  function audioTrackOnly() { return /[?&]audio=track(&|$)/.test(location.search); }

  // ---- Interface ----
  var STATE_NAMES = { "new": "待连接", connecting: "连接中", connected: "已连接", disconnected: "已断开", failed: "连接失败", closed: "已关闭" };
  function setStatus(text, tone) {
    statusText = text; statusTone = tone;
    $("statusLine").textContent = text;
    if (text !== announced) { announced = text; $("liveText").textContent = text; }
    renderLabels();
  }
  function renderLabels() {
    var live = hasCompositedFrame && share.connected;
    var bad = statusTone === "bad";
    var waiting = share.connected && !hasCompositedFrame && !bad;
    var conn, net, tone;
    if (share.refused) { conn = net = share.ended ? "共享已结束" : "无法观看"; tone = "bad"; }
    else if (live) { conn = "正在观看"; net = latencyWarn ? "需留意" : "已连接"; tone = "ok"; }
    else if (bad) { conn = "连接中断"; net = "连接中断"; tone = "bad"; }
    else if (waiting) { conn = "等待画面"; net = "等待画面"; tone = "pending"; }
    else if (share.firstFrameAt) { conn = "等待恢复"; net = "恢复中"; tone = "pending"; }
    else { conn = "正在连接"; net = "连接中"; tone = "pending"; }
    $("connLabel").textContent = conn; $("netLabel").textContent = net; $("connChip").setAttribute("data-tone", tone);
    $("liveText").setAttribute("data-live", live ? "直播" : (share.firstFrameAt ? "等待恢复" : "等待画面"));
    $("detailsBtn").setAttribute("data-attention", live && latencyWarn ? "true" : "false");
  }
  function showOverlay(title, detail) {
    var connecting = /正在连接主播|正在重试|正在重新连接/.test(title), first = title.indexOf("正在连接主播") >= 0;
    $("overlay").hidden = false;
    $("overlay").setAttribute("data-state", connecting ? "connecting" : "interrupted");
    $("overlayTitle").textContent = first ? "正在连接主播" : connecting ? "正在恢复连接" : title;
    $("overlayText").textContent = first ? "正在建立连接，画面准备好后会自动播放。" : connecting ? "正在尝试恢复连接，你也可以手动重连。" : "连接未能恢复，请查看详情后重新连接。";
    $("overlayDetail").textContent = detail || "";
    $("overlayDetails").hidden = first;
    $("overlaySpinner").hidden = !connecting;
    $("overlayBroken").toggleAttribute("hidden", connecting);
  }
  function hideOverlay() { $("overlay").hidden = true; }
  var toastTimer = null;
  function showViewerToast(text) {
    var t = $("toast"); t.textContent = text; t.hidden = false;
    clearTimeout(toastTimer); toastTimer = setTimeout(function () { t.hidden = true; }, 2600);
  }

  // ---- Connection ----
  function resetMetrics() {
    m = { prevVideo: null, prevAudio: null, prevLost: null, lastFreeze: null, probeKey: null, prevComposited: 0 };
    jitterTargetMs = secure ? JITTER_INITIAL_MS : SCRIPT_FLOOR_MS; appliedJitterTargetMs = null;
    share.stats = null; share.roundTripMs = null; share.videoTiming = null; share.audioTiming = null;
    share.freezeSnapshots = []; share.nackCount = 0; share.packetsLost = 0; share.frames = 0; share.bytes = 0;
  }
  function connect() {
    connectionGeneration += 1;
    var g = connectionGeneration;
    share.generation = g;
    retireConnection();
    reconnectTimer = null;
    recovering = false; hasCompositedFrame = false; lastCompositedAt = monoNow(); connectedAt = 0;
    sawInterruptThisGeneration = false; share.connected = false; lastPresented = null;
    resetMetrics();
    connectionState = "new"; share.connectionState = "new"; $("rowState").textContent = STATE_NAMES["new"];
    setStatus("正在连接…", "pending");
    showOverlay("正在连接主播…", "页面会自动建立点对点连接；如果长时间没有画面，请点下面的按钮重试。");
    share.error = null; share.refused = false;
    start(g).catch(function (e) {
      if (!isCurrentGeneration(g)) return;
      var text = String(e && e.message || e);
      setStatus("连接失败", "bad"); showOverlay("连接失败", text); share.error = text;
    });
  }
  async function start(g) {
    peer = new RTCPeerConnection({ iceServers: ICE_SERVERS });
    remoteStream = new MediaStream();
    video.srcObject = remoteStream;
    share.peer = peer;
    share.candidates = { host: 0, srflx: 0, prflx: 0, relay: 0 };
    peer.addTransceiver("video", { direction: "recvonly" });
    peer.addTransceiver("audio", { direction: "recvonly" });
    watchFrames(g);
    if (!audioTrackOnly()) {
      dataChannel = peer.createDataChannel("media", secure ? { ordered: false, maxRetransmits: 0 } : { ordered: true });
      dataChannel.binaryType = "arraybuffer";
      dataChannel.onmessage = function (ev) { if (isCurrentGeneration(g) && window.__varoDataAudio) window.__varoDataAudio(ev.data); };
    }
    var pc = peer;
    pc.__onConn = function () {
      if (!isCurrentGeneration(g)) return;
      if (pc.connectionState === "connected" && sawInterruptThisGeneration) {
        sawInterruptThisGeneration = false; reportViewerDiag("recovered", "disconnected 后自动恢复 connected");
      }
      refreshDecodeProbe();
    };
    pc.__onIce = function () {
      if (!isCurrentGeneration(g)) return;
      if (pc.iceConnectionState === "disconnected") sawInterruptThisGeneration = true;
      if (pc.iceConnectionState === "failed") collectIceDiag(pc).then(function (s) {
        if (!isCurrentGeneration(g)) return;
        lastIceFailureDetail = s; share.lastIceFailure = s; reportViewerDiag("ice-failed", s);
      });
    };
    pc.addEventListener("connectionstatechange", pc.__onConn);
    pc.addEventListener("iceconnectionstatechange", pc.__onIce);
    pc.ontrack = function (ev) {
      if (!isCurrentGeneration(g)) return;
      var t = ev.track;
      if (t.kind !== "video" && t.kind !== "audio") return;
      remoteStream.getTracks().forEach(function (o) { if (o.kind === t.kind && o !== t) remoteStream.removeTrack(o); });
      remoteStream.addTrack(t);
      if (t.kind === "video") {
        videoReceiver = ev.receiver;
        if (!secure) jitterTargetMs = SCRIPT_FLOOR_MS;
        applyJitterTarget();
        hasCompositedFrame = false; lastCompositedAt = monoNow();
      } else if (window.__varoTrackAudio) window.__varoTrackAudio(t, ev.receiver);
    };
    pc.onconnectionstatechange = function () {
      if (!isCurrentGeneration(g)) return;
      var s = pc.connectionState;
      connectionState = s; share.connectionState = s; $("rowState").textContent = STATE_NAMES[s] || s;
      if (s === "connected") {
        clearTimeout(graceTimer); graceTimer = null; connectedAt = monoNow(); recovering = false; share.connected = true;
        setStatus(hasCompositedFrame ? "画面正常" : "已连接，正在等画面…", "ok");
      } else if (s === "disconnected") {
        share.connected = false; setStatus("线路中断，正在等待恢复…", "pending");
        if (!graceTimer) graceTimer = setTimeout(function () {
          graceTimer = null;
          if (isCurrentGeneration(g) && pc.connectionState === "disconnected") recoverMedia("线路中断超过 " + DISCONNECT_GRACE_MS / 1000 + " 秒没有恢复");
        }, DISCONNECT_GRACE_MS);
      } else if (s === "failed" || s === "closed") {
        share.connected = false; recoverMedia(s === "failed" ? "媒体连接失败" : "媒体连接已关闭");
      }
      renderLabels();
    };
    pc.onicecandidate = function (ev) {
      if (!isCurrentGeneration(g) || !ev.candidate) return;
      var c = ev.candidate.candidate || "";
      ["host", "srflx", "prflx", "relay"].forEach(function (k) { if (c.indexOf(" typ " + k) >= 0) share.candidates[k] += 1; });
    };
    pc.oniceconnectionstatechange = function () {
      if (!isCurrentGeneration(g)) return;
      share.iceConnectionState = pc.iceConnectionState;
      if (pc.iceConnectionState === "failed") {
        var c = share.candidates;
        lastIceFailureDetail = "本地候选：直连 " + c.host + " / 公网 " + c.srflx + (c.relay ? " / 中继 " + c.relay : "") +
          "。若公网候选为 0，说明这台网络的 STUN 被拦了；若双方都在严格 NAT 后，打洞本身就不可能成功。";
        share.iceFailureDetail = lastIceFailureDetail;
        recoverMedia("媒体线路不可用");
      }
    };
    var offer = await pc.createOffer();
    if (!isCurrentGeneration(g)) return;
    await pc.setLocalDescription(offer);
    if (!isCurrentGeneration(g)) return;
    await waitForIceGathering(pc);
    if (!isCurrentGeneration(g)) return;
    var opus = await probeOpus();
    if (!isCurrentGeneration(g)) return;
    share.audioCodec = opus ? "opus" : "pcm";
    viewerIdLocal = null; lastHiddenReported = null;
    var ws = socket = new WebSocket(websocketUrl());
    ws.onopen = function () {
      if (!isCurrentGeneration(g)) return;
      reconnectAttempts = 0;
      ws.send(JSON.stringify({ type: "offer", sdp: pc.localDescription.sdp, audioCodecs: opus ? ["opus"] : [] }));
      share.offerSentMs = Math.round(monoNow());
    };
    ws.onmessage = function (ev) { negotiate(g, pc, ev.data); };
    ws.onclose = function (ev) {
      if (!isCurrentGeneration(g)) return;
      share.lastClose = { code: ev.code, reason: ev.reason || "", at: Date.now() };
      // Refused for good (this browser cannot play the share): the host would only refuse again.
      if (share.refused) return;
      if (!share.connected) {
        setStatus("信令连接已断开" + (ev.code ? "（" + ev.code + "）" : ""), "bad");
        hadSignalingDrop = true; scheduleReconnect();
      }
    };
    ws.onerror = function () {
      if (!isCurrentGeneration(g) || share.refused) return;
      setStatus("信令连接失败", "bad");
      if (!share.connected) {
        showOverlay("正在重试连接主播", "常见原因是网络在切换或链路被运营商/代理掐断；页面会自动重试，也可以点下面的按钮立即重试。");
        scheduleReconnect();
      }
    };
    startStats(g);
    watchdogTimer = setInterval(function () { watchdog(g); }, 1000);
  }
  function negotiate(g, pc, text) {
    if (!isCurrentGeneration(g)) return;
    var msg; try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "error") {
      if (msg.ended) share.ended = true;
      if (msg.retry === false) share.refused = true;
      setStatus(share.ended ? "共享已结束" : "主播端拒绝了连接", "bad");
      showOverlay(share.ended ? "共享已结束" : "无法观看", msg.message || "主播端拒绝了连接。");
      // The host's reason is what the viewer can act on (another browser, another codec): in plain sight.
      $("overlayText").textContent = msg.message || "主播端拒绝了连接。";
      share.error = msg.message || "rejected";
      // For good: another attempt from here could only meet the same answer, so none is offered.
      if (share.refused) {
        $("overlayReconnect").hidden = true; $("drawerReconnect").hidden = true; $("overlayDetails").hidden = true;
        if (share.ended) { retireConnection(); share.connected = false; }
        renderLabels();
      }
    } else if (msg.type === "answer") {
      viewerIdLocal = typeof msg.viewerId === "number" ? msg.viewerId : null;
      share.viewerId = viewerIdLocal;
      lastHiddenReported = null;
      pc.setRemoteDescription({ type: "answer", sdp: msg.sdp }).then(function () {
        if (isCurrentGeneration(g)) onVisibility();
      }, function (e) {
        if (!isCurrentGeneration(g)) return;
        var t = String(e && e.message || e);
        setStatus("协商失败", "bad"); showOverlay("连接协商失败", t); share.error = t;
      });
    }
  }
  function waitForIceGathering(pc) {
    return new Promise(function (resolve) {
      if (pc.iceGatheringState === "complete") return resolve();
      var started = monoNow(), limit = usesStun ? 10000 : 3000, srflxAt = null, done = false;
      function finish() { if (done) return; done = true; clearInterval(timer); pc.removeEventListener("icegatheringstatechange", check); resolve(); }
      function check() {
        if (pc.iceGatheringState === "complete") return finish();
        if (usesStun && share.candidates.srflx > 0 && srflxAt === null) srflxAt = monoNow();
        if (srflxAt !== null && monoNow() - srflxAt >= 800) return finish();
        if (monoNow() - started >= limit) finish();
      }
      var timer = setInterval(check, 300);
      pc.addEventListener("icegatheringstatechange", check);
    });
  }
  async function probeOpus() {
    try {
      if (!window.AudioDecoder || !AudioDecoder.isConfigSupported) return false;
      var r = await AudioDecoder.isConfigSupported({ codec: "opus", sampleRate: 48000, numberOfChannels: 2 });
      return !!(r && r.supported);
    } catch (e) { return false; }
  }
  function retireConnection() {
    clearTimeout(graceTimer); graceTimer = null;
    clearInterval(watchdogTimer); watchdogTimer = null;
    clearInterval(statsTimer); statsTimer = null;
    if (frameCallbackId !== null && video.cancelVideoFrameCallback) video.cancelVideoFrameCallback(frameCallbackId);
    frameCallbackId = null;
    videoReceiver = null; remoteStream = null; video.srcObject = null;
    share.audioChunks = 0;
    if (window.__varoRetireAudio) window.__varoRetireAudio();
    if (dataChannel) { dataChannel.onmessage = null; try { dataChannel.close(); } catch (e) {} dataChannel = null; }
    if (peer) {
      peer.removeEventListener("connectionstatechange", peer.__onConn);
      peer.removeEventListener("iceconnectionstatechange", peer.__onIce);
      peer.onconnectionstatechange = null; peer.oniceconnectionstatechange = null; peer.onicecandidate = null; peer.ontrack = null;
      try { peer.close(); } catch (e) {}
      peer = null;
    }
    if (socket) {
      socket.onopen = null; socket.onmessage = null; socket.onclose = null; socket.onerror = null;
      try { socket.close(); } catch (e) {}
      socket = null;
    }
  }
  function watchFrames(g) {
    if (video.requestVideoFrameCallback) {
      share.frameProof = "requestVideoFrameCallback";
      var cb = function (now, meta) {
        if (!isCurrentGeneration(g)) return;
        noteCompositedFrame(meta && meta.presentedFrames);
        frameCallbackId = video.requestVideoFrameCallback(cb);
      };
      frameCallbackId = video.requestVideoFrameCallback(cb);
    } else {
      share.frameProof = "playing";
      video.onplaying = function () { if (isCurrentGeneration(g)) noteCompositedFrame(null); };
    }
  }
  function noteCompositedFrame(presented) {
    lastCompositedAt = monoNow();
    if (presented == null || lastPresented === null || presented < lastPresented) compositedFrames += 1;
    else compositedFrames += presented - lastPresented;
    if (presented != null) lastPresented = presented;
    share.compositedFrames = compositedFrames;
    if (!hasCompositedFrame) {
      hasCompositedFrame = true; mediaRecoveries = 0; hadSignalingDrop = false;
      share.firstFrameAt = Date.now(); share.stalled = false; share.recoveries = 0;
      if (connectionState === "connected") setStatus("画面正常", "ok");
    }
    if (video.videoWidth) {
      share.videoWidth = video.videoWidth; share.videoHeight = video.videoHeight;
      syncStageAspect(); hideOverlay();
    }
    renderLabels();
  }
  function watchdog(g) {
    if (!isCurrentGeneration(g) || document.visibilityState !== "visible" || connectionState !== "connected" || recovering || mediaRecoveries >= MAX_MEDIA_RECOVERIES) return;
    var idle = monoNow() - lastCompositedAt;
    if (hasCompositedFrame) {
      if (idle > STALL_WINDOW_MS) { share.stalled = true; recoverMedia("画面已停滞 " + Math.round(idle / 1000) + " 秒"); }
    } else if (connectedAt && monoNow() - connectedAt > (hadSignalingDrop ? FIRST_FRAME_AFTER_DROP_MS : FIRST_FRAME_TIMEOUT_MS)) {
      recoverMedia("已建立连接但一直没有画面");
    }
  }
  function recoverMedia(reason) {
    if (recovering || share.refused) return;
    if (mediaRecoveries >= MAX_MEDIA_RECOVERIES) {
      setStatus("连接中断", "bad"); share.connected = false;
      showOverlay("自动重连 " + MAX_MEDIA_RECOVERIES + " 次仍未成功", reason + (lastIceFailureDetail ? " " + lastIceFailureDetail : "") + " 点下面的按钮可以再试一次。");
      share.error = reason; renderLabels();
      return;
    }
    recovering = true; mediaRecoveries += 1; share.recoveries = mediaRecoveries;
    share.lastRecovery = { reason: reason, attempt: mediaRecoveries, at: Date.now() };
    setStatus("正在恢复画面…", "pending");
    showOverlay("正在重新连接", reason + "，这是第 " + mediaRecoveries + " 次自动重连。");
    scheduleReconnect();
  }
  function scheduleReconnect() {
    if (reconnectTimer || share.refused) return;
    reconnectAttempts += 1;
    var delay = Math.min(1000 * Math.pow(1.8, Math.min(reconnectAttempts, 5)), 10000);
    reconnectTimer = setTimeout(function () { reconnectTimer = null; connect(); }, delay);
  }
  function manualReconnect() {
    clearTimeout(reconnectTimer); reconnectTimer = null; mediaRecoveries = 0; recovering = false; connect();
  }

  // ---- Visibility and reports ----
  function effectiveHidden() {
    var pip = !!document.pictureInPictureElement || video.webkitPresentationMode === "picture-in-picture";
    return document.visibilityState !== "visible" && !pip;
  }
  function reportVisibilityNow() {
    var hidden = effectiveHidden();
    if (hidden === lastHiddenReported) return;
    if (!socket || socket.readyState !== 1) return;
    try { socket.send(JSON.stringify({ type: "viewerVisibility", hidden: hidden, viewerId: viewerIdLocal })); } catch (e) { return; }
    lastHiddenReported = hidden;
  }
  function onVisibility() {
    share.visibilityHidden = effectiveHidden();
    if (share.visibilityHidden) {
      if (!hiddenDebounce) hiddenDebounce = setTimeout(function () { hiddenDebounce = null; reportVisibilityNow(); }, HIDDEN_GRACE_MS);
    } else {
      clearTimeout(hiddenDebounce); hiddenDebounce = null; reportVisibilityNow();
    }
  }
  function reportViewerDiag(event, summary) {
    try { if (socket && socket.readyState === 1) socket.send(JSON.stringify({ type: "viewerDiag", event: event, summary: summary })); } catch (e) {}
  }
  async function collectIceDiag(pc) {
    try {
      var r = await pc.getStats(), pairs = 0, ok = 0, bad = 0, sel = null, types = {}, cands = {};
      r.forEach(function (s) { if (s.type === "local-candidate" || s.type === "remote-candidate") cands[s.id] = s; });
      r.forEach(function (s) {
        if (s.type === "candidate-pair") {
          pairs += 1; if (s.state === "succeeded") ok += 1; if (s.state === "failed") bad += 1;
          if ((s.selected || s.nominated) && !sel) sel = s;
        }
        if (s.type === "local-candidate") types[s.candidateType] = (types[s.candidateType] || 0) + 1;
      });
      var selText = sel ? "本:" + ((cands[sel.localCandidateId] || {}).candidateType || "?") + "→远:" + ((cands[sel.remoteCandidateId] || {}).candidateType || "?") : "无";
      return "候选对 " + pairs + "（成功 " + ok + "/失败 " + bad + "）选中对=" + selText + " 本地候选 host/srflx/relay=" + (types.host || 0) + "/" + (types.srflx || 0) + "/" + (types.relay || 0);
    } catch (e) { return "getStats 不可用"; }
  }

  // ---- Statistics ----
  function num(v) { return typeof v === "number" && isFinite(v) ? v : null; }
  function rate(now, prev, key, secs) {
    var a = num(now[key]), b = prev ? num(prev[key]) : null;
    if (a === null || b === null || a < b || !secs) return null;
    return (a - b) / secs;
  }
  function inc(now, prev, key) {
    var a = num(now[key]), b = prev ? num(prev[key]) : null;
    if (a === null || b === null) return null;
    return Math.max(0, a - b);
  }
  function mean(now, prev, sumKey, countKey) {
    if (!prev) return null;
    var ds = inc(now, prev, sumKey), dc = inc(now, prev, countKey);
    if (ds === null || !dc) return null;
    return ds / dc * 1000;
  }
  function timing(now, prev) {
    return { timestamp: now.timestamp, intervalMs: prev ? now.timestamp - prev.timestamp : null,
      bufferMs: mean(now, prev, "jitterBufferDelay", "jitterBufferEmittedCount"),
      targetMs: mean(now, prev, "jitterBufferTargetDelay", "jitterBufferEmittedCount"),
      minimumMs: mean(now, prev, "jitterBufferMinimumDelay", "jitterBufferEmittedCount"),
      decodeMs: mean(now, prev, "totalDecodeTime", "framesDecoded"),
      processingMs: mean(now, prev, "totalProcessingDelay", "framesDecoded") };
  }
  function startStats(g) {
    var busy = false;
    statsTimer = setInterval(async function () {
      if (busy || !isCurrentGeneration(g) || connectionState !== "connected" || !peer) return;
      busy = true;
      try { await poll(g, peer); } catch (e) {} finally { busy = false; }
    }, 1000);
  }
  async function poll(g, pc) {
    var report = await pc.getStats();
    if (!isCurrentGeneration(g)) return;
    var v = null, a = null, pair = null, transportPair = null, codecs = {};
    report.forEach(function (s) {
      var kind = s.kind || s.mediaType;
      if (s.type === "inbound-rtp" && kind === "video" && !v) v = s;
      if (s.type === "inbound-rtp" && kind === "audio" && !a) a = s;
      if (s.type === "transport" && s.selectedCandidatePairId) transportPair = s.selectedCandidatePairId;
      if (s.type === "codec") codecs[s.id] = s;
    });
    if (transportPair) pair = report.get(transportPair);
    if (!pair) report.forEach(function (s) { if (!pair && s.type === "candidate-pair" && s.state === "succeeded" && (s.selected || s.nominated)) pair = s; });
    var rtt = pair && num(pair.currentRoundTripTime) !== null ? pair.currentRoundTripTime * 1000 : 0;
    share.roundTripMs = pair && num(pair.currentRoundTripTime) !== null ? rtt : null;
    if (a) { share.audioTiming = timing(a, m.prevAudio && m.prevAudio.id === a.id ? m.prevAudio : null); m.prevAudio = a; }
    if (!v) {
      m.prevVideo = null; share.videoTiming = null; share.stats = null;
      $("rowReceive").textContent = "暂无视频统计"; $("rowLatency").textContent = "暂无视频统计";
      $("qualityText").textContent = "待接收"; $("fpsText").textContent = "– FPS";
      return;
    }
    var prev = m.prevVideo && m.prevVideo.id === v.id && m.prevVideo.timestamp < v.timestamp ? m.prevVideo : null;
    var secs = prev ? (v.timestamp - prev.timestamp) / 1000 : 0;
    var receivedFps = prev ? rate(v, prev, "framesReceived", secs) : null;
    var decodedFps = prev ? rate(v, prev, "framesDecoded", secs) : null;
    var presentedFps = prev && secs ? Math.max(0, compositedFrames - m.prevComposited) / secs : null;
    var bitrate = prev ? rate(v, prev, "bytesReceived", secs) : null;
    var vt = timing(v, prev);
    share.videoTiming = vt;
    // The picture's own delay sets how deep the sound is buffered, so the two leave together.
    if (window.__varoVideoDelay) window.__varoVideoDelay(vt.processingMs);
    if (prev && num(v.freezeCount) !== null && m.lastFreeze !== null && v.freezeCount > m.lastFreeze) {
      share.freezeSnapshots.push({ at: Date.now(), "new": v.freezeCount - m.lastFreeze, jitterTargetMs: jitterTargetMs, bufferMs: vt.bufferMs,
        targetMs: vt.targetMs, minimumMs: vt.minimumMs, processingMs: vt.processingMs, framesReceived: v.framesReceived });
      if (share.freezeSnapshots.length > 8) share.freezeSnapshots.splice(0, share.freezeSnapshots.length - 8);
    }
    m.lastFreeze = num(v.freezeCount);
    var raw = {};
    ["framesReceived", "framesDecoded", "framesDropped", "packetsLost", "nackCount", "packetsReceived", "retransmittedPacketsReceived",
      "packetsDiscarded", "freezeCount", "totalFreezesDuration"].forEach(function (k) { raw[k] = num(v[k]); });
    var win = null;
    if (prev) {
      win = { intervalMs: v.timestamp - prev.timestamp };
      ["packetsReceived", "retransmittedPacketsReceived", "packetsDiscarded", "packetsLost", "nackCount", "framesReceived", "framesDecoded",
        "framesDropped", "freezeCount", "totalFreezesDuration"].forEach(function (k) { win[k] = inc(v, prev, k); });
      win.framesPerSecond = num(v.framesPerSecond); win.receivedFps = receivedFps; win.decodedFps = decodedFps; win.presentedFps = presentedFps;
    }
    var codec = v.codecId && codecs[v.codecId] ? codecs[v.codecId] : null;
    share.activeVideoCodec = codec ? { mimeType: codec.mimeType, payloadType: codec.payloadType, fmtp: codec.sdpFmtpLine || "" } : null;
    share.decoderImplementation = v.decoderImplementation || null;
    share.powerEfficientDecoder = typeof v.powerEfficientDecoder === "boolean" ? v.powerEfficientDecoder : null;
    share.stats = { timestamp: v.timestamp, sampledAtWallClockMs: Date.now(), visibilityState: document.visibilityState,
      pictureInPicture: !!document.pictureInPictureElement, videoId: v.id, raw: raw, window: win,
      candidatePair: pair ? { id: pair.id, state: pair.state, nominated: !!pair.nominated, localCandidateType: (report.get(pair.localCandidateId) || {}).candidateType || null,
        remoteCandidateType: (report.get(pair.remoteCandidateId) || {}).candidateType || null, currentRoundTripTimeMs: share.roundTripMs,
        availableOutgoingBitrate: num(pair.availableOutgoingBitrate), availableIncomingBitrate: num(pair.availableIncomingBitrate) } : null };
    share.frames = num(v.framesDecoded) || 0; share.bytes = num(v.bytesReceived) || 0;
    share.receiveFps = receivedFps; share.decodeFps = decodedFps; share.compositedFps = presentedFps;
    share.decodeMsPerFrame = vt.decodeMs; share.framesDropped = raw.framesDropped; share.packetsLost = raw.packetsLost;
    share.packetsReceived = raw.packetsReceived; share.retransmittedPacketsReceived = raw.retransmittedPacketsReceived;
    share.packetsDiscarded = raw.packetsDiscarded; share.freezeCount = raw.freezeCount; share.totalFreezesDuration = raw.totalFreezesDuration;
    share.nackCount = raw.nackCount; share.rtpJitterMs = num(v.jitter) !== null ? v.jitter * 1000 : null;
    share.jitterMs = v.jitterBufferEmittedCount ? v.jitterBufferDelay / v.jitterBufferEmittedCount * 1000 : null;
    share.jitterRecentMs = vt.bufferMs;
    share.sourceResolution = { width: num(v.frameWidth), height: num(v.frameHeight) };
    share.displayFps = presentedFps !== null ? presentedFps : num(v.framesPerSecond);
    adaptJitterTarget(v, prev);
    m.prevVideo = v; m.prevComposited = compositedFrames;
    var w = num(v.frameWidth), h = num(v.frameHeight);
    $("qualityText").textContent = w && h ? Math.min(w, h) + "p" : "待接收";
    $("fpsText").textContent = share.displayFps !== null ? Math.round(share.displayFps) + " FPS" : "– FPS";
    $("rowSize").textContent = w && h ? w + "×" + h : "–";
    $("rowBitrate").textContent = bitrate !== null ? (bitrate * 8 / 1e6).toFixed(1) + " Mbps" : "–";
    $("bufferValue").textContent = vt.bufferMs !== null ? Math.round(vt.bufferMs) + " ms" : "–";
    $("rttValue").textContent = share.roundTripMs !== null ? Math.round(share.roundTripMs) + " ms" : "–";
    renderLatency(receivedFps, decodedFps, presentedFps, vt);
    renderReceiveDetail(raw, win, vt, v);
    refreshDecodeProbe();
  }
  function adaptJitterTarget(v, prev) {
    var lost = num(v.packetsLost);
    var lossInc = prev && lost !== null && m.prevLost !== null ? Math.max(0, lost - m.prevLost) : 0;
    m.prevLost = lost;
    var wanted = secure ? JITTER_INITIAL_MS : SCRIPT_FLOOR_MS;
    if (share.rtpJitterMs !== null && share.rtpJitterMs > JITTER_BUSY_MS) wanted += JITTER_STEP_MS;
    if (lossInc > 0) wanted += JITTER_STEP_MS;
    if (window.__varoAudioTargetBlocks) { var b = window.__varoAudioTargetBlocks(); if (b) wanted = Math.max(wanted, b * 20); }
    wanted = Math.min(wanted, JITTER_MAX_MS);
    var before = jitterTargetMs;
    if (jitterTargetMs < wanted) jitterTargetMs = wanted - jitterTargetMs > 200 ? wanted : Math.min(wanted, jitterTargetMs + 20);
    else if (jitterTargetMs > wanted) jitterTargetMs = Math.max(wanted, jitterTargetMs - 20);
    share.jitterTargetMs = jitterTargetMs;
    if (jitterTargetMs !== before) applyJitterTarget();
  }
  function applyJitterTarget() {
    if (appliedJitterTargetMs !== null && Math.abs(jitterTargetMs - appliedJitterTargetMs) < 200) return;
    appliedJitterTargetMs = jitterTargetMs; share.jitterTargetMs = jitterTargetMs;
    if (!videoReceiver) return;
    try {
      if ("jitterBufferTarget" in videoReceiver) {
        videoReceiver.jitterBufferTarget = jitterTargetMs;
        share.bufferRequest = { api: "jitterBufferTarget", requestedMs: jitterTargetMs, readbackMs: videoReceiver.jitterBufferTarget, accepted: true };
      } else if ("playoutDelayHint" in videoReceiver) {
        videoReceiver.playoutDelayHint = jitterTargetMs / 1000;
        share.bufferRequest = { api: "playoutDelayHint", requestedMs: jitterTargetMs, readbackMs: videoReceiver.playoutDelayHint * 1000, accepted: true };
      }
    } catch (e) { share.bufferRequest = { api: null, requestedMs: jitterTargetMs, readbackMs: null, accepted: false }; }
    if (window.__varoAudioTarget) window.__varoAudioTarget(120);
  }
  function f1(x) { return x === null || x === undefined ? "未报告" : x.toFixed(1); }
  function renderLatency(recv, dec, pres, vt) {
    var lagDecode = recv !== null && dec !== null && recv > 0 && recv - dec >= 5 && recv - dec >= recv * 0.1;
    var lagPresent = share.frameProof === "requestVideoFrameCallback" && pres !== null && dec > 0 && dec - pres >= 5 && dec - pres >= dec * 0.1;
    var t = "网络 " + (share.roundTripMs !== null ? Math.round(share.roundTripMs) + " ms" : "未报告") + " / 缓冲 " + (vt.bufferMs !== null ? Math.round(vt.bufferMs) + " ms" : "无新增样本");
    if (share.rtpJitterMs > 0) t += " / 抖动 " + Math.round(share.rtpJitterMs) + " ms";
    if (share.packetsLost > 0 || share.nackCount > 0) t += " · 丢包 " + (share.packetsLost || 0) + "（NACK 反馈 " + (share.nackCount || 0) + "）";
    if (share.framesDropped > 0) t += " · 丢帧 " + share.framesDropped;
    if (lagDecode || lagPresent) {
      t += "（画面未完全跟上：收到 " + f1(recv) + " fps，解出 " + f1(dec) + " fps" + (pres !== null ? "，呈现 " + f1(pres) + " fps" : "") +
        (vt.decodeMs !== null ? "，解码 " + vt.decodeMs.toFixed(1) + " ms/帧" : "") + "；请复制诊断，对照音视频缓冲、发送端输出与本地丢帧）";
    } else if (vt.bufferMs > 200) t += "（近期缓冲偏高，请复制诊断核对发送节奏与音视频同步）";
    else if (jitterTargetMs > 50) t += " · 按网络抖动请求缓冲 " + jitterTargetMs + " ms";
    latencyWarn = lagDecode || lagPresent || vt.bufferMs > 200;
    $("rowLatency").textContent = t; $("rowLatency").className = latencyWarn ? "warn" : "";
    renderLabels();
  }
  function n0(x) { return x === null || x === undefined ? "未报告" : String(x); }
  function renderReceiveDetail(raw, win, vt, v) {
    var parts = ["收 " + n0(raw.framesReceived) + " / 解 " + n0(raw.framesDecoded) + " / 丢帧 " + n0(raw.framesDropped), "呈现 " + compositedFrames,
      "关键帧请求 " + n0(num(v.pliCount)), "丢包累计 " + n0(raw.packetsLost) + "（NACK 累计 " + n0(raw.nackCount) + "）", "请求缓冲 " + jitterTargetMs + " ms"];
    if (win) parts.push("窗口 " + win.intervalMs.toFixed(1) + "ms" + " · 收包 " + f1(win.packetsReceived) + " · 重传收包 " + f1(win.retransmittedPacketsReceived) +
      " · 丢弃包 " + f1(win.packetsDiscarded) + " · 丢包 " + f1(win.packetsLost) + " · NACK " + f1(win.nackCount));
    if (raw.freezeCount !== null) parts.push("冻结 " + raw.freezeCount + "次 / " + (raw.totalFreezesDuration || 0).toFixed(1) + "s");
    function ms(x) { return x === null ? "无新增样本" : x.toFixed(1) + " ms"; }
    parts.push("近期缓冲 " + ms(vt.bufferMs) + " / 目标 " + ms(vt.targetMs) + " / 最低 " + ms(vt.minimumMs));
    if (vt.decodeMs !== null) parts.push("解码 " + vt.decodeMs.toFixed(1) + " ms/帧（经过时间）");
    parts.push("接收到解出 " + ms(vt.processingMs));
    if (share.audioTiming) parts.push("音频缓冲 " + ms(share.audioTiming.bufferMs) + " / 目标 " + ms(share.audioTiming.targetMs));
    share.receiveDetail = parts.join(" · ");
    $("rowReceive").textContent = share.receiveDetail;
  }
  function negotiatedAvcCodec() {
    var c = share.activeVideoCodec;
    if (!c || String(c.mimeType).toLowerCase() !== "video/h264" || !peer || !peer.remoteDescription) return null;
    var sdp = peer.remoteDescription.sdp, sec = sdp.split(/\r?\nm=/).filter(function (s) { return s.indexOf("video ") === 0; })[0];
    if (!sec) return null;
    var pts = [], re = /a=rtpmap:(\d+) H264\/90000/g, x;
    while ((x = re.exec(sec))) pts.push(+x[1]);
    var pt = pts.indexOf(c.payloadType) >= 0 ? c.payloadType : pts.length === 1 ? pts[0] : null;
    if (pt === null) return null;
    var line = (sec.match(new RegExp("a=fmtp:" + pt + " ([^\\r\\n]*)")) || [])[1] || "";
    var pl = line.match(/(?:^|[ ;])profile-level-id=([0-9a-fA-F]{6})(?=;|\s|$)/);
    return pl ? "avc1." + pl[1].toUpperCase() : null;
  }
  function refreshDecodeProbe() {
    var codec = negotiatedAvcCodec(), key = connectionGeneration + "|" + codec + "|" + share.videoWidth + "x" + share.videoHeight;
    if (key === m.probeKey) return;
    m.probeKey = key; share.avcCodec = codec;
    var head = [share.decoderImplementation ? "解码器 " + share.decoderImplementation : "解码实现未报告（硬解状态未知）"];
    if (share.powerEfficientDecoder !== null && share.powerEfficientDecoder !== undefined) head.push("省电解码 " + (share.powerEfficientDecoder ? "是" : "否"));
    function show(rest, mode) { share.hwDecode = mode; share.decodeModeDetail = head.concat(rest).join(" · "); $("rowDecode").textContent = share.decodeModeDetail; }
    if (!window.VideoDecoder || !VideoDecoder.isConfigSupported) return show([secure ? "浏览器未提供 WebCodecs" : "明文 HTTP 下 WebCodecs 不可用"], { state: "unavailable", secure: secure });
    if (!codec) return show(["未取得当前 H.264 profile"], { state: "no-codec" });
    if (!share.videoWidth) return show(["等待实际画面尺寸"], { state: "no-size" });
    var g = connectionGeneration, w = share.videoWidth, h = share.videoHeight;
    VideoDecoder.isConfigSupported({ codec: codec, codedWidth: w, codedHeight: h }).then(function (r) {
      if (isCurrentGeneration(g)) show([codec + " @ " + w + "×" + h, "WebCodecs 配置" + (r.supported ? "可用" : "不支持") + "（不代表硬解状态）"], { state: r.supported ? "supported" : "unsupported" });
    }, function (e) { if (isCurrentGeneration(g)) show(["配置探测失败"], { state: "error", error: String(e) }); });
  }

  // ---- Layout and controls ----
  function theater() { return document.body.classList.contains("theater"); }
  function syncStageAspect() {
    if (!video.videoWidth) return;
    $("stage").style.setProperty("--ar-num", video.videoWidth); $("stage").style.setProperty("--ar-den", video.videoHeight); fitStage();
  }
  function fitStage() {
    var stage = $("stage");
    if (theater()) { stage.style.removeProperty("--stage-h"); return; }
    if (!window.getComputedStyle) return;
    var wrap = $("stageWrap"), cs = getComputedStyle(wrap), hint = $("portraitHint");
    var measured = ($("topBar") ? $("topBar").offsetHeight : 0) + parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom) + $("controlBar").offsetHeight +
      (getComputedStyle(hint).display !== "none" ? hint.offsetHeight : 0);
    var ratio = (+stage.style.getPropertyValue("--ar-num") || 16) / (+stage.style.getPropertyValue("--ar-den") || 9);
    var availH = Math.max(120, window.innerHeight - measured - 6), availW = Math.max(160, wrap.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight));
    stage.style.setProperty("--stage-h", Math.round(Math.max(120, Math.min(availH, availW / ratio))) + "px");
  }
  function toggleImmersive() {
    if (document.fullscreenElement) { document.exitFullscreen().catch(function () { showViewerToast("未能退出全屏，请再试一次"); }); return; }
    document.body.classList.toggle("theater"); fitStage();
    $("immersiveBtn").textContent = theater() ? "退出沉浸模式" : "沉浸模式";
  }
  function toggleFullscreen() {
    if (document.fullscreenElement) { document.exitFullscreen().catch(function () { showViewerToast("未能退出全屏，请再试一次"); }); return; }
    if (!document.documentElement.requestFullscreen) {
      toggleImmersive(); showViewerToast(theater() ? "浏览器不支持全屏，已进入沉浸模式" : "已退出沉浸模式"); return;
    }
    document.body.classList.remove("theater");
    document.documentElement.requestFullscreen().catch(function () {
      document.body.classList.add("theater"); fitStage(); showViewerToast("未能进入浏览器全屏，已切换为沉浸模式");
    });
  }
  document.addEventListener("fullscreenchange", function () {
    document.body.classList.toggle("theater", !!document.fullscreenElement);
    $("fullscreenBtn").textContent = document.fullscreenElement ? "退出全屏" : "全屏"; fitStage();
  });
  var lastActivity = monoNow();
  ["pointermove", "touchstart", "focusin"].forEach(function (e) { document.addEventListener(e, function () { lastActivity = monoNow(); document.body.classList.remove("bars-hidden"); }, { passive: true }); });
  function hideBarsCheck() {
    if (!theater() || !$("drawer").hidden) return;
    if (document.querySelector(".bar:hover, header.top:hover, .bar :focus-visible, header.top :focus-visible")) return;
    if (monoNow() - lastActivity >= 3000) document.body.classList.add("bars-hidden");
  }
  function toggleDrawer(open) {
    var d = $("drawer"), want = open === undefined ? d.hidden : open;
    d.hidden = !want; $("detailsBtn").setAttribute("aria-expanded", want ? "true" : "false");
    if (want) { var limit = window.innerWidth <= 560 ? window.innerHeight - 40 : $("controlBar").getBoundingClientRect().top - 30; d.style.maxHeight = Math.max(140, Math.min(600, limit)) + "px"; }
  }
  function copyText() {
    var lines = ["房间 " + roomId, "连接 " + statusText];
    document.querySelectorAll("#drawer dt").forEach(function (dt) { lines.push(dt.textContent + " " + dt.nextElementSibling.textContent); });
    lines.push("采样 " + JSON.stringify({ video: share.videoTiming, audio: share.audioTiming, audioBuffer: share.audioBuffer || null, audioSequence: share.audioSequence || null,
      avSync: share.avSync || null, roundTripMs: share.roundTripMs, codec: share.activeVideoCodec, decoder: share.decoderImplementation || null,
      powerEfficient: share.powerEfficientDecoder, bufferRequest: share.bufferRequest || null, stats: share.stats, visibility: document.visibilityState,
      hidden: { ms: share.hiddenMs || 0, fps: share.hiddenFps || 0, lostFrames: share.hiddenLossFrames || 0 } }));
    return lines.join("\n");
  }
  function fallbackCopy(text) {
    var area = $("copyArea"); area.hidden = false; area.value = text; area.select();
    var ok = false; try { ok = document.execCommand("copy"); } catch (e) {}
    if (ok) { area.hidden = true; showViewerToast("诊断信息已复制"); }
    else { toggleDrawer(true); setStatusLineNote("未能自动复制，请选择文字后复制。"); }
  }
  function setStatusLineNote(t) { $("statusLine").textContent = t; }
  $("copyBtn").onclick = function () {
    var text = copyText();
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(function () { showViewerToast("诊断信息已复制"); }, function () { fallbackCopy(text); });
    else fallbackCopy(text);
  };
  $("overlayReconnect").onclick = manualReconnect; $("drawerReconnect").onclick = manualReconnect;
  $("detailsBtn").onclick = function () { toggleDrawer(); };
  $("drawerClose").onclick = function () { toggleDrawer(false); $("detailsBtn").focus(); };
  document.addEventListener("click", function (e) { if (!$("drawer").hidden && !$("drawer").contains(e.target) && !$("detailsBtn").contains(e.target)) toggleDrawer(false); });
  $("immersiveBtn").onclick = toggleImmersive; $("fullscreenBtn").onclick = toggleFullscreen; $("portraitFull").onclick = toggleFullscreen;
  video.ondblclick = toggleFullscreen;
  if (document.pictureInPictureEnabled && video.requestPictureInPicture) {
    $("pipBtn").hidden = false;
    $("pipBtn").onclick = function () {
      (document.pictureInPictureElement ? document.exitPictureInPicture() : video.requestPictureInPicture()).catch(function () { showViewerToast("无法进入画中画，请确认已有画面且浏览器允许此操作"); });
    };
  }
  video.addEventListener("enterpictureinpicture", function () {
    lastHiddenWarning = null; share.lastHiddenWarning = null; $("pipBtn").setAttribute("data-attention", "false");
    $("pipBtn").textContent = "退出画中画"; if (hasCompositedFrame && share.connected) setStatus("画面正常", "ok"); onVisibility();
  });
  video.addEventListener("leavepictureinpicture", function () { $("pipBtn").textContent = "画中画"; onVisibility(); });
  $("soundBtn").onclick = function () {
    if (window.__varoStartSound) return window.__varoStartSound();
    video.muted = false; share.audioEnabled = true; $("rowSound").textContent = "已开启"; $("soundBtn").hidden = true;
  };
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") {
      if (!$("drawer").hidden) { toggleDrawer(false); $("detailsBtn").focus(); }
      else if (theater() && !document.fullscreenElement) { toggleImmersive(); $("immersiveBtn").focus(); }
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey || e.repeat) return;
    var t = e.target; if (t && (/^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName) || t.isContentEditable)) return;
    var k = e.key.toLowerCase();
    if (k === "f") { e.preventDefault(); toggleFullscreen(); }
    else if (k === "t") { e.preventDefault(); toggleImmersive(); }
    else if (k === "m") {
      if (window.__varoSoundKey) { if (window.__varoSoundKey(e)) e.preventDefault(); }
      else { e.preventDefault(); $("soundBtn").click(); }
    }
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") {
      lastCompositedAt = monoNow();
      if (hiddenSince !== null) {
        var secs = (monoNow() - hiddenSince) / 1000, shown = compositedFrames - hiddenFramesAt, fps = secs > 0 ? shown / secs : 0;
        share.hiddenMs = Math.round(secs * 1000); share.hiddenFps = Math.round(fps * 10) / 10;
        share.hiddenLossFrames = share.receiveFps ? Math.max(0, Math.round(share.receiveFps * secs - shown)) : 0;
        if (secs >= 3 && fps < 5 && share.receiveFps >= 10 && !document.pictureInPictureElement) {
          lastHiddenWarning = "刚才在后台 " + Math.round(secs) + " 秒内记录的呈现频率为 " + share.hiddenFps + " fps，浏览器可能节流。" +
            ($("pipBtn").hidden ? "看时请让本页保持在前台。" : "要边做别的事边看，请点画中画。");
          share.lastHiddenWarning = lastHiddenWarning; $("pipBtn").setAttribute("data-attention", "true"); setStatus("后台呈现频率较低", "pending");
        }
        hiddenSince = null;
      }
      if (!share.connected && !share.refused) manualReconnect();
    } else { hiddenSince = monoNow(); hiddenFramesAt = compositedFrames; }
    share.pictureInPicture = !!document.pictureInPictureElement; share.visibility = document.visibilityState;
    $("rowVisibility").textContent = lastHiddenWarning || (document.visibilityState === "visible" ? "前台" : document.pictureInPictureElement ? "后台（画中画中，正常播放）" : "后台（浏览器可能降低播放频率）");
    onVisibility();
  });
  // A page that goes away says so on its socket: the host counts who is watching, and a closed page's
  // media connection takes many seconds to fail on its own.
  window.addEventListener("pagehide", function (e) {
    if (e.persisted || !socket) return;
    try { socket.close(1000, "page closed"); } catch (err) {}
  });
  document.addEventListener("enterpictureinpicture", onVisibility);
  document.addEventListener("leavepictureinpicture", onVisibility);
  video.addEventListener("loadedmetadata", syncStageAspect);
  video.addEventListener("resize", function () { syncStageAspect(); refreshDecodeProbe(); });
  window.addEventListener("resize", function () { fitStage(); if (!$("drawer").hidden) toggleDrawer(true); });
  window.addEventListener("orientationchange", fitStage);

  $("rowRoom").textContent = roomId;
  window.addEventListener("load", function () {
    fitStage();
    setInterval(hideBarsCheck, 1000);
    setInterval(fitStage, 1000);
    if (window.__varoSoundSetup) window.__varoSoundSetup({ toast: showViewerToast });
    connect();
  });
})();
</script>
</body>
</html>
)VIEWERPAGE";

}  // namespace

// Builds the page on the first call and returns a view of the same text on later calls;
// initialisation of the function-local static is thread-safe, so concurrent first callers wait for
// one build. The text still carries __ROOM__, __ROOM_PATH__ and __ICE_SERVERS__, so whoever sends
// it has to fill them in a copy. __ROOM__ stands both in the header markup and inside a quoted
// script string, so its replacement must be valid in both places. __ICE_SERVERS__ stands unquoted,
// so it needs a whole script expression, an array, because the script reads its length.
std::string_view viewer_page_template() {
  // The page's sound module goes in right after the player script, which it builds on.
  static const std::string page = [] {
    // kPage is a constant view over the literal and cannot grow, so the splice needs an owned
    // copy. This copy is made once, inside the initialiser, and not per request.
    std::string p(kPage);
    // The marker has to match the tag in kPage byte for byte, its line break included: a changed
    // attribute, path or space there must be changed here too, or the search below finds nothing.
    // Taking the line break into the marker makes the inserted block start on a line of its own.
    const std::string_view after = "<script src=\"/viewer-audio.js\"></script>\n";
    // The insertion point is the end of the marker, not its start: the marker is 41 characters
    // long, so a match at offset N inserts at N + 41. The tag before it has neither async nor
    // defer, so the browser runs that script first, then this block, then the player script at the
    // end of the body. The block runs before the body is parsed, so work on page elements has to
    // wait for a later call such as __varoSoundSetup, made on load. The sound text must not
    // contain a closing script tag, which would end the block early.
    if (const auto at = p.find(after); at != std::string::npos)
      p.insert(at + after.size(), "<script>\n" + std::string(viewer_sound_script()) + "</script>\n");
    // Without a match the page goes out with no inline sound block and no error is raised. The
    // player script allows for that: it tests for __varoSoundSetup, __varoStartSound and
    // __varoSoundKey before calling them, and when __varoStartSound is absent the sound button
    // simply unmutes the video element.
    return p;
  }();
  // The string converts to a view without copying. That is valid because the string is static and
  // const: its buffer neither moves nor changes after the build, so callers may keep the view
  // while the program runs. A view of a plain local string would dangle as soon as this function
  // returned.
  return page;
}

}  // namespace varo::share::server
