import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { BrowserContext } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from 'vitest';
import { contentSecurityPolicy, serve } from './server';
import { LANGUAGES } from '../../src/i18n/languages';
import { type FakeShell, launch, openPage, type PageProbe } from './harness';

let browser: BrowserContext;
let closeBrowser: () => Promise<void>;
let origin: string;
let closeServer: () => Promise<void>;
const opened: PageProbe[] = [];

beforeAll(async () => {
  const server = await serve(inject('dist'));
  origin = server.origin;
  closeServer = server.close;
  ({ browser, close: closeBrowser } = await launch());
});

afterAll(async () => {
  await closeBrowser?.();
  await closeServer?.();
});

// Every page of every case: no console error, no refused policy, no style attribute.
afterEach(async () => {
  for (const probe of opened.splice(0)) {
    expect(probe.consoleErrors).toEqual([]);
    expect(await probe.violations()).toEqual([]);
    expect(await probe.styledElements()).toEqual([]);
    await probe.page.close();
  }
});

const SETTINGS = { start_with_windows: false, keep_in_tray: true, reconnect: true, notifications: true };

function snap(change: Record<string, unknown> = {}) {
  return {
    revision: 1,
    phase: 'ready',
    platform: 'macos',
    local_name: 'Studio Mac',
    local_addresses: ['192.168.1.10'],
    enabled: true,
    devices: [],
    notice: null,
    sent: 0,
    received: 0,
    file_status: null,
    settings: SETTINGS,
    ...change,
  };
}

const ID = `bm_${'a'.repeat(64)}`;
const pairingDevice = {
  id: ID,
  name: 'Kitchen PC',
  state: 'pairing',
  trusted: false,
  pairing_code: '482913',
  approved: false,
  generation: 'gen-1',
};

async function open(shell: FakeShell | null, options: Parameters<typeof openPage>[3] = {}) {
  const probe = await openPage(browser, origin, shell, options);
  opened.push(probe);
  return probe;
}

describe('the built page', () => {
  it('is served with the program’s policy', async () => {
    const response = await fetch(`${origin}/index.html?toast=1`);
    expect(response.headers.get('content-security-policy')).toBe(contentSecurityPolicy());
    expect(contentSecurityPolicy()).toContain("script-src 'self'");
  });

  it('approve flow: the code is compared, allowed, and waits for the other device', async () => {
    const p = await open({ snapshot: snap(), languages: ['en-US'] });
    await p.push(snap({ revision: 2, devices: [pairingDevice] }));
    const code = p.page.locator('.pairing-code');
    await expect(code.textContent()).resolves.toBe('482 913');
    await p.page.getByRole('button', { name: 'Codes match — allow' }).click();
    await expect.poll(async () => (await p.calls('kelm_action')).map((c) => c.args)).toEqual([
      { action: { type: 'approve', id: ID, generation: 'gen-1', code: '482913' } },
    ]);
    await p.push(snap({ revision: 3, devices: [{ ...pairingDevice, approved: true }] }));
    await p.page.getByText('Allowed on this device. Waiting for the other device…').waitFor();
    await expect(p.page.getByRole('button', { name: 'Codes match — allow' }).count()).resolves.toBe(0);
    await p.push(snap({ revision: 4, devices: [{ ...pairingDevice, state: 'connected', trusted: true, pairing_code: null }] }));
    await p.page.getByRole('button', { name: 'Disconnect' }).waitFor();
  });

  it('a settings box never toggles on its own', async () => {
    const p = await open({ snapshot: snap(), languages: ['en'] });
    await p.page.getByRole('button', { name: 'Settings' }).click();
    const box = p.page.getByRole('checkbox', { name: /Keep running in the background/ });
    await expect(box.isChecked()).resolves.toBe(true);
    await p.page.getByText('Closing the window keeps sharing on.', { exact: false }).click();
    await expect.poll(async () => (await p.calls('kelm_action')).length).toBe(1);
    expect((await p.calls('kelm_action'))[0].args.action).toEqual({
      type: 'settings',
      settings: { ...SETTINGS, keep_in_tray: false },
    });
    await expect(box.isChecked()).resolves.toBe(true);
    await p.push(snap({ revision: 2, settings: { ...SETTINGS, keep_in_tray: false } }));
    await expect.poll(() => box.isChecked()).toBe(false);
  });

  it('panels switch in one dialog; Escape closes it and gives the focus back', async () => {
    const p = await open({ snapshot: snap(), languages: ['en'] });
    const settings = p.page.getByRole('button', { name: 'Settings' });
    await settings.focus();
    await p.page.keyboard.press('Enter');
    const dialog = p.page.locator('dialog.info-panel');
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.textContent)).toBe('Close');
    await p.event('torvel-panel', 'help');
    await expect.poll(() => dialog.locator('h2').textContent()).toBe('Help');
    await expect(p.page.locator('dialog').count()).resolves.toBe(1);
    await p.page.getByRole('button', { name: 'About Tandemquill' }).last().click();
    await expect.poll(() => dialog.locator('h2').textContent()).toBe('About Tandemquill');
    // The built page names the host the program opens.
    const host = readFileSync(resolve(import.meta.dirname, '../../../src/website/host.txt'), 'utf8').trim();
    await expect(dialog.locator('p').allTextContents()).resolves.toContain(`${host}/tandemquill/`);
    await p.screenshot('about-panel');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => p.page.locator('dialog[open]').count()).toBe(0);
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.textContent)).toBe('Settings');
  });

  it('Escape in a confirmation sends nothing', async () => {
    const trusted = { ...pairingDevice, state: 'offline', trusted: true, pairing_code: null };
    const p = await open({ snapshot: snap({ devices: [trusted] }), languages: ['en'] });
    await p.page.getByRole('button', { name: 'Forget device' }).click();
    await p.page.getByRole('dialog', { name: 'Forget Kitchen PC?' }).waitFor();
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => p.page.locator('dialog[open]').count()).toBe(0);
    expect(await p.calls('kelm_action')).toEqual([]);
  });

  it('the notice window shows the product name and the file status', async () => {
    const p = await open({ snapshot: snap({ file_status: 'Receiving 2 files · 40%' }), languages: ['en'] }, { width: 360, height: 120, query: '?toast=1' });
    await p.page.getByText('Receiving 2 files · 40%').waitFor();
    await expect(p.page.locator('.transfer-toast strong').textContent()).resolves.toBe('Tandemquill');
    await p.screenshot('notice-window');
  });

  it('outside the shell it renders the preview with everything disabled', async () => {
    const p = await open(null);
    await p.page.getByText('Desktop app required').waitFor();
    await expect(p.page.locator('.find-devices').isDisabled()).resolves.toBe(true);
    await p.screenshot('browser-preview');
  });
});

describe('layout', () => {
  const busy = snap({
    devices: [
      { ...pairingDevice, state: 'connected', trusted: true, pairing_code: null, name: 'Kitchen PC' },
      { ...pairingDevice, id: `bm_${'b'.repeat(64)}`, state: 'discovered', pairing_code: null, name: 'A rather long device name that has to wrap somewhere' },
      { ...pairingDevice, id: `bm_${'c'.repeat(64)}`, state: 'offline', trusted: true, pairing_code: null, name: 'Attic' },
    ],
    file_status: 'Ready to paste',
    sent: 3,
    received: 7,
  });

  async function geometry(p: PageProbe) {
    return p.page.evaluate(() => {
      const box = (s: string) => document.querySelector(s)!.getBoundingClientRect();
      const style = (s: string) => getComputedStyle(document.querySelector(s)!);
      return {
        devices: box('.devices-panel'),
        main: box('.main-panel'),
        headerHeight: box('.app-header').height,
        scrollWidth: document.documentElement.scrollWidth,
        devicesBorder: { left: style('.devices-panel').borderLeftWidth, right: style('.devices-panel').borderRightWidth, bottom: style('.devices-panel').borderBottomWidth },
        syncDirection: style('.sync-control').flexDirection,
        h1: style('h1').fontSize,
      };
    });
  }

  it.each([
    { width: 390, columns: 1, devicesWidth: null, h1: '26px', sync: 'column' },
    { width: 580, columns: 1, devicesWidth: null, h1: '26px', sync: 'column' },
    { width: 581, columns: 2, devicesWidth: 220, h1: '26px', sync: 'column' },
    { width: 760, columns: 2, devicesWidth: 220, h1: '26px', sync: 'column' },
    { width: 761, columns: 2, devicesWidth: 270, h1: '32px', sync: 'row' },
    { width: 1040, columns: 2, devicesWidth: 270, h1: '32px', sync: 'row' },
  ])('at $width px', async ({ width, columns, devicesWidth, h1, sync }) => {
    const p = await open({ snapshot: busy, languages: ['en'] }, { width });
    await p.page.getByText('Kitchen PC').first().waitFor();
    const g = await geometry(p);
    expect(g.scrollWidth).toBe(width);
    expect(g.h1).toBe(h1);
    expect(g.syncDirection).toBe(sync);
    if (columns === 1) {
      expect(g.main.top).toBeGreaterThanOrEqual(g.devices.bottom);
      expect(g.devices.width).toBe(width);
      expect(g.devicesBorder).toEqual({ left: '0px', right: '0px', bottom: '1px' });
    } else {
      expect(g.devices.width).toBe(devicesWidth);
      expect(g.main.left).toBeGreaterThanOrEqual(g.devices.right);
      expect(g.devicesBorder.right).toBe('1px');
    }
    await p.screenshot(`main-${width}`);
    await p.page.getByRole('button', { name: 'Settings' }).click();
    const dialogWidth = await p.page.locator('dialog.info-panel').evaluate((d) => d.getBoundingClientRect().width);
    expect(dialogWidth).toBe(Math.min(width - 44, 460));
    await p.screenshot(`settings-${width}`);
  });

  it('pairing code at the narrow width', async () => {
    const p = await open({ snapshot: snap({ devices: [pairingDevice] }), languages: ['en'] }, { width: 390 });
    await p.page.locator('.pairing-code').waitFor();
    const g = await geometry(p);
    expect(g.scrollWidth).toBe(390);
    const dot = await p.page.locator('.status-dot.pairing').evaluate((e) => e.getBoundingClientRect());
    expect([dot.width, dot.height]).toEqual([8, 8]);
    const allow = await p.page.getByRole('button', { name: 'Codes match — allow' }).evaluate((e) => e.getBoundingClientRect().width);
    expect(allow).toBe(390 - 40 - 20);
    await p.screenshot('pairing-390');
  });

  it.each([1040, 390])('right to left in Arabic at %i px', async (width) => {
    const p = await open({ snapshot: busy, languages: ['ar-EG'] }, { width });
    await expect.poll(() => p.page.evaluate(() => document.documentElement.dir)).toBe('rtl');
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe('ar');
    const g = await geometry(p);
    if (width > 580) {
      expect(g.devices.left).toBeGreaterThanOrEqual(g.main.right);
      expect(g.devicesBorder).toEqual({ left: '1px', right: '0px', bottom: '0px' });
    } else {
      expect(g.devicesBorder).toEqual({ left: '0px', right: '0px', bottom: '1px' });
    }
    expect(await p.page.locator('.wordmark').evaluate((e) => getComputedStyle(e).direction)).toBe('ltr');
    await p.screenshot(`arabic-${width}`);
    await p.page.locator('.app-menu summary').click();
    await p.screenshot(`arabic-help-menu-${width}`);
  });
});

describe('the pairing choice in view', () => {
  const paused = snap({ enabled: false });
  const crowded = snap({
    enabled: false,
    notice: 'A connection fell behind. Copy the text again after it reconnects.',
    file_status: 'Ready to paste',
    devices: Array.from({ length: 9 }, (_, i) => ({
      ...pairingDevice,
      id: `bm_${String(i).repeat(64)}`,
      name: `Workshop laptop number ${i + 1} on the second floor`,
      state: i % 2 ? 'offline' : 'discovered',
      pairing_code: null,
    })),
  });
  const withPairing = (base: ReturnType<typeof snap>) => ({ ...base, revision: 2, devices: [...base.devices, pairingDevice] });

  // The code, allow and deny controls not wholly inside the window, with their boxes.
  const outside = (p: PageProbe) =>
    p.page.evaluate(() => {
      const controls = { code: '.pairing-code', allow: '.pairing .primary', deny: '.pairing .text-button' };
      return Object.entries(controls).flatMap(([name, selector]) => {
        const r = document.querySelector(selector)!.getBoundingClientRect();
        const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
        return inside ? [] : [{ name, top: r.top, bottom: r.bottom, left: r.left, right: r.right }];
      });
    });

  async function openIn(language: string, snapshot: ReturnType<typeof snap>, options: Parameters<typeof openPage>[3] = {}) {
    const p = await open({ snapshot, languages: [language] }, options);
    await expect.poll(() => p.page.evaluate(() => document.documentElement.lang)).toBe(language);
    return p;
  }

  // The update notice as well: a finished check from the Help menu.
  async function checkForUpdates(p: PageProbe) {
    const summary = p.page.locator('.app-menu summary');
    await summary.click();
    await p.page.locator('.help-menu button').nth(2).click();
    await p.page.locator('.main-panel .notice[role="status"]').waitFor();
    await summary.click();
  }

  it.each(LANGUAGES.flatMap((language) => [
    { language, situation: 'sharing paused' },
    { language, situation: 'sharing paused, notices and a long list' },
  ]))('$language, $situation, at 1040 × 720', async ({ language, situation }) => {
    const base = situation === 'sharing paused' ? paused : crowded;
    const p = await openIn(language, base);
    if (base === crowded) await checkForUpdates(p);
    await p.push(withPairing(base));
    await p.page.locator('.pairing-code').waitFor();
    await expect.poll(() => outside(p), { timeout: 5000 }).toEqual([]);
    if (base === crowded && (language === 'de' || language === 'ar')) await p.screenshot(`pairing-${language}-1040`, { fullPage: false });
  });

  it.each(['de', 'ar'])('%s at the smallest window, below a long list', async (language) => {
    const p = await openIn(language, crowded, { width: 390, height: 520 });
    await p.push(withPairing(crowded));
    await p.page.locator('.pairing-code').waitFor();
    await expect.poll(() => outside(p), { timeout: 5000 }).toEqual([]);
    await p.screenshot(`pairing-${language}-390`, { fullPage: false });
  });

  it('a code that arrives before the system’s languages stays in view when the page turns German', async () => {
    const p = await open({ snapshot: crowded, languages: ['de'], delays: { system_languages: 1500 } });
    await p.push(withPairing(crowded));
    await p.page.locator('.pairing-code').waitFor();
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe('en');
    await expect.poll(() => p.page.evaluate(() => document.documentElement.lang), { timeout: 5000 }).toBe('de');
    await expect.poll(() => outside(p), { timeout: 5000 }).toEqual([]);
  });

  it('under reduced motion it jumps at once, and the focus stays in the address field', async () => {
    const p = await openIn('de', crowded);
    await p.page.emulateMedia({ reducedMotion: 'reduce' });
    await p.page.locator('.connection-help:not(.advanced-connection) > summary').click();
    await p.page.locator('.advanced-connection > summary').click();
    await p.page.locator('#peer-address').fill('192.168.1.20');
    // Focusing the field may scroll it into view a frame later; let that pass.
    await p.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await p.page.evaluate(() => {
      const w = window as any;
      w.__scrolledTo = [];
      addEventListener('scroll', () => {
        if (document.querySelector('.pairing-code')) w.__scrolledTo.push(scrollY);
      });
    });
    await p.push(withPairing(crowded));
    await p.page.locator('.pairing-code').waitFor();
    await expect.poll(() => outside(p), { timeout: 5000 }).toEqual([]);
    // A smooth scroll passes through positions on its way; an instant one is
    // where it ends with its first step.
    await p.page.waitForTimeout(300);
    const [first] = await p.page.evaluate(() => (window as any).__scrolledTo as number[]);
    expect(first).toBe(await p.page.evaluate(() => scrollY));
    expect(await p.page.evaluate(() => document.activeElement?.id)).toBe('peer-address');
  });
});
