import { act, StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { shellBridge } from '../../src/bridge';
import { MainRoot, NoticeRoot } from '../../src/roots';
import { FakeBridge, flush } from './fakeBridge';
import { snapshot } from './snapshots';

afterEach(() => {
  delete window.__kelmShell;
});

describe('shell adapter', () => {
  it('passes calls and their failures through the shell channel', async () => {
    const calls: Array<[string, unknown]> = [];
    window.__kelmShell = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === 'kelm_uninstall') throw 'No.';
        return null;
      },
      listen: () => () => {},
    };
    const bridge = shellBridge();
    expect(bridge.native).toBe(true);
    await expect(bridge.invoke('kelm_action', { action: { type: 'refresh_discovery' } })).resolves.toBeNull();
    await expect(bridge.invoke('kelm_uninstall')).rejects.toBe('No.');
    expect(calls).toEqual([
      ['kelm_action', { action: { type: 'refresh_discovery' } }],
      ['kelm_uninstall', {}],
    ]);
  });

  it('hands back the shell’s own way to stop listening', async () => {
    const handlers = new Set<(p: unknown) => void>();
    window.__kelmShell = {
      invoke: async () => null,
      listen: (_event, handler) => {
        handlers.add(handler);
        return () => handlers.delete(handler);
      },
    };
    const got: unknown[] = [];
    const off = await shellBridge().listen('torvel-panel', (p) => got.push(p));
    for (const h of handlers) h('help');
    off();
    expect(handlers.size).toBe(0);
    expect(got).toEqual(['help']);
  });

  it('outside the shell it says so and every call fails with a non-text', async () => {
    const bridge = shellBridge();
    expect(bridge.native).toBe(false);
    await expect(bridge.invoke('kelm_snapshot')).rejects.toBeInstanceOf(Error);
    await expect(bridge.listen('kelm-state', () => {})).rejects.toBeInstanceOf(Error);
  });
});

describe('notice root', () => {
  it('shows the product name and the translated file status of its own page state', async () => {
    const bridge = new FakeBridge();
    bridge.autoSubscribe = true;
    const host = document.createElement('div');
    const root = createRoot(host);
    act(() => root.render(<NoticeRoot bridge={bridge} />));
    expect(host.querySelector('.transfer-toast[role="status"] strong')!.textContent).toBe('Tandemquill');
    expect(host.querySelector('.transfer-toast p')!.textContent).toBe('');
    await act(async () => {
      await flush();
      bridge.last('system_languages').resolve(['ar']);
      await flush();
      bridge.last('kelm_snapshot').resolve(snapshot({ revision: 0, file_status: 'Receiving from Ann’s Mac…' }));
      await flush();
    });
    expect(host.querySelector('.transfer-toast strong')!.getAttribute('dir')).toBe('ltr');
    expect(host.querySelector('.transfer-toast p')!.textContent).toContain('\u2068Ann’s Mac\u2069');
    expect(document.documentElement.dir).toBe('rtl');
    act(() => root.unmount());
    expect(bridge.subscriptions.every((s) => s.unsubscribed)).toBe(true);
  });
});

describe('main root under strict mode', () => {
  it('keeps one live pair of subscriptions and one start sequence per live page state', async () => {
    const bridge = new FakeBridge();
    bridge.autoSubscribe = true;
    const host = document.createElement('div');
    const root = createRoot(host);
    await act(async () => {
      root.render(
        <StrictMode>
          <MainRoot bridge={bridge} />
        </StrictMode>,
      );
      await flush();
    });
    const live = () => bridge.subscriptions.filter((s) => !s.unsubscribed).map((s) => s.event);
    expect(live()).toEqual(['kelm-state', 'torvel-panel']);
    expect(bridge.commands()).toEqual(['system_languages']);
    await act(async () => {
      bridge.last('system_languages').resolve(['en']);
      await flush();
      bridge.last('kelm_snapshot').resolve(snapshot({ revision: 0, local_name: 'Desk' }));
      await flush();
    });
    expect(host.querySelector('.local-device strong')!.textContent).toBe('Desk');
    act(() => root.unmount());
    expect(live()).toEqual([]);
  });
});
