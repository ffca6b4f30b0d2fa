// 观看页面的声音：RTP 音轨与数据通道两条路的选择、数据通道音频帧的分类去重与解码、
// 页面自己的音频输出（AudioWorklet 或 ScriptProcessor）、音画同步目标与声音控件。
//
// The viewer page inlines this script and calls window.createViewerSound(page) once, where `page`
// gives what the sound needs of the page:
//   share            the page's readings object (window.__share)
//   video            the video element (muted at start)
//   isCurrent(gen)   true while connection generation `gen` is the live one
//   ui               { showEnableButton(bool), showSoundControls(), setSoundRow(text), toast(text),
//                      syncSoundUi({silent, value, label, tooltip}) }
//   now()            milliseconds (optional; performance.now by default)
//   location         the page address (optional; window.location by default)
//   AudioContext, AudioDecoder, AudioData (optional; the browser's by default)
(function (root) {
  'use strict';
  const PCM_BYTES = 3840;
  const OPUS_MARKER = 0x02;
  const AUDIO_JITTER_TARGET_MS = 120;
  const SYNC_COMPENSATION_MS = 25;
  const SYNC_COMPOSITOR_MS = 8;
  const SCRIPT_FLOOR_MS = 600;
  const SCRIPT_BUFFER_FRAMES = 2048;
  const PENDING_MAX = 8;
  const DC_SILENT_MS = 3000;
  const SYNC_RESEND_MS = 20;

  // 16-bit serial-number comparison (RFC 1982): 'dup', 'stale', or the distance ahead.
  function classifySequence(s, last) {
    if (last === null) return 1;
    const d = (s - last + 65536) % 65536;
    if (d === 0) return 'dup';
    if (d >= 32768) return 'stale';
    return d;
  }

  // 'pcm', 'opus' or null (ignored) for one data-channel message.
  function classifyFrame(bytes, opusDeclared) {
    if (bytes.byteLength === PCM_BYTES) return 'pcm';
    if (bytes.byteLength > 3 && bytes[0] === OPUS_MARKER && opusDeclared) return 'opus';
    return null;
  }

  // Decoded audio to one interleaved 16-bit stereo block.
  function audioDataToPcm(data) {
    const frames = data.numberOfFrames;
    const channels = data.numberOfChannels;
    const out = new Int16Array(frames * 2);
    const toInt = (v) => Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
    const planar = String(data.format || '').endsWith('-planar');
    if (planar) {
      const left = new Float32Array(frames);
      const right = new Float32Array(frames);
      data.copyTo(left, { planeIndex: 0, format: 'f32-planar' });
      data.copyTo(right, { planeIndex: channels > 1 ? 1 : 0, format: 'f32-planar' });
      for (let i = 0; i < frames; i += 1) {
        out[2 * i] = toInt(left[i]);
        out[2 * i + 1] = toInt(right[i]);
      }
    } else {
      const all = new Float32Array(frames * channels);
      data.copyTo(all, { planeIndex: 0, format: 'f32' });
      for (let i = 0; i < frames; i += 1) {
        out[2 * i] = toInt(all[i * channels]);
        out[2 * i + 1] = toInt(all[i * channels + (channels > 1 ? 1 : 0)]);
      }
    }
    return out.buffer;
  }

  // The script-processor road: a window VaroPcmPlayer fed and pulled on the main thread.
  class PcmQueue {
    constructor(clock, Player) {
      this.clock = clock;
      this.Player = Player;
      this.reset();
    }
    reset() {
      this.player = this.Player ? new this.Player({ clock: this.clock }) : null;
      this.latest = null;
      if (this.player) {
        this.player.port.postMessage = (m) => {
          this.latest = m;
        };
        this.player.port.onmessage({ data: { type: 'floor', ms: SCRIPT_FLOOR_MS } });
      }
      this.prevCallbackMs = null;
      this.cbLateCount = 0;
      this.cbLateMaxMs = 0;
    }
    noteCallback(nowMs) {
      if (this.prevCallbackMs !== null) {
        const late = nowMs - this.prevCallbackMs - (SCRIPT_BUFFER_FRAMES / 48000) * 1000;
        if (late > 5) {
          this.cbLateCount += 1;
          this.cbLateMaxMs = Math.max(this.cbLateMaxMs, Math.round(late));
        }
      }
      this.prevCallbackMs = nowMs;
    }
    push(buffer) {
      if (this.player) this.player.port.onmessage({ data: buffer });
    }
    fill(left, right) {
      if (this.player) this.player.process([], [[left, right]]);
    }
    setTarget(ms) {
      if (this.player) this.player.port.onmessage({ data: { type: 'target', ms } });
    }
    stats() {
      if (!this.latest) return null;
      return Object.assign({}, this.latest, { mode: 'script', cbLateCount: this.cbLateCount, cbLateMaxMs: this.cbLateMaxMs });
    }
  }

  function createViewerSound(page) {
    const share = page.share;
    const ui = page.ui;
    const now = page.now || (() => (typeof performance !== 'undefined' ? performance.now() : Date.now()));
    const AudioCtx = page.AudioContext || root.AudioContext || root.webkitAudioContext;
    const Decoder = page.AudioDecoder || root.AudioDecoder;
    const forceTrack = (() => {
      try {
        const href = String((page.location || root.location).href);
        return new URL(href).searchParams.get('audio') === 'track';
      } catch (e) {
        return false;
      }
    })();

    const s = {
      audioEnabled: false,
      audioTrackArrived: false,
      audioReceiver: null,
      dcAudioActive: false,
      lastDcAudioMs: null,
      dcMessages: 0,
      audioContext: null,
      gainNode: null,
      workletNode: null,
      scriptNode: null,
      statsTimer: null,
      fallbackAudioEpoch: 0,
      pendingChunks: [],
      muted: false,
      volume: 80,
      lastAudibleVolume: 80,
      avSyncTargetMs: null,
      lastSentSyncTargetMs: null,
      playerStats: null,
      // Per connection generation.
      gen: 0,
      opusDeclared: false,
      lastSeq: null,
      dup: 0,
      gaps: 0,
      stale: 0,
      decoder: null,
    };
    const scriptQueue = new PcmQueue(() => (s.audioContext ? s.audioContext.currentTime * 1000 : now()), root.VaroPcmPlayer);

    function publishSequence() {
      share.audioSequence = { 序号: s.lastSeq, 重复: s.dup, 缺口: s.gaps, 过期: s.stale };
    }

    function trackRoadInUse() {
      return s.audioTrackArrived && !s.dcAudioActive;
    }

    function dcAlive() {
      return s.lastDcAudioMs !== null && now() - s.lastDcAudioMs < DC_SILENT_MS;
    }

    function applyVideoAudio() {
      const v = page.video;
      if (!v) return;
      v.volume = s.volume / 100;
      v.muted = s.dcAudioActive || !s.audioEnabled || s.muted;
    }

    function syncSoundUi() {
      const silent = s.muted || s.volume === 0;
      ui.syncSoundUi({
        silent,
        volume: s.volume,
        value: silent ? 0 : s.volume,
        label: silent ? '取消静音' : '静音',
        tooltip: (silent ? '取消静音' : '静音') + ' M',
        volumeCss: (silent ? 0 : s.volume) + '%',
      });
      updateSoundLabel();
    }

    function updateSoundLabel() {
      let text;
      if (s.audioEnabled) {
        text = '已开启（' + (s.muted ? '静音' : '音量 ' + s.volume + '%') + '·' + (trackRoadInUse() ? '浏览器解码' : '自研解码') + '）';
        const st = s.playerStats;
        if (st && !trackRoadInUse()) {
          const parts = ['缓冲 ' + st.queued + '/' + st.target + ' 块'];
          if (st.dropped) parts.push('丢弃 ' + st.dropped);
          if (st.rebuffers) parts.push('空洞 ' + st.rebuffers + ' 次 / 隐蔽 ' + st.starvedMs + ' ms');
          if (st.jitterMs) parts.push('抖动上限 ' + st.jitterMs + ' ms');
          if (st.sync !== null && st.sync !== undefined) parts.push('同步目标 ' + st.sync + ' ms');
          text += '·' + parts.join('·');
        }
      } else if (s.audioTrackArrived) {
        text = '已到达（浏览器解码，未开启）';
      } else if (s.dcMessages > 0) {
        text = '已到达（未开启）';
      } else {
        text = '未到达';
      }
      ui.setSoundRow(text);
      return text;
    }

    function setPlayerStats(stats, epoch) {
      if (epoch !== s.fallbackAudioEpoch || trackRoadInUse()) return;
      s.playerStats = stats;
      share.audioStats = stats;
      updateSoundLabel();
    }

    function feed(buffer) {
      if (s.workletNode) s.workletNode.port.postMessage(buffer, [buffer]);
      else if (s.scriptNode) scriptQueue.push(buffer);
    }

    function enqueueAudio(buffer) {
      if (s.audioEnabled && (s.workletNode || s.scriptNode)) {
        feed(buffer);
        return;
      }
      s.pendingChunks.push(buffer);
      while (s.pendingChunks.length > PENDING_MAX) s.pendingChunks.shift();
      if (!s.audioEnabled) ui.showEnableButton(true);
    }

    async function buildOutput(gen) {
      const epoch = s.fallbackAudioEpoch;
      const ctx = new AudioCtx({ sampleRate: 48000, latencyHint: 'interactive' });
      s.audioContext = ctx;
      const gain = ctx.createGain();
      gain.gain.value = s.muted ? 0 : s.volume / 100;
      gain.connect(ctx.destination);
      s.gainNode = gain;
      if (ctx.audioWorklet && typeof root.AudioWorkletNode === 'function') {
        await ctx.audioWorklet.addModule('/viewer-audio.js');
        if (!page.isCurrent(gen) || s.audioContext !== ctx || epoch !== s.fallbackAudioEpoch) return false;
        const node = new root.AudioWorkletNode(ctx, 'varo-pcm-player', {
          numberOfInputs: 0,
          numberOfOutputs: 1,
          outputChannelCount: [2],
        });
        node.port.onmessage = (e) => {
          if (e.data && e.data.type === 'stats') setPlayerStats(e.data, epoch);
        };
        node.connect(gain);
        s.workletNode = node;
      } else {
        scriptQueue.reset();
        const node = ctx.createScriptProcessor(SCRIPT_BUFFER_FRAMES, 0, 2);
        node.onaudioprocess = (e) => {
          scriptQueue.noteCallback(now());
          scriptQueue.fill(e.outputBuffer.getChannelData(0), e.outputBuffer.getChannelData(1));
        };
        node.connect(gain);
        s.scriptNode = node;
        s.statsTimer = setInterval(() => {
          const st = scriptQueue.stats();
          if (st) setPlayerStats(st, epoch);
        }, 1000);
      }
      return true;
    }

    async function enableAudio() {
      const gen = s.gen;
      try {
        if (s.audioTrackArrived && !dcAlive()) {
          s.audioEnabled = true;
          share.audioEnabled = true;
          applyVideoAudio();
          ui.showSoundControls();
          syncSoundUi();
          return;
        }
        if (!s.audioContext) {
          if (!AudioCtx) throw new Error('浏览器不支持 Web Audio');
          const built = await buildOutput(gen);
          if (!built || !page.isCurrent(gen)) return;
        }
        await s.audioContext.resume();
        if (!page.isCurrent(gen)) return;
        s.audioEnabled = true;
        share.audioEnabled = true;
        const pending = s.pendingChunks;
        s.pendingChunks = [];
        for (const b of pending) feed(b);
        applyVideoAudio();
        ui.showSoundControls();
        syncSoundUi();
      } catch (e) {
        if (!page.isCurrent(gen) || trackRoadInUse()) return;
        ui.setSoundRow('开启失败：' + (e && e.message ? e.message : String(e)));
        ui.toast('无法开启声音，请查看连接详情');
      }
    }

    function retireFallbackAudio() {
      s.fallbackAudioEpoch += 1;
      s.pendingChunks = [];
      scriptQueue.reset();
      if (s.statsTimer) clearInterval(s.statsTimer);
      s.statsTimer = null;
      if (s.decoder) {
        try {
          s.decoder.close();
        } catch (e) {
          /* already closed */
        }
      }
      s.decoder = null;
      if (s.workletNode) {
        s.workletNode.port.onmessage = null;
        try {
          s.workletNode.port.close();
        } catch (e) {
          /* ignore */
        }
        s.workletNode.disconnect();
      }
      if (s.scriptNode) {
        s.scriptNode.onaudioprocess = null;
        s.scriptNode.disconnect();
      }
      if (s.gainNode) s.gainNode.disconnect();
      if (s.audioContext) Promise.resolve(s.audioContext.close()).catch(() => {});
      s.workletNode = null;
      s.scriptNode = null;
      s.gainNode = null;
      s.audioContext = null;
      s.playerStats = null;
      share.audioStats = null;
      s.avSyncTargetMs = null;
      s.lastSentSyncTargetMs = null;
    }

    // The browser's own audio jitter buffer on the track road, where the receiver offers it.
    function requestAudioBuffer(ms) {
      const receiver = s.audioReceiver;
      if (!receiver || !('jitterBufferTarget' in receiver)) return;
      let accepted = false;
      try {
        receiver.jitterBufferTarget = ms;
        accepted = true;
      } catch (e) {
        accepted = false;
      }
      share.audioBufferRequest = { api: 'jitterBufferTarget', requestedMs: ms, readbackMs: receiver.jitterBufferTarget, accepted };
    }

    function decodeOpus(bytes) {
      if (!s.decoder) {
        if (!Decoder) return;
        const epoch = s.fallbackAudioEpoch;
        const gen = s.gen;
        s.decoder = new Decoder({
          output: (data) => {
            try {
              if (epoch !== s.fallbackAudioEpoch || gen !== s.gen || trackRoadInUse()) return;
              enqueueAudio(audioDataToPcm(data));
            } finally {
              data.close();
            }
          },
          error: (e) => {
            share.audioError = String(e && e.message ? e.message : e);
          },
        });
        s.decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
        share.audioCodec = 'opus';
      }
      try {
        const Chunk = page.EncodedAudioChunk || root.EncodedAudioChunk;
        s.decoder.decode(new Chunk({ type: 'key', timestamp: Math.round(now() * 1000), duration: 20000, data: bytes.subarray(3) }));
      } catch (e) {
        share.audioError = String(e && e.message ? e.message : e);
      }
    }

    return {
      forceTrackAudio: forceTrack,
      state: s,
      scriptQueue,

      // Whether the page can decode Opus frames (its offer then declares "opus").
      async canDecodeOpus() {
        if (!Decoder || typeof Decoder.isConfigSupported !== 'function') return false;
        try {
          const r = await Decoder.isConfigSupported({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
          return !!(r && r.supported);
        } catch (e) {
          return false;
        }
      },

      // A new connection generation: the old one's output is retired, `audioEnabled` is kept.
      beginConnection(gen, opusDeclared) {
        retireFallbackAudio();
        s.gen = gen;
        s.opusDeclared = !!opusDeclared;
        s.lastSeq = null;
        s.dup = 0;
        s.gaps = 0;
        s.stale = 0;
        s.dcAudioActive = false;
        s.lastDcAudioMs = null;
        s.audioTrackArrived = false;
        s.audioReceiver = null;
        publishSequence();
      },

      onDataChannelMessage(gen, data) {
        if (gen !== s.gen || !page.isCurrent(gen)) return;
        if (!(data instanceof ArrayBuffer) || data.byteLength === 0) return;
        s.dcMessages += 1;
        share.audioChunks = (share.audioChunks || 0) + 1;
        const bytes = new Uint8Array(data);
        const kind = classifyFrame(bytes, s.opusDeclared);
        if (!kind) return;
        s.lastDcAudioMs = now();
        if (!s.dcAudioActive) {
          s.dcAudioActive = true;
          applyVideoAudio();
          if (s.audioEnabled) enableAudio();
        }
        if (kind === 'pcm') {
          enqueueAudio(data);
          return;
        }
        const seq = bytes[1] * 256 + bytes[2];
        const d = classifySequence(seq, s.lastSeq);
        if (d === 'dup') s.dup += 1;
        else if (d === 'stale') s.stale += 1;
        else {
          if (d > 1) s.gaps += 1;
          s.lastSeq = seq;
        }
        publishSequence();
        if (d === 'dup' || d === 'stale') return;
        decodeOpus(bytes);
      },

      onTrack(gen, receiver) {
        if (gen !== s.gen) return;
        s.audioReceiver = receiver;
        requestAudioBuffer(AUDIO_JITTER_TARGET_MS);
        if (!s.dcAudioActive) retireFallbackAudio();
        s.audioTrackArrived = true;
        share.audioTrack = true;
        applyVideoAudio();
        if (!s.audioEnabled) ui.showEnableButton(true);
        updateSoundLabel();
      },

      // Once a second: a data-channel road silent for 3 s gives the sound back to the track.
      tick() {
        if (!s.dcAudioActive || dcAlive()) return;
        s.dcAudioActive = false;
        retireFallbackAudio();
        applyVideoAudio();
        updateSoundLabel();
      },

      // From the statistics poll: the video's processing delay (ms) sets the player's depth.
      onVideoDelay(processingDelayMs) {
        if (!s.dcAudioActive || !(s.workletNode || s.scriptNode) || !Number.isFinite(processingDelayMs)) return null;
        const ctx = s.audioContext;
        const outputLatency = ((ctx && ctx.outputLatency) || 0) * 1000 + ((ctx && ctx.baseLatency) || 0) * 1000;
        const videoLag = processingDelayMs + SYNC_COMPOSITOR_MS;
        const raw = Math.round(videoLag + SYNC_COMPENSATION_MS - outputLatency);
        s.avSyncTargetMs = s.avSyncTargetMs === null ? raw : Math.round(0.7 * s.avSyncTargetMs + 0.3 * raw);
        if (s.lastSentSyncTargetMs === null || Math.abs(s.avSyncTargetMs - s.lastSentSyncTargetMs) >= SYNC_RESEND_MS) {
          s.lastSentSyncTargetMs = s.avSyncTargetMs;
          if (s.workletNode) s.workletNode.port.postMessage({ type: 'target', ms: s.avSyncTargetMs });
          else scriptQueue.setTarget(s.avSyncTargetMs);
        }
        const avSync = { videoLagMs: videoLag, audioOutLatencyMs: outputLatency, targetMs: s.avSyncTargetMs };
        const st = s.playerStats;
        if (st && Number.isFinite(st.queued))
          avSync.avSyncErrorMs = Math.round(st.queued * 20 - (videoLag + SYNC_COMPENSATION_MS - outputLatency));
        share.avSync = avSync;
        return avSync;
      },

      setVolume(value) {
        s.volume = value;
        s.muted = value === 0;
        if (value !== 0) s.lastAudibleVolume = value;
        if (s.gainNode) s.gainNode.gain.value = s.muted ? 0 : value / 100;
        if (trackRoadInUse()) applyVideoAudio();
        syncSoundUi();
      },

      toggleMute() {
        if (!s.gainNode && !s.audioTrackArrived) return;
        s.muted = !s.muted;
        if (!s.muted && s.volume === 0) s.volume = s.lastAudibleVolume;
        if (s.gainNode) s.gainNode.gain.value = s.muted ? 0 : s.volume / 100;
        if (trackRoadInUse()) applyVideoAudio();
        syncSoundUi();
      },

      // Key M: mute while sound is on, otherwise turn it on once sound has arrived.
      onKey(event) {
        if (event.key !== 'm' && event.key !== 'M') return false;
        if (event.ctrlKey || event.altKey || event.metaKey || event.repeat) return false;
        const t = event.target;
        if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName || ''))) return false;
        if (s.audioEnabled) this.toggleMute();
        else if (s.audioTrackArrived || s.dcMessages > 0) enableAudio();
        else return false;
        return true;
      },

      enableAudio,
      enqueueAudio,
      requestAudioBuffer,
      retireFallbackAudio,
      updateSoundLabel,
    };
  }

  // The viewer page's hooks: it calls __varoSoundSetup({toast}) once at load, hands data-channel
  // messages and the audio track of the live connection to the sound, passes each statistics poll's
  // video processing delay and its audio buffer request, routes the key M here, and retires the
  // sound with a connection. The sound controls are the page's "soundControls" group.
  function bindViewerPage(pageHooks) {
    const hooks = pageHooks || {};
    const doc = root.document;
    const byId = (id) => doc.getElementById(id);
    const every = root.setInterval || setInterval;
    let gen = 1;
    const slider = byId('volumeSlider');
    const sound = createViewerSound({
      share: root.__share,
      video: byId('video'),
      isCurrent: (g) => g === gen,
      ui: {
        showEnableButton: (v) => {
          const b = byId('soundBtn');
          if (b) b.hidden = !v;
        },
        showSoundControls: () => {
          const b = byId('soundBtn');
          if (b) b.hidden = true;
          const c = byId('soundControls');
          if (c) c.hidden = false;
        },
        setSoundRow: (t) => {
          const r = byId('rowSound');
          if (r) r.textContent = t;
        },
        toast: (t) => {
          if (hooks.toast) hooks.toast(t);
        },
        syncSoundUi: (v) => {
          const mute = byId('muteBtn');
          if (mute) {
            mute.setAttribute('aria-label', v.label);
            mute.title = v.tooltip;
            mute.setAttribute('data-silent', v.silent ? 'true' : 'false');
          }
          if (slider) {
            slider.value = String(v.volume);
            slider.style.setProperty('--volume', v.volumeCss);
          }
          const out = byId('volumeValue');
          if (out) out.textContent = String(v.value);
        },
      },
    });
    sound.beginConnection(gen, false);
    if (slider) slider.addEventListener('input', () => sound.setVolume(Math.max(0, Math.min(100, Math.round(Number(slider.value) || 0)))));
    const muteBtn = byId('muteBtn');
    if (muteBtn) muteBtn.addEventListener('click', () => sound.toggleMute());
    root.__varoRetireAudio = () => {
      gen += 1;
      sound.beginConnection(gen, false);
    };
    root.__varoDataAudio = (data) => {
      sound.state.opusDeclared = root.__share.audioCodec === 'opus';
      sound.onDataChannelMessage(gen, data);
    };
    root.__varoTrackAudio = (track, receiver) => sound.onTrack(gen, receiver);
    root.__varoStartSound = () => sound.enableAudio();
    root.__varoSoundKey = (event) => sound.onKey(event);
    root.__varoVideoDelay = (processingMs) => sound.onVideoDelay(processingMs);
    root.__varoAudioTarget = (ms) => sound.requestAudioBuffer(ms);
    root.__varoAudioTargetBlocks = () => (sound.state.dcAudioActive && sound.state.playerStats ? sound.state.playerStats.target : null);
    every(() => sound.tick(), 1000);
    root.__varoSound = sound;
  }

  root.createViewerSound = createViewerSound;
  if (root.document) root.__varoSoundSetup = bindViewerPage;
  root.VaroViewerSound = { classifySequence, classifyFrame, audioDataToPcm, PcmQueue };
})(typeof window !== 'undefined' ? window : globalThis);
