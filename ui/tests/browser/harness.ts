import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, chromium, type Page } from 'playwright-core';

export const ARTIFACTS = resolve(process.cwd(), 'test-artifacts');

// One fresh profile for the run; every case opens its own page in it.
export async function launch(): Promise<{ browser: BrowserContext; close(): Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), 'kelm-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface FakeShell {
  snapshot: unknown;
  languages: string[];
  failures?: Record<string, string>;
  // Milliseconds a command's reply is held back, by command.
  delays?: Record<string, number>;
}

// Runs before the page's own script, as the shell's injected channel does:
// window.__kelmShell answering from window.__shellState, recording every call,
// and delivering events through dispatch(event, payload as JSON text).
function installFakeShell(initial: FakeShell) {
  const w = window as unknown as Record<string, unknown>;
  const state = { ...initial, calls: [] as Array<{ command: string; args: unknown }>, violations: [] as string[] };
  w.__shellState = state;
  document.addEventListener('securitypolicyviolation', (e) => {
    state.violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
  });
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const reply = (command: string): unknown => {
    if (command === 'kelm_snapshot') return state.snapshot;
    if (command === 'system_languages') return state.languages;
    if (command === 'torvel_updates') return { message: 'Tandemquill is up to date.', available: false };
    return null;
  };
  const shell = {
    invoke(command: string, args: unknown) {
      // Calls cross the channel as JSON text, as they do in the shell.
      state.calls.push(JSON.parse(JSON.stringify({ command, args: args ?? {} })));
      const failure = state.failures?.[command];
      const answer = () => (failure ? Promise.reject(failure) : Promise.resolve(JSON.parse(JSON.stringify(reply(command)))));
      const delay = state.delays?.[command];
      return delay ? new Promise((r) => setTimeout(r, delay)).then(answer) : answer();
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const own = (p: unknown) => handler(p);
      listeners.get(event)!.add(own);
      return () => void listeners.get(event)!.delete(own);
    },
    dispatch(event: string, payload: string) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(JSON.parse(payload));
    },
  };
  Object.defineProperty(window, '__kelmShell', { value: Object.freeze(shell), configurable: false, writable: false });
}

export interface PageProbe {
  page: Page;
  consoleErrors: string[];
  push(snapshot: unknown): Promise<void>;
  event(name: string, payload: unknown): Promise<void>;
  calls(command?: string): Promise<Array<{ command: string; args: any }>>;
  violations(): Promise<string[]>;
  styledElements(): Promise<string[]>;
  // The whole page by default; { fullPage: false } keeps to what the window shows.
  screenshot(name: string, options?: { fullPage?: boolean }): Promise<void>;
}

export async function openPage(
  browser: BrowserContext,
  origin: string,
  shell: FakeShell | null,
  options: { width?: number; height?: number; query?: string } = {},
): Promise<PageProbe> {
  const page = await browser.newPage();
  await page.setViewportSize({ width: options.width ?? 1040, height: options.height ?? 720 });
  const consoleErrors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  if (shell) await page.addInitScript(installFakeShell, shell);
  await page.goto(`${origin}/index.html${options.query ?? ''}`);
  await page.waitForSelector('#root > *');
  const event = async (name: string, payload: unknown) => {
    await page.evaluate(([n, p]) => (window as any).__kelmShell.dispatch(n, p), [name, JSON.stringify(payload)] as const);
  };
  return {
    page,
    consoleErrors,
    push: (snapshot) => event('kelm-state', snapshot),
    event,
    calls: async (command) => {
      const all = (await page.evaluate(() => (window as any).__shellState?.calls ?? [])) as Array<{ command: string; args: any }>;
      return command ? all.filter((c) => c.command === command) : all;
    },
    violations: () => page.evaluate(() => (window as any).__shellState?.violations ?? []),
    styledElements: () => page.evaluate(() => [...document.querySelectorAll('[style]:not([style=""])')].map((e) => e.outerHTML.slice(0, 400))),
    async screenshot(name, { fullPage = true } = {}) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage });
    },
  };
}
