import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { decodeReply, shellBridge } from '../../src/bridge';
import { NoticeRoot } from '../../src/roots';
import { FakeBridge, flush } from './fakeBridge';
import { snapshot } from './snapshots';

afterEach(() => {
  delete window.webkit;
  delete window.__kelmEvent;
});

describe('shell adapter', () => {
  it('posts the command as JSON text and reads the reply envelope', async () => {
    const posted: string[] = [];
    window.webkit = {
      messageHandlers: {
        kelm: {
          postMessage: async (m: string) => {
            posted.push(m);
            const { command } = JSON.parse(m);
            return command === 'kelm_uninstall' ? JSON.stringify({ error: 'No.' }) : JSON.stringify({ ok: null });
          },
        },
      },
    };
    const bridge = shellBridge();
    expect(bridge.native).toBe(true);
    await expect(bridge.invoke('kelm_action', { action: { type: 'refresh_discovery' } })).resolves.toBeNull();
    await expect(bridge.invoke('kelm_uninstall')).rejects.toBe('No.');
    expect(JSON.parse(posted[0])).toEqual({ command: 'kelm_action', args: { action: { type: 'refresh_discovery' } } });
    expect(JSON.parse(posted[1])).toEqual({ command: 'kelm_uninstall', args: {} });
  });

  it('delivers events to listeners until they unsubscribe', async () => {
    window.webkit = { messageHandlers: { kelm: { postMessage: async () => '{"ok":null}' } } };
    const bridge = shellBridge();
    const got: unknown[] = [];
    const off = await bridge.listen('torvel-panel', (p) => got.push(p));
    window.__kelmEvent!('torvel-panel', '"help"');
    window.__kelmEvent!('kelm-state', '{"revision":1}');
    window.__kelmEvent!('torvel-panel', 'not json');
    off();
    window.__kelmEvent!('torvel-panel', '"settings"');
    expect(got).toEqual(['help']);
  });

  it('outside the shell it says so and every call fails with a non-text', async () => {
    const bridge = shellBridge();
    expect(bridge.native).toBe(false);
    await expect(bridge.invoke('kelm_snapshot')).rejects.toBeInstanceOf(Error);
  });

  it.each([
    { reply: '{"ok":{"revision":3}}', value: { revision: 3 } },
    { reply: { ok: [1] }, value: [1] },
  ])('reply $reply', ({ reply, value }) => {
    expect(decodeReply(reply)).toEqual(value);
  });

  it.each(['{"error":"Text."}', { error: 'Text.' }])('failure %s is its text', (reply) => {
    expect(() => decodeReply(reply)).toThrow('Text.');
  });

  it.each(['', 'null', '[]', '{}', 42])('unreadable %s fails with a non-text', (reply) => {
    let failure: unknown;
    try {
      decodeReply(reply);
    } catch (e) {
      failure = e;
    }
    expect(failure).toBeInstanceOf(Error);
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
