// The one place that knows how the page reaches the desktop shell. Everything
// else sees only `Bridge`: invoke a command by name, listen to an event by
// name, and whether the page runs inside the shell at all.
//
// The shell injects window.__kelmShell before the page's script runs. Its
// invoke(command, args) posts the call and settles with the reply's value or
// fails with the failure text; listen(event, handler) returns the function
// that stops listening; the backend delivers events through its dispatch.

export interface Bridge {
  readonly native: boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export interface ShellChannel {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __kelmShell?: ShellChannel;
  }
}

function channel(): ShellChannel | undefined {
  if (typeof window === 'undefined') return undefined;
  const shell = window.__kelmShell;
  return shell && typeof shell.invoke === 'function' && typeof shell.listen === 'function' ? shell : undefined;
}

export function shellBridge(): Bridge {
  const shell = channel();
  return {
    native: shell !== undefined,
    async invoke(command, args = {}) {
      if (!shell) throw new Error('not running inside the desktop shell');
      return shell.invoke(command, args);
    },
    async listen(event, handler) {
      if (!shell) throw new Error('not running inside the desktop shell');
      return shell.listen(event, handler);
    },
  };
}
