// The motion library (GSAP with its Flip plugin) comes in a chunk of its own, asked for once the
// window has painted: the views that animate are part of the main script, but nothing of theirs
// moves before their data arrives, and parsing the library at start only delays the first picture.
let loaded = null;
let pending = null;

export function loadMotion() {
  if (!pending) {
    pending = Promise.all([import('gsap'), import('gsap/Flip')]).then(([g, f]) => {
      const gsap = g.gsap || g.default;
      gsap.registerPlugin(f.Flip);
      loaded = { gsap, Flip: f.Flip };
      return loaded;
    });
    // A failed load is asked again on the next use; until then the content simply shows unanimated.
    pending.catch((e) => {
      console.warn('[motion] 动画库加载失败，本次不做动画：', e);
      pending = null;
    });
  }
  return pending;
}

// The library if it is here already; a move that has to start at once is skipped otherwise.
export function motionNow() {
  return loaded;
}

// Runs `fn` with the library: at once when it is here, else once it has loaded (never on a failed load).
export function withMotion(fn) {
  if (loaded) return fn(loaded);
  return loadMotion().then(fn, () => {});
}
