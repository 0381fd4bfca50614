// The notification stack at the top right.
import { writable } from 'svelte/store';

// Entries: {id, message, detail, type ("success", "info", "warning", "error"), action (label),
// onAction, cancelable, inProgress}, oldest first.
export const notifications = writable([]);

// "_" and 7 random base-36 characters.
export function newNotificationId(random = Math.random) {
  let id = '_';
  for (let i = 0; i < 7; i++) id += Math.floor(random() * 36).toString(36);
  return id;
}

// Shows a notification and answers its id; with a timeout (ms) above 0 it goes by itself.
export function notify({
  message,
  detail = '',
  type = 'info',
  action = '',
  onAction = null,
  cancelable = true,
  inProgress = false,
  timeout = 0,
}) {
  const id = newNotificationId();
  notifications.update((list) => [...list, { id, message, detail, type, action, onAction, cancelable, inProgress }]);
  if (timeout > 0) setTimeout(() => dismiss(id), timeout);
  return id;
}

export function dismiss(id) {
  notifications.update((list) => list.filter((entry) => entry.id !== id));
}
