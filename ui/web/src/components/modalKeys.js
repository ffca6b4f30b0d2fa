// A modal dialog's keys: Escape asks to close it, and Tab and Shift+Tab cycle through its enabled,
// shown controls so the focus never leaves it while it is open.
const FOCUSABLE = 'button, input, a[href], [tabindex]:not([tabindex="-1"])';

// The dialog's enabled, shown controls in document order (the first takes the focus on opening).
export function focusables(rootRef) {
  if (!rootRef.value) return [];
  return [...rootRef.value.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.offsetParent !== null);
}

export function modalKeyHandler(rootRef, close) {
  return (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Tab') {
      const list = focusables(rootRef);
      if (!list.length) return;
      const i = list.indexOf(document.activeElement);
      e.preventDefault();
      list[e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : (i + 1) % list.length].focus();
    }
  };
}
