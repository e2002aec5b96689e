// The one place that knows how the page reaches the desktop shell. Everything
// else sees only `Bridge`: invoke a command by name, listen to an event by
// name, and whether the page runs inside the shell at all.
//
// The shell registers a script message handler "kelm" with reply. The page
// posts one JSON text {"command": name, "args": {...}}; the reply is one JSON
// text, {"ok": value} on success or {"error": "failure text"} on failure.
// Events arrive by the shell calling window.__kelmEvent(event, payload) with
// the payload as JSON text.

export interface Bridge {
  readonly native: boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __kelmEvent?: (event: string, payload: string) => void;
  }
}

const HANDLER = 'kelm';

function handler(): MessageHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  const h = window.webkit?.messageHandlers?.[HANDLER];
  return h && typeof h.postMessage === 'function' ? h : undefined;
}

// A reply that is not in the envelope is a fault of the channel, not a failure
// text of the backend, so it fails with a non-text.
export function decodeReply(reply: unknown): unknown {
  const text = typeof reply === 'string' ? reply : null;
  let value: unknown;
  try {
    value = text === null ? reply : JSON.parse(text);
  } catch {
    throw new Error('unreadable reply from the shell');
  }
  if (typeof value === 'object' && value !== null) {
    if ('ok' in value) return (value as { ok: unknown }).ok;
    if ('error' in value) throw (value as { error: unknown }).error;
  }
  throw new Error('unreadable reply from the shell');
}

const listeners = new Map<string, Set<(payload: unknown) => void>>();

function deliver(event: string, payload: string): void {
  const set = listeners.get(event);
  if (!set || set.size === 0) return;
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return;
  }
  for (const fn of [...set]) fn(value);
}

export function shellBridge(): Bridge {
  const h = handler();
  if (h && typeof window !== 'undefined') window.__kelmEvent = deliver;
  return {
    native: h !== undefined,
    async invoke(command, args = {}) {
      const target = handler();
      if (!target) throw new Error('not running inside the desktop shell');
      return decodeReply(await target.postMessage(JSON.stringify({ command, args })));
    },
    async listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const own = (payload: unknown) => fn(payload);
      set.add(own);
      return () => {
        set.delete(own);
      };
    },
  };
}
