import type { Bridge } from '../../src/bridge';

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
  resolve(value: unknown): void;
  reject(failure: unknown): void;
}

export interface Subscription {
  event: string;
  handler: (payload: unknown) => void;
  complete(): void;
  fail(failure: unknown): void;
  unsubscribed: boolean;
}

// A bridge whose every call and subscription waits until the test answers it,
// so replies and deliveries can be ordered as a case needs.
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  subscriptions: Subscription[] = [];
  autoSubscribe = false;

  constructor(readonly native = true) {}

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.calls.push({ command, args, resolve, reject });
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    return new Promise((resolve, reject) => {
      const sub: Subscription = {
        event,
        handler,
        unsubscribed: false,
        complete: () => resolve(() => void (sub.unsubscribed = true)),
        fail: reject,
      };
      this.subscriptions.push(sub);
      if (this.autoSubscribe) sub.complete();
    });
  }

  emit(event: string, payload: unknown): void {
    for (const s of this.subscriptions) if (s.event === event && !s.unsubscribed) s.handler(payload);
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  last(command: string): Call {
    const call = [...this.calls].reverse().find((c) => c.command === command);
    if (!call) throw new Error(`no call of ${command}; calls: ${this.commands().join(', ')}`);
    return call;
  }
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
