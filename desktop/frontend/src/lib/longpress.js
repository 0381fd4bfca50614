// A long press: holding the left mouse button or a touch on an element for 1000 ms. Releasing,
// leaving or cancelling before that aborts it.

export const longPressMs = 1000;

const starts = ['mousedown', 'touchstart'];
const aborts = ['mouseup', 'mouseleave', 'touchend', 'touchcancel'];

// A Svelte action: use:longpress={callback}.
export function longpress(node, callback) {
  let onLongPress = callback;
  let timer = null;

  const abort = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const start = (event) => {
    if (event.type === 'mousedown' && event.button !== 0) return;
    abort();
    timer = setTimeout(() => {
      timer = null;
      onLongPress?.();
    }, longPressMs);
  };

  for (const name of starts) node.addEventListener(name, start, { passive: true });
  for (const name of aborts) node.addEventListener(name, abort);
  return {
    update(next) {
      onLongPress = next;
    },
    destroy() {
      abort();
      for (const name of starts) node.removeEventListener(name, start, { passive: true });
      for (const name of aborts) node.removeEventListener(name, abort);
    },
  };
}
