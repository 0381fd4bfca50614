// The hidden debug view's state: core state, feature flags, clustering parameters, the doctor's
// report and the maintenance task that runs. Its texts are English only.
import { writable } from 'svelte/store';
import { call, on } from './runtime.js';

// How long "Saved!" stays after the clustering parameters were saved.
export const savedShownMs = 10_000;

export const debugActions = writable([]);
// [{key, value}] of GetCoreState.
export const coreState = writable([]);
// [{name, enabled}] of GetFeatureFlags.
export const featureFlags = writable([]);
// The form's values: threshold (0 to 1) and minDensity (at least 1).
export const clustering = writable({ threshold: 0, minDensity: 1 });
// "" (nothing to say), "saving", "saved", or the text of a failure.
export const clusteringStatus = writable('');
// running: the doctor runs; report: its last report; error: the text of its last failure.
export const doctor = writable({ running: false, report: '', error: '' });
// The maintenance task StartTask runs: its name while it runs ("" else) and its progress.
export const task = writable({ name: '', total: 0, finished: 0, message: '' });

let listening = false;
let running = false;
let savedTimer;

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

function listen() {
  if (listening) return;
  listening = true;
  // The progress events are shared with the export and the upload tab's indexing: the view
  // takes them while its own task runs.
  on('set_total', (value) => running && task.update((t) => ({ ...t, total: Number(value) || 0 })));
  on('set_finished', (value) => running && task.update((t) => ({ ...t, finished: Number(value) || 0 })));
  on('set_message', (value) => running && task.update((t) => ({ ...t, message: typeof value === 'string' ? value : '' })));
}

// ask: the bound call that gives the part.
async function load(ask, store, accept) {
  try {
    const value = await ask();
    if (accept(value)) store.set(value);
  } catch {
    // The part stays as it was.
  }
}

// Reads what the view shows and follows the task progress events (registered once per page).
export async function startDebug() {
  const loads = [
    load(() => call('GetDebugActions'), debugActions, Array.isArray),
    load(() => call('GetCoreState'), coreState, Array.isArray),
    load(() => call('GetFeatureFlags'), featureFlags, Array.isArray),
    load(() => call('GetClusteringParameters'), clustering, (v) => v !== null && typeof v === 'object'),
  ];
  listen();
  await Promise.all(loads);
}

// Switches a feature flag, then shows the flags as the back end now has them.
export async function setFeatureFlag(name, enabled) {
  await call('SetFeatureFlag', name, enabled).catch(() => {});
  await load(() => call('GetFeatureFlags'), featureFlags, Array.isArray);
}

// Saves the clustering parameters: "saving" meanwhile, then "saved" for savedShownMs, or the
// failure's text.
export async function saveClustering(threshold, minDensity) {
  clearTimeout(savedTimer);
  clusteringStatus.set('saving');
  try {
    await call('SetClusteringParameters', Number(threshold), Math.trunc(Number(minDensity)));
  } catch (err) {
    clusteringStatus.set(`Failed to save clustering parameters: ${errorText(err)}`);
    return;
  }
  clusteringStatus.set('saved');
  savedTimer = setTimeout(() => clusteringStatus.set(''), savedShownMs);
}

// Runs the doctor; its report, or the failure's text.
export async function runDoctor() {
  doctor.update((d) => ({ ...d, running: true, error: '' }));
  try {
    const report = await call('RunDoctor');
    doctor.set({ running: false, report: typeof report === 'string' ? report : '', error: '' });
  } catch (err) {
    doctor.set({ running: false, report: '', error: `Error running doctor check: ${errorText(err)}` });
  }
}

export function openLogFile() {
  call('OpenLogFile').catch(() => {});
}

// Runs the maintenance task name; the view shows its progress until the call ends.
export async function runTask(name) {
  if (running) return;
  running = true;
  task.set({ name, total: 0, finished: 0, message: '' });
  try {
    await call('StartTask', name);
  } catch {
    // The view returns to its idle state.
  }
  running = false;
  task.set({ name: '', total: 0, finished: 0, message: '' });
}

export function cancelTask() {
  call('CancelTask').catch(() => {});
}
