import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShell, removeShell, settle } from './shell_stub.js';

let runtime;
let shell;

beforeEach(async () => {
  vi.resetModules();
  runtime = await import('../src/lib/runtime.js');
});
afterEach(removeShell);

describe('call', () => {
  beforeEach(() => {
    shell = installShell({
      GetVersion: '1.6.4',
      SetBackup: () => undefined,
      SetLanguage: () => {
        throw new Error('SetLanguage: unknown language');
      },
    });
  });

  it('posts the method with its positional arguments and answers the result', async () => {
    await expect(runtime.call('GetVersion')).resolves.toBe('1.6.4');
    await expect(runtime.call('SetBackup', 'media.videos', false)).resolves.toBeNull();
    expect(shell.messages).toEqual([
      { kind: 'call', method: 'GetVersion', args: [] },
      { kind: 'call', method: 'SetBackup', args: ['media.videos', false] },
    ]);
  });

  it('answers the value whose JSON text the shell replied, null for no reply', async () => {
    const value = { folders: [{ id: 1, directory: '/home/ü/"x"</script>', last_scan: null }], total: 2.5 };
    window.webkit.messageHandlers.orvanta.postMessage = async (message) =>
      message.method === 'GetSyncDirectories' ? JSON.stringify(value) : undefined;
    await expect(runtime.call('GetSyncDirectories')).resolves.toEqual(value);
    await expect(runtime.call('Sync')).resolves.toBeNull();
  });

  it('rejects with an Error holding the failure text', async () => {
    const failure = await runtime.call('SetLanguage', 'xx').catch((err) => err);
    expect(failure).toBeInstanceOf(Error);
    expect(failure.message).toBe('SetLanguage: unknown language');
  });

  it('rejects outside the window', async () => {
    removeShell();
    await expect(runtime.call('GetVersion')).rejects.toThrow('not inside the orvanta window');
  });
});

describe('events', () => {
  beforeEach(async () => {
    shell = installShell();
    await runtime.ready();
  });

  it('hands the parsed payload to every listener of the name, undefined for none', () => {
    const first = vi.fn();
    const second = vi.fn();
    runtime.on('set_total', first);
    runtime.on('set_total', second);
    runtime.on('session_invalidated', first);
    shell.emit('set_total', 12);
    shell.emit('session_invalidated');
    shell.emit('takeout_progress', { current: 1, total: 2, message: '</script>"ü' });
    expect(first.mock.calls).toEqual([[12], [undefined]]);
    expect(second.mock.calls).toEqual([[12]]);
  });

  it('stops calling a removed listener', () => {
    const listener = vi.fn();
    const remove = runtime.on('set_message', listener);
    shell.emit('set_message', 'a');
    remove();
    runtime.off('set_message', listener);
    shell.emit('set_message', 'b');
    expect(listener.mock.calls).toEqual([['a']]);
  });

  it('reports a throwing listener as a page error and still runs the others', async () => {
    const after = vi.fn();
    runtime.on('set_total', () => {
      throw new Error('broken screen');
    });
    runtime.on('set_total', after);
    shell.emit('set_total', 1);
    await settle();
    expect(after).toHaveBeenCalledWith(1);
    expect(shell.messages.at(-1)).toEqual({ kind: 'error', message: 'broken screen', source: '', line: 0, column: 0 });
  });

  it('sends the two page events and refuses others', async () => {
    await runtime.send('stop_import');
    await runtime.send('stop_export');
    await expect(runtime.send('ready')).rejects.toThrow('unknown page event: ready');
    expect(shell.messages.slice(1)).toEqual([
      { kind: 'event', name: 'stop_import' },
      { kind: 'event', name: 'stop_export' },
    ]);
  });
});

it('defines window.__orvanta before it says ready', async () => {
  shell = installShell();
  const seen = [];
  window.webkit.messageHandlers.orvanta.postMessage = async (message) => {
    seen.push([message.kind, typeof window.__orvanta?.emit]);
    return null;
  };
  await runtime.ready();
  expect(seen).toEqual([['ready', 'function']]);
});

it('opens only http(s) addresses', async () => {
  shell = installShell();
  await expect(runtime.openURL('file:///etc/passwd')).rejects.toThrow('not an http(s) address');
  await expect(runtime.openURL('no address')).rejects.toThrow('not an address');
  await expect(runtime.openURL('https://example.org/help')).resolves.toBeNull();
  expect(shell.messages).toEqual([{ kind: 'open', url: 'https://example.org/help' }]);
});

it('forwards uncaught errors, unhandled rejections and CSP violations', async () => {
  shell = installShell();
  runtime.forwardErrors(window);
  shell.fire('error', { message: 'x is not defined', filename: 'orvanta://app/assets/index.js', lineno: 3, colno: 7 });
  shell.fire('unhandledrejection', { reason: new Error('nobody caught me') });
  shell.fire('securitypolicyviolation', {
    violatedDirective: 'script-src',
    blockedURI: 'inline',
    sourceFile: 'orvanta://app/index.html',
    lineNumber: 9,
    columnNumber: 1,
  });
  await settle();
  expect(shell.messages).toEqual([
    { kind: 'error', message: 'x is not defined', source: 'orvanta://app/assets/index.js', line: 3, column: 7 },
    { kind: 'error', message: 'unhandled rejection: nobody caught me', source: '', line: 0, column: 0 },
    { kind: 'error', message: 'CSP violation: script-src inline', source: 'orvanta://app/index.html', line: 9, column: 1 },
  ]);
});
