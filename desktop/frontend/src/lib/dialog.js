// The one shared dialog: a title, a plain-text description, an optional action.
import { get, writable } from 'svelte/store';

const closed = { open: false, title: '', description: '', type: 'warning', action: '', onConfirm: null, data: undefined };

// type "warning" (red symbol and action) or "success" (green symbol); action: the label of the
// action button, whose press calls onConfirm(data) and closes the dialog.
export const dialog = writable(closed);

export function showDialog({ title, description = '', type = 'warning', action = '', onConfirm = null, data }) {
  dialog.set({ open: true, title, description, type, action, onConfirm, data });
}

export function closeDialog() {
  dialog.set(closed);
}

export function confirmDialog() {
  const { onConfirm, data } = get(dialog);
  closeDialog();
  onConfirm?.(data);
}
