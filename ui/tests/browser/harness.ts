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
}

// Runs before the page's own script: a shell that answers from window.__shell,
// records every call, and collects policy violations.
function installFakeShell(initial: FakeShell) {
  const w = window as unknown as Record<string, unknown> & { __kelmEvent?: (e: string, p: string) => void };
  const shell = { ...initial, calls: [] as Array<{ command: string; args: unknown }>, violations: [] as string[] };
  w.__shell = shell;
  document.addEventListener('securitypolicyviolation', (e) => {
    shell.violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
  });
  w.webkit = {
    messageHandlers: {
      kelm: {
        postMessage: async (text: string) => {
          const { command, args } = JSON.parse(text);
          shell.calls.push({ command, args });
          if (shell.failures?.[command]) return JSON.stringify({ error: shell.failures[command] });
          if (command === 'kelm_snapshot') return JSON.stringify({ ok: shell.snapshot });
          if (command === 'system_languages') return JSON.stringify({ ok: shell.languages });
          if (command === 'torvel_updates') {
            return JSON.stringify({ ok: { message: 'Tandemquill is up to date.', available: false } });
          }
          return JSON.stringify({ ok: null });
        },
      },
    },
  };
}

export interface PageProbe {
  page: Page;
  consoleErrors: string[];
  push(snapshot: unknown): Promise<void>;
  event(name: string, payload: unknown): Promise<void>;
  calls(command?: string): Promise<Array<{ command: string; args: any }>>;
  violations(): Promise<string[]>;
  styledElements(): Promise<string[]>;
  screenshot(name: string): Promise<void>;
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
    await page.evaluate(([n, p]) => (window as any).__kelmEvent(n, p), [name, JSON.stringify(payload)] as const);
  };
  return {
    page,
    consoleErrors,
    push: (snapshot) => event('kelm-state', snapshot),
    event,
    calls: async (command) => {
      const all = (await page.evaluate(() => (window as any).__shell?.calls ?? [])) as Array<{ command: string; args: any }>;
      return command ? all.filter((c) => c.command === command) : all;
    },
    violations: () => page.evaluate(() => (window as any).__shell?.violations ?? []),
    styledElements: () => page.evaluate(() => [...document.querySelectorAll('[style]:not([style=""])')].map((e) => e.outerHTML.slice(0, 400))),
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
    },
  };
}
