// 观看页面的声音播放器：20 ms 立体声 PCM 块的抖动队列，变成连续的输出信号。
// The same code runs as the AudioWorklet processor "varo-pcm-player" on secure pages and as the
// window class VaroPcmPlayer driven by a script processor elsewhere. Its time unit is the block:
// 960 sample frames = 20 ms at 48 kHz.
(function () {
  'use strict';
  const CHUNK_FRAMES = 960;
  const CHUNK_MS = 20;
  const TARGET_START = 10;
  const TARGET_MIN = 4;
  const TARGET_MAX = 150;
  const JITTER_PEAK_WINDOWS = 5;
  const TARGET_MARGIN = 2;
  const TRIM_MARGIN = 10;
  const RATE_GAIN = 0.002;
  const SYNC_CATCHUP_RATE = 0.06;
  const BRIDGE_MAX = 2;
  const FADE_FRAMES = 192;
  const FADE_STEP = 1 / FADE_FRAMES;
  const SEAM_FRAMES = 72;
  const REBUFFER_TIMEOUT_MS = 1500;
  const JITTER_WINDOW_MS = 2000;
  const ARRIVAL_RESET_MS = 500;
  const SHRINK_COOLDOWN_MS = 3000;
  const HOLE_FLOOR_MAX_GAP_MS = 3000;
  const HOLE_FLOOR_DECAY_MS = 15000;

  const inWorklet = typeof AudioWorkletProcessor === 'function' && typeof registerProcessor === 'function';
  const Base = inWorklet
    ? AudioWorkletProcessor
    : class {
        constructor() {
          this.port = { onmessage: () => {}, postMessage: () => {} };
        }
      };

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  class PcmPlayer extends Base {
    constructor(options) {
      super(options);
      const given = options && (options.clock || (options.processorOptions && options.processorOptions.clock));
      if (typeof given === 'function') this.clock = given;
      else if (typeof currentTime === 'number') this.clock = () => currentTime * 1000; // eslint-disable-line no-undef
      else this.clock = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

      this.queue = [];
      this.current = null;
      this.pos = 0;
      this.started = false;
      this.rate = 1;
      this.lastFinished = null;
      this.currentIsRepeat = false;
      this.repeats = 0;
      this.framesInRepeat = 0;
      this.target = TARGET_START;
      this.rebuffering = false;
      this.rebufferSince = 0;
      this.lastUnderrunMs = -Infinity;
      this.anchorMs = null;
      this.expectedMs = 0;
      this.windowOpenMs = 0;
      this.devMin = 0;
      this.devMax = 0;
      this.lastArrivalMs = null;
      this.jitterWindows = [];
      this.jitterMs = 0;
      this.syncTargetMs = null;
      this.holeFloorBlocks = 0;
      this.holeFloorNextDecayMs = 0;
      this.floorBlocks = 0;
      this.starveAnchorMs = null;
      this.fade = 1;
      this.seam = 0;
      this.chunksIn = 0;
      this.dropped = 0;
      this.repeated = 0;
      this.underruns = 0;
      this.rebuffers = 0;
      this.starvedMs = 0;
      this.lastReport = -Infinity;
      this.port.onmessage = (event) => this.onMessage(event && event.data);
    }

    onMessage(data) {
      if (data instanceof ArrayBuffer) {
        if (data.byteLength >= 4) this.receive(new Int16Array(data, 0, (data.byteLength >> 2) << 1), this.clock());
        return;
      }
      if (!data || typeof data !== 'object') return;
      if (data.type === 'floor' && Number.isFinite(data.ms)) {
        this.floorBlocks = clamp(Math.round(data.ms / CHUNK_MS), 0, TARGET_MAX);
        this.reconcileTarget(this.clock());
      } else if (data.type === 'target' && Number.isFinite(data.ms)) {
        this.syncTargetMs = Math.max(0, Math.round(data.ms));
        this.reconcileTarget(this.clock());
      }
    }

    receive(block, now) {
      this.chunksIn += 1;
      this.repeats = 0;
      this.queue.push(block);
      this.noteArrival(now);
      if (this.queue.length - this.target >= TRIM_MARGIN) {
        for (let k = 0; k < 2 && this.queue.length > this.target; k += 1) {
          this.queue.shift();
          this.dropped += 1;
        }
        this.seam = SEAM_FRAMES;
      }
    }

    // Arrival spread against a nominal 20 ms schedule: bursts count as the pause they leave behind,
    // a steady clock drift cancels out.
    noteArrival(now) {
      if (this.anchorMs === null || now - this.lastArrivalMs > ARRIVAL_RESET_MS) {
        this.openWindow(now);
        return;
      }
      this.expectedMs += CHUNK_MS;
      const deviation = now - this.anchorMs - this.expectedMs;
      this.devMin = Math.min(this.devMin, deviation);
      this.devMax = Math.max(this.devMax, deviation);
      this.lastArrivalMs = now;
      if (now - this.windowOpenMs >= JITTER_WINDOW_MS) {
        this.applyJitterWindow(now);
        this.openWindow(now);
      }
    }

    openWindow(now) {
      this.anchorMs = now;
      this.expectedMs = 0;
      this.devMin = 0;
      this.devMax = 0;
      this.windowOpenMs = now;
      this.lastArrivalMs = now;
    }

    applyJitterWindow(now) {
      this.jitterWindows.push(this.devMax - this.devMin);
      while (this.jitterWindows.length > JITTER_PEAK_WINDOWS) this.jitterWindows.shift();
      this.jitterMs = Math.max(...this.jitterWindows);
      if (this.holeFloorBlocks > 0 && now >= this.holeFloorNextDecayMs) {
        this.holeFloorBlocks -= 1;
        this.holeFloorNextDecayMs = now + HOLE_FLOOR_DECAY_MS;
      }
      this.reconcileTarget(now);
    }

    noteHoleFloor(now) {
      if (this.starveAnchorMs !== null && this.lastArrivalMs !== null) {
        const gap = now - this.starveAnchorMs;
        if (gap > 0 && gap <= HOLE_FLOOR_MAX_GAP_MS) {
          const floor = Math.min(TARGET_MAX, Math.ceil(gap / CHUNK_MS) + 3);
          if (floor > this.holeFloorBlocks) {
            this.holeFloorBlocks = floor;
            this.holeFloorNextDecayMs = now + HOLE_FLOOR_DECAY_MS;
            if (this.target < floor) this.target = floor;
          }
        }
      }
      this.starveAnchorMs = null;
    }

    reconcileTarget(now) {
      let wanted = (Math.ceil(this.jitterMs / CHUNK_MS) + TARGET_MARGIN) * CHUNK_MS;
      wanted = Math.max(wanted, this.holeFloorBlocks * CHUNK_MS);
      if (this.floorBlocks > 0) wanted = Math.max(wanted, this.floorBlocks * CHUNK_MS);
      if (this.syncTargetMs !== null) wanted = Math.max(wanted, this.syncTargetMs);
      const blocks = clamp(Math.ceil(wanted / CHUNK_MS), TARGET_MIN, TARGET_MAX);
      if (blocks >= this.target || this.syncTargetMs !== null) this.target = blocks;
      else if (now - this.lastUnderrunMs >= SHRINK_COOLDOWN_MS) this.target = Math.max(blocks, this.target - 1);
    }

    readyToPlay(now) {
      if (this.queue.length >= this.target) return true;
      return this.rebuffering && now - this.rebufferSince >= REBUFFER_TIMEOUT_MS;
    }

    // Takes the next block; false when there is none and silence must play.
    nextBlock(now) {
      if (this.current && !this.currentIsRepeat) this.lastFinished = this.current;
      const carry = this.current ? Math.max(0, this.pos - this.current.length / 2) : 0;
      const next = this.queue.shift();
      if (!next) {
        if (this.lastFinished && this.repeats < BRIDGE_MAX) {
          if (this.repeats === 0) {
            this.underruns += 1;
            this.starveAnchorMs = this.lastArrivalMs;
            this.framesInRepeat = 0;
          }
          this.repeats += 1;
          this.repeated += 1;
          this.currentIsRepeat = true;
          this.seam = SEAM_FRAMES;
          this.current = this.lastFinished;
          this.pos = carry;
          return true;
        }
        if (!this.rebuffering) {
          this.rebuffering = true;
          this.rebufferSince = now;
          this.lastUnderrunMs = now;
          this.rebuffers += 1;
          this.target = Math.min(TARGET_MAX, this.target + 2);
        }
        this.current = null;
        this.pos = 0;
        this.fade = 0;
        return false;
      }
      this.currentIsRepeat = false;
      this.framesInRepeat = 0;
      this.repeats = 0;
      this.starveAnchorMs = null;
      this.current = next;
      this.pos = carry;
      this.rate = 1 + clamp((this.queue.length - this.target) * RATE_GAIN, -SYNC_CATCHUP_RATE, SYNC_CATCHUP_RATE);
      return true;
    }

    process(inputs, outputs) {
      const now = this.clock();
      const out = outputs && outputs[0];
      if (!out || !out[0]) return true;
      const left = out[0];
      const right = out[1] || out[0];
      for (let i = 0; i < left.length; i += 1) {
        if (!this.started || this.rebuffering) {
          if (this.readyToPlay(now)) {
            this.noteHoleFloor(now);
            this.started = true;
            this.rebuffering = false;
            this.fade = 0;
          } else {
            if (this.rebuffering) this.starvedMs += 1 / 48;
            this.fade = 0;
            left[i] = 0;
            right[i] = 0;
            continue;
          }
        }
        if (!this.current || this.pos >= this.current.length / 2) {
          if (!this.nextBlock(now)) {
            left[i] = 0;
            right[i] = 0;
            continue;
          }
        }
        const block = this.current;
        const frames = block.length / 2;
        const whole = Math.floor(this.pos);
        const frac = this.pos - whole;
        let l = block[2 * whole];
        let r = block[2 * whole + 1];
        if (frac > 0 && whole + 1 < frames) {
          l += (block[2 * whole + 2] - l) * frac;
          r += (block[2 * whole + 3] - r) * frac;
        }
        if (this.currentIsRepeat) {
          this.framesInRepeat += 1;
          if (this.framesInRepeat > CHUNK_FRAMES) this.fade = Math.max(0, this.fade - FADE_STEP);
        } else {
          this.fade = Math.min(1, this.fade + FADE_STEP);
        }
        let gain = this.fade;
        if (this.seam > 0) {
          this.seam -= 1;
          gain *= (SEAM_FRAMES - this.seam) / SEAM_FRAMES;
        }
        left[i] = (l / 32768) * gain;
        right[i] = (r / 32768) * gain;
        this.pos += this.rate;
      }
      if (now - this.lastReport >= 1000) {
        this.lastReport = now;
        this.port.postMessage({
          type: 'stats',
          outChannels: out.length,
          queued: this.queue.length,
          target: this.target,
          chunksIn: this.chunksIn,
          dropped: this.dropped,
          underruns: this.underruns,
          rebuffers: this.rebuffers,
          repeated: this.repeated,
          starvedMs: Math.round(this.starvedMs),
          jitterMs: Math.round(this.jitterMs),
          started: this.started,
          rate: Number(this.rate.toFixed(4)),
          sync: this.syncTargetMs,
          holeFloor: this.holeFloorBlocks * CHUNK_MS,
        });
      }
      return true;
    }
  }

  if (inWorklet) registerProcessor('varo-pcm-player', PcmPlayer); // eslint-disable-line no-undef
  else if (typeof window !== 'undefined') window.VaroPcmPlayer = PcmPlayer;
})();
