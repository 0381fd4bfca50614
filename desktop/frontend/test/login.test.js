import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installShell, removeShell, settle } from './shell_stub.js';

let login;

beforeEach(async () => {
  vi.resetModules();
  login = await import('../src/lib/login.js');
});
afterEach(removeShell);

// The shell answers calls in any order; typed texts still reach the view model one after
// another, each once the one before was answered.
it('sends login events one after another, in the order they were made', async () => {
  const received = [];
  const answers = [];
  const shell = installShell({
    SendLoginEvent: (name, value) =>
      new Promise((resolve) => {
        received.push([name, value]);
        answers.push(resolve);
      }),
  });
  login.sendLoginEvent('email', 'a');
  login.sendLoginEvent('email', 'an');
  const last = login.sendLoginEvent('login');
  await settle();
  expect(received).toEqual([['email', 'a']]);
  answers[0](null);
  await settle();
  expect(received).toEqual([
    ['email', 'a'],
    ['email', 'an'],
  ]);
  answers[1](null);
  await settle();
  answers[2](null);
  await last;
  expect(shell.calls('SendLoginEvent')).toEqual([['email', 'a'], ['email', 'an'], ['login', '']]);
});

it('a failed login event does not hold up the next', async () => {
  let first = true;
  const shell = installShell({
    SendLoginEvent: () => {
      if (first) {
        first = false;
        throw new Error('the window is closing');
      }
      return null;
    },
  });
  login.sendLoginEvent('email', 'x');
  await login.sendLoginEvent('password', 'y');
  expect(shell.calls('SendLoginEvent')).toEqual([['email', 'x'], ['password', 'y']]);
});
