// A stand-in for the window's shell: WebKit's "orvanta" message handler answering bound calls
// from a table with the JSON text of their results, recording every message, and sending events
// the way the shell does.

// answers: method -> a value, or a function (args) -> value or promise; a function that throws
// makes the call fail with the error's text, as the shell answers a failure.
export function installShell(answers = {}) {
  const messages = [];
  // The value the shell answers message with; a throw is its failure text.
  async function valueOf(message) {
    switch (message.kind) {
      case 'call': {
        if (!Object.hasOwn(answers, message.method)) throw `unknown method: ${message.method}`;
        const answer = answers[message.method];
        if (typeof answer !== 'function') return answer;
        try {
          return await answer(...message.args);
        } catch (err) {
          throw err.message;
        }
      }
      case 'event':
      case 'ready':
      case 'error':
      case 'open':
        return null;
      default:
        throw 'unknown message';
    }
  }
  const handler = {
    async postMessage(message) {
      messages.push(structuredClone(message));
      return JSON.stringify((await valueOf(message)) ?? null);
    },
  };
  const listeners = {};
  globalThis.window = {
    webkit: { messageHandlers: { orvanta: handler } },
    addEventListener(name, callback) {
      (listeners[name] ??= []).push(callback);
    },
  };
  return {
    messages,
    // The table of answers, which a test may change.
    answers,
    // The argument lists of every call of method, in order.
    calls: (method) => messages.filter((m) => m.kind === 'call' && m.method === method).map((m) => m.args),
    // The shell's side of an event: a payload as JSON text, or null for none.
    emit(name, payload) {
      globalThis.window.__orvanta.emit(name, payload === undefined ? null : JSON.stringify(payload));
    },
    // Fires a window event at the listeners the page added.
    fire(name, event) {
      for (const callback of listeners[name] ?? []) callback(event);
    },
  };
}

export function removeShell() {
  delete globalThis.window;
}

// Lets every pending promise callback run.
export async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}
