import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { longpress } from '../src/lib/longpress.js';

function press(node, type, button = 0) {
  const event = new Event(type);
  Object.defineProperty(event, 'button', { value: button });
  node.dispatchEvent(event);
}

describe('longpress', () => {
  let node;
  let fired;
  let action;
  beforeEach(() => {
    vi.useFakeTimers();
    node = new EventTarget();
    fired = vi.fn();
    action = longpress(node, fired);
  });
  afterEach(() => {
    action.destroy();
    vi.useRealTimers();
  });

  it.each(['mousedown', 'touchstart'])('fires once after 1000 ms held (%s)', (start) => {
    press(node, start);
    vi.advanceTimersByTime(999);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fired).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['mousedown', 'mouseup'],
    ['mousedown', 'mouseleave'],
    ['touchstart', 'touchend'],
    ['touchstart', 'touchcancel'],
  ])('%s then %s before 1000 ms aborts', (start, end) => {
    press(node, start);
    vi.advanceTimersByTime(999);
    press(node, end);
    vi.advanceTimersByTime(5000);
    expect(fired).not.toHaveBeenCalled();
  });

  it('starts the full time again on a new press', () => {
    press(node, 'mousedown');
    vi.advanceTimersByTime(600);
    press(node, 'mouseup');
    press(node, 'mousedown');
    vi.advanceTimersByTime(600);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(400);
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it('ignores other mouse buttons', () => {
    press(node, 'mousedown', 2);
    vi.advanceTimersByTime(2000);
    expect(fired).not.toHaveBeenCalled();
  });

  it('does nothing once destroyed, also for a press under way', () => {
    press(node, 'mousedown');
    action.destroy();
    vi.advanceTimersByTime(2000);
    press(node, 'mousedown');
    vi.advanceTimersByTime(2000);
    expect(fired).not.toHaveBeenCalled();
  });
});
