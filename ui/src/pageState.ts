// The page state both views render: the newest snapshot, the languages, the
// last failure, whether an action is under way, and the operations that reach
// the backend. One instance per view root; it stops changing once released.
import { useCallback, useEffect, useRef, useState } from 'react';
import { type Bridge, shellBridge } from './bridge';
import { browserLanguages } from './i18n/languages';
import { type Action, DEFAULT_SNAPSHOT, newerSnapshot, type Snapshot, type Update } from './snapshot';

export const LOAD_FAILED = 'Tandemquill could not load its status. Close and reopen the app.';
export const ACTION_FAILED = 'That action could not finish. Try again.';
export const UNINSTALL_FAILED = 'Tandemquill could not start the uninstall process.';
export const WEBSITE_FAILED = 'Tandemquill could not open Brackenmoor.';
export const FEEDBACK_FAILED = 'Tandemquill could not open the feedback page.';

export interface Fields {
  snapshot: Snapshot;
  languages: string[];
  error: string | null;
  pending: boolean;
}

export interface PageState extends Fields {
  native: boolean;
  act(action: Action): Promise<void>;
  uninstall(): Promise<void>;
  website(): Promise<void>;
  feedback(): Promise<void>;
  checkUpdates(): Promise<Update>;
}

function failureText(failure: unknown, fallback: string): string {
  return typeof failure === 'string' ? failure : fallback;
}

// Holds the fields outside the UI library so that `pending` and the revision
// rule are judged against the value current at that moment, not the one of
// the last render.
export function initialFields(languages: string[] = browserLanguages()): Fields {
  return { snapshot: DEFAULT_SNAPSHOT, languages, error: null, pending: false };
}

export class PageStateCore {
  fields: Fields;
  private alive = true;
  private started = false;
  private readonly unsubscribe: Array<() => void> = [];

  constructor(
    readonly bridge: Bridge,
    private readonly onChange: (fields: Fields) => void,
    languages: string[] = browserLanguages(),
  ) {
    this.fields = initialFields(languages);
  }

  get native(): boolean {
    return this.bridge.native;
  }

  get isAlive(): boolean {
    return this.alive;
  }

  private update(change: Partial<Fields>): void {
    if (!this.alive) return;
    this.fields = { ...this.fields, ...change };
    this.onChange(this.fields);
  }

  applySnapshot(incoming: unknown): void {
    if (!this.alive) return;
    const next = newerSnapshot(this.fields.snapshot, incoming);
    if (next) this.update({ snapshot: next });
  }

  // A subscription that completes after release is dropped at once.
  private async subscribe(event: string, fn: (payload: unknown) => void): Promise<boolean> {
    const off = await this.bridge.listen(event, (payload) => {
      if (this.alive) fn(payload);
    });
    if (!this.alive) {
      off();
      return false;
    }
    this.unsubscribe.push(off);
    return true;
  }

  async start(): Promise<void> {
    if (this.started || !this.native) return;
    this.started = true;
    try {
      if (!(await this.subscribe('kelm-state', (p) => this.applySnapshot(p)))) return;
      const panel = (p: unknown) => window.dispatchEvent(new CustomEvent('torvel-panel', { detail: p }));
      if (!(await this.subscribe('torvel-panel', panel))) return;
      const languages = await this.bridge.invoke('system_languages');
      if (!this.alive) return;
      if (Array.isArray(languages) && languages.length > 0 && languages.every((l) => typeof l === 'string')) {
        this.update({ languages: languages as string[] });
      }
      const snapshot = await this.bridge.invoke('kelm_snapshot');
      this.applySnapshot(snapshot);
    } catch {
      this.update({ error: LOAD_FAILED });
    }
  }

  release(): void {
    if (!this.alive) return;
    this.alive = false;
    for (const off of this.unsubscribe.splice(0)) off();
  }

  // act and uninstall: one at a time; a call made meanwhile is dropped.
  private async exclusive(command: string, args: Record<string, unknown> | undefined, fallback: string) {
    if (!this.native || this.fields.pending || !this.alive) return;
    this.update({ pending: true, error: null });
    try {
      await this.bridge.invoke(command, args);
    } catch (failure) {
      this.update({ error: failureText(failure, fallback) });
    } finally {
      this.update({ pending: false });
    }
  }

  act(action: Action): Promise<void> {
    return this.exclusive('kelm_action', { action }, ACTION_FAILED);
  }

  uninstall(): Promise<void> {
    return this.exclusive('kelm_uninstall', undefined, UNINSTALL_FAILED);
  }

  private async open(command: string, fallback: string): Promise<void> {
    if (!this.native) return;
    try {
      await this.bridge.invoke(command);
    } catch (failure) {
      this.update({ error: failureText(failure, fallback) });
    }
  }

  website(): Promise<void> {
    return this.open('kelm_website', WEBSITE_FAILED);
  }

  feedback(): Promise<void> {
    return this.open('torvel_feedback', FEEDBACK_FAILED);
  }

  checkUpdates(): Promise<Update> {
    return this.bridge.invoke('torvel_updates') as Promise<Update>;
  }
}

let defaultBridge: Bridge | undefined;
function pageBridge(): Bridge {
  return (defaultBridge ??= shellBridge());
}

// The page state as a hook of the view roots. Each mount of the effect is one
// live page state; strict mode's extra mount releases the first one.
export function usePageState(bridge: Bridge = pageBridge()): PageState {
  const core = useRef<PageStateCore | null>(null);
  const [fields, setFields] = useState<Fields>(initialFields);

  useEffect(() => {
    const live = new PageStateCore(bridge, setFields);
    core.current = live;
    void live.start();
    return () => {
      live.release();
      if (core.current === live) core.current = null;
    };
  }, [bridge]);

  const act = useCallback((a: Action) => core.current?.act(a) ?? Promise.resolve(), []);
  const uninstall = useCallback(() => core.current?.uninstall() ?? Promise.resolve(), []);
  const website = useCallback(() => core.current?.website() ?? Promise.resolve(), []);
  const feedback = useCallback(() => core.current?.feedback() ?? Promise.resolve(), []);
  const checkUpdates = useCallback(
    () => (core.current ? core.current.checkUpdates() : Promise.reject(new Error('page state released'))),
    [],
  );

  return { ...fields, native: bridge.native, act, uninstall, website, feedback, checkUpdates };
}
