import { describe, expect, it } from 'vitest';
import { echoedValue } from '../src/lib/echoed_value.js';

// An input: typing changes its value and fires "input".
function field(initial = '') {
  const node = new EventTarget();
  node.value = initial;
  node.type = (text) => {
    node.value = text;
    node.dispatchEvent(new Event('input'));
  };
  return node;
}

describe('echoedValue', () => {
  it('shows the state text at start', () => {
    const node = field();
    echoedValue(node, 'anna@example.org');
    expect(node.value).toBe('anna@example.org');
  });

  it.each([
    ['late echoes of fast typing', ['a', 'ab', 'abc'], ['a', 'ab', 'abc'], 'abc'],
    ['an echo of a deleted letter', ['a', 'ab', 'a'], ['a', 'ab', 'a'], 'a'],
    ['echoes that skip a text', ['a', 'ab', 'abc'], ['ab', 'abc'], 'abc'],
  ])('keeps the typed text through %s', (what, typed, echoes, final) => {
    const node = field();
    const action = echoedValue(node, '');
    for (const text of typed) node.type(text);
    for (const echo of echoes) {
      action.update(echo);
      expect(node.value).toBe(final);
    }
  });

  it('shows a text the state sets on its own, also between echoes', () => {
    const node = field();
    const action = echoedValue(node, '');
    node.type('s');
    node.type('se');
    action.update('s');
    action.update('');
    expect(node.value).toBe('');
    // Echoes of the texts before the reset are new texts now.
    action.update('se');
    expect(node.value).toBe('se');
  });

  it('stops following typing once destroyed', () => {
    const node = field();
    const action = echoedValue(node, '');
    action.destroy();
    node.type('a');
    action.update('');
    expect(node.value).toBe('');
  });
});
