// Whether a kept view is on screen. The shell keeps every created view and hides the others, so a
// view learns that it was shown or hidden from its own root element entering or leaving the page's
// layout (a hidden view has no box).
import { onBeforeUnmount, onMounted } from 'vue';

export function useShown(rootRef, { onShow = () => {}, onHide = () => {} } = {}) {
  let observer = null;
  let shown = false;
  const set = (v) => {
    if (v === shown) return;
    shown = v;
    (v ? onShow : onHide)();
  };
  onMounted(() => {
    const el = rootRef.value;
    if (!el || typeof IntersectionObserver !== 'function') { set(true); return; }
    observer = new IntersectionObserver((entries) => {
      const e = entries.at(-1);
      set(e.isIntersecting || e.boundingClientRect.width > 0);
    });
    observer.observe(el);
  });
  onBeforeUnmount(() => {
    observer?.disconnect();
    if (shown) { shown = false; onHide(); }
  });
  return { isShown: () => shown };
}
