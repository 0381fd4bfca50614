// The only module that knows the window's shell; screens reach the back end through it alone.
//
// Page to shell: every message goes to WebKit's with-reply handler "orvanta", whose postMessage
// answers a promise of the reply's JSON text (parsed here; none counts as null):
//   {kind: "call", method, args}   a bound method with positional JSON arguments: its JSON result
//                                  (null for none), or a rejection with the failure text
//   {kind: "event", name}          "stop_import" or "stop_export"
//   {kind: "ready"}                the page listens: the shell sends events from now on
//   {kind: "error", message, source, line, column}
//                                  an uncaught error, unhandled rejection or CSP violation
//   {kind: "open", url}            an http(s) address for the user's browser
// Shell to page: window.__orvanta.emit(name, payloadJson), payloadJson being JSON text or null
// for an event without a value; listeners get the parsed value (undefined for none).

const handlerName = 'orvanta';
const pageEvents = new Set(['stop_import', 'stop_export']);

// Event name -> its listeners, in the order they were added.
const listeners = new Map();

function shellHandler() {
  const handler = globalThis.window?.webkit?.messageHandlers?.[handlerName];
  if (!handler) throw new Error('not inside the orvanta window');
  return handler;
}

async function post(message) {
  let reply;
  try {
    reply = await shellHandler().postMessage(message);
  } catch (err) {
    throw err instanceof Error ? err : new Error(String(err));
  }
  return reply === undefined || reply === null ? null : JSON.parse(reply);
}

// Calls the bound method name with args: a promise of its result.
export function call(name, ...args) {
  return post({ kind: 'call', method: name, args });
}

// Calls callback(payload) for every event name from the back end; answers a function that
// removes it again.
export function on(name, callback) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(callback);
  return () => off(name, callback);
}

// Removes a listener; an unknown one does nothing.
export function off(name, callback) {
  const set = listeners.get(name);
  if (!set) return;
  set.delete(callback);
  if (set.size === 0) listeners.delete(name);
}

// Sends a page event ("stop_import" or "stop_export") to the back end's listeners.
export function send(name) {
  if (!pageEvents.has(name)) return Promise.reject(new Error(`unknown page event: ${name}`));
  return post({ kind: 'event', name });
}

// Opens an http(s) address in the user's browser; other addresses are refused here.
export function openURL(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return Promise.reject(new Error(`not an address: ${address}`));
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return Promise.reject(new Error(`not an http(s) address: ${address}`));
  }
  return post({ kind: 'open', url: url.href });
}

// Hands an event from the back end to its listeners. A listener that throws is reported as a
// page error; the others still run.
function emit(name, payloadJson) {
  const payload = payloadJson == null ? undefined : JSON.parse(payloadJson);
  const set = listeners.get(name);
  if (!set) return;
  for (const callback of [...set]) {
    try {
      callback(payload);
    } catch (err) {
      reportError(err);
    }
  }
}

// Makes the page reachable for events (window.__orvanta) and tells the shell it is ready.
// Called once the root's listeners exist.
export function ready() {
  globalThis.window.__orvanta = Object.freeze({ emit });
  return post({ kind: 'ready' });
}

function report(message, source, line, column) {
  post({ kind: 'error', message: String(message), source: source ?? '', line: line ?? 0, column: column ?? 0 }).catch(
    () => {},
  );
}

function reportError(err) {
  report(err instanceof Error ? err.message : String(err), '', 0, 0);
}

// Forwards uncaught errors, unhandled rejections and CSP violations of target (the window) to
// the shell, which logs them.
export function forwardErrors(target = globalThis.window) {
  target.addEventListener('error', (event) => {
    const message = event.message || (event.error instanceof Error ? event.error.message : String(event.error));
    report(message, event.filename, event.lineno, event.colno);
  });
  target.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    report(`unhandled rejection: ${reason instanceof Error ? reason.message : String(reason)}`, '', 0, 0);
  });
  target.addEventListener('securitypolicyviolation', (event) => {
    report(
      `CSP violation: ${event.violatedDirective} ${event.blockedURI}`,
      event.sourceFile,
      event.lineNumber,
      event.columnNumber,
    );
  });
}
