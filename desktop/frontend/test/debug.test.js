import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installShell, removeShell, settle } from './shell_stub.js';

let debug;
let runtime;

beforeEach(async () => {
  vi.resetModules();
  debug = await import('../src/lib/debug.js');
  runtime = await import('../src/lib/runtime.js');
});
afterEach(() => {
  vi.useRealTimers();
  removeShell();
});

function backEnd(overrides = {}) {
  const flags = [
    { enabled: false, name: 'no_ai' },
    { enabled: true, name: 'share_links' },
  ];
  return installShell({
    GetDebugActions: ['Run Search Indexer', 'Reset Faces'],
    GetCoreState: [{ key: 'logged in', value: 'true' }],
    GetFeatureFlags: () => flags,
    GetClusteringParameters: { threshold: 0.42, minDensity: 3 },
    SetFeatureFlag: (name, enabled) => {
      if (name === 'broken') throw new Error('unknown flag');
      flags.find((f) => f.name === name).enabled = enabled;
    },
    SetClusteringParameters: null,
    RunDoctor: 'orvanta desktop doctor - Health Check\n<b>ok</b>',
    CancelTask: null,
    ...overrides,
  });
}

async function open(overrides) {
  const shell = backEnd(overrides);
  await runtime.ready();
  await debug.startDebug();
  return shell;
}

describe('debug view', () => {
  it('reads the actions, core state, flags and clustering parameters', async () => {
    await open();
    expect(get(debug.debugActions)).toEqual(['Run Search Indexer', 'Reset Faces']);
    expect(get(debug.coreState)).toEqual([{ key: 'logged in', value: 'true' }]);
    expect(get(debug.featureFlags).map((f) => [f.name, f.enabled])).toEqual([
      ['no_ai', false],
      ['share_links', true],
    ]);
    expect(get(debug.clustering)).toEqual({ threshold: 0.42, minDensity: 3 });
  });

  it('switching a flag shows the flags as the back end has them, also after a refusal', async () => {
    const shell = await open();
    await debug.setFeatureFlag('no_ai', true);
    expect(shell.calls('SetFeatureFlag')).toEqual([['no_ai', true]]);
    expect(get(debug.featureFlags).find((f) => f.name === 'no_ai').enabled).toBe(true);
    await debug.setFeatureFlag('broken', true);
    expect(get(debug.featureFlags)).toHaveLength(2);
    expect(shell.calls('GetFeatureFlags')).toHaveLength(3);
  });

  it('shows "saved" for 10 seconds after saving the clustering parameters', async () => {
    vi.useFakeTimers();
    let finish;
    const shell = await open({ SetClusteringParameters: () => new Promise((resolve) => (finish = resolve)) });
    const saving = debug.saveClustering('0.5', '4');
    expect(get(debug.clusteringStatus)).toBe('saving');
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls('SetClusteringParameters')).toEqual([[0.5, 4]]);
    finish(null);
    await saving;
    expect(get(debug.clusteringStatus)).toBe('saved');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(get(debug.clusteringStatus)).toBe('saved');
    await vi.advanceTimersByTimeAsync(1);
    expect(get(debug.clusteringStatus)).toBe('');
  });

  it('a second save restarts the 10 seconds', async () => {
    vi.useFakeTimers();
    await open();
    await debug.saveClustering(0.5, 4);
    await vi.advanceTimersByTimeAsync(6_000);
    await debug.saveClustering(0.6, 4);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(get(debug.clusteringStatus)).toBe('saved');
    await vi.advanceTimersByTimeAsync(4_000);
    expect(get(debug.clusteringStatus)).toBe('');
  });

  it('a failed save shows the error', async () => {
    await open({
      SetClusteringParameters: () => {
        throw new Error('database is locked');
      },
    });
    await debug.saveClustering(0.5, 4);
    expect(get(debug.clusteringStatus)).toBe('Failed to save clustering parameters: database is locked');
  });

  it.each([
    ['a report', null, { running: false, report: 'orvanta desktop doctor - Health Check\n<b>ok</b>', error: '' }],
    ['a failure', 'no cache folder', { running: false, report: '', error: 'Error running doctor check: no cache folder' }],
  ])('the doctor: %s', async (_, failure, shown) => {
    let seenRunning;
    await open({
      RunDoctor: async () => {
        seenRunning = get(debug.doctor).running;
        if (failure) throw new Error(failure);
        return 'orvanta desktop doctor - Health Check\n<b>ok</b>';
      },
    });
    await debug.runDoctor();
    expect(seenRunning).toBe(true);
    expect(get(debug.doctor)).toEqual(shown);
  });

  it('a task shows its progress while StartTask runs, and only then', async () => {
    let finish;
    const shell = await open({ StartTask: () => new Promise((resolve) => (finish = resolve)) });
    shell.emit('set_total', 9);
    debug.runTask('Reset Faces');
    await settle();
    expect(shell.calls('StartTask')).toEqual([['Reset Faces']]);
    expect(get(debug.task)).toEqual({ name: 'Reset Faces', total: 0, finished: 0, message: '' });
    shell.emit('set_total', 10);
    shell.emit('set_finished', 4);
    shell.emit('set_message', 'face 4');
    expect(get(debug.task)).toEqual({ name: 'Reset Faces', total: 10, finished: 4, message: 'face 4' });
    debug.runTask('Run Search Indexer');
    debug.cancelTask();
    await settle();
    expect(shell.calls('StartTask')).toHaveLength(1);
    expect(shell.calls('CancelTask')).toEqual([[]]);
    finish(null);
    await settle();
    expect(get(debug.task).name).toBe('');
    shell.emit('set_total', 3);
    expect(get(debug.task).total).toBe(0);
  });
});
