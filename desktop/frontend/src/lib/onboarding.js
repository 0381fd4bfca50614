// The onboarding screen's state: the first sync's stages.
import { writable } from 'svelte/store';
import { call, on } from './runtime.js';

// Stage status: 0 pending, 1 in progress, 2 done.
export const stageStatus = { pending: 0, inProgress: 1, done: 2 };

// The stages with every key present (the back end leaves zero values out), each with a key for
// the list that stays unique even for a missing or repeated id.
export function normalizeStages(state) {
  const stages = Array.isArray(state?.stages) ? state.stages : [];
  const seen = new Set();
  return stages.map((stage, index) => {
    const id = typeof stage?.id === 'string' ? stage.id : '';
    const key = id && !seen.has(id) ? id : `${id}#${index}`;
    seen.add(key);
    return {
      id,
      key,
      label: typeof stage?.label === 'string' ? stage.label : '',
      status: Number.isInteger(stage?.status) ? stage.status : stageStatus.pending,
      count_label: typeof stage?.count_label === 'string' ? stage.count_label : '',
    };
  });
}

export const onboardingStages = writable([]);

let listening = false;

// Follows "initial_sync_viewmodel_changed" (once per page), reads the current state and then
// starts the first sync.
export async function startOnboarding() {
  if (!listening) {
    listening = true;
    on('initial_sync_viewmodel_changed', (state) => onboardingStages.set(normalizeStages(state)));
  }
  try {
    onboardingStages.set(normalizeStages(await call('GetInitialSyncViewModel')));
  } catch {
    // The stages arrive with the next event.
  }
  call('StartFirstSync').catch(() => {});
}
