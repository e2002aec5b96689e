import { describe, expect, it, vi } from 'vitest';
import { ACTION_FAILED, FEEDBACK_FAILED, LOAD_FAILED, PageStateCore, UNINSTALL_FAILED, WEBSITE_FAILED } from '../../src/pageState';
import { DEFAULT_SNAPSHOT, newerSnapshot, pairingAnswer } from '../../src/snapshot';
import { FakeBridge, flush } from './fakeBridge';
import { device, snapshot } from './snapshots';

function started(native = true) {
  const bridge = new FakeBridge(native);
  bridge.autoSubscribe = true;
  const changes: number[] = [];
  const core = new PageStateCore(bridge, (f) => changes.push(f.snapshot.revision), ['fr-FR']);
  void core.start();
  return { bridge, core, changes };
}

async function throughStart(bridge: FakeBridge, languages: unknown = ['de-DE'], snap: unknown = snapshot({ revision: 0 })) {
  await flush();
  bridge.last('system_languages').resolve(languages);
  await flush();
  bridge.last('kelm_snapshot').resolve(snap);
  await flush();
}

describe('revision rule', () => {
  it.each([
    { current: -1, incoming: 0, kept: true },
    { current: 4, incoming: 5, kept: true },
    { current: 5, incoming: 5, kept: false },
    { current: 5, incoming: 4, kept: false },
  ])('$current then $incoming', ({ current, incoming, kept }) => {
    const result = newerSnapshot(snapshot({ revision: current }), snapshot({ revision: incoming, local_name: 'new' }));
    expect(result !== null).toBe(kept);
  });

  it('ignores payloads that are no snapshot', () => {
    for (const bad of [null, 'x', 3, {}, { revision: '7' }, { revision: 7 }]) {
      expect(newerSnapshot(DEFAULT_SNAPSHOT, bad)).toBeNull();
    }
  });

  it('an event of revision 5 and a later reply of revision 4 leave revision 5', async () => {
    const { bridge, core } = started();
    await flush();
    bridge.emit('kelm-state', snapshot({ revision: 5 }));
    await throughStart(bridge, ['en'], snapshot({ revision: 4 }));
    expect(core.fields.snapshot.revision).toBe(5);
  });

  it('the reply first and the event after: the newer one wins either way', async () => {
    const { bridge, core } = started();
    await throughStart(bridge, ['en'], snapshot({ revision: 4 }));
    bridge.emit('kelm-state', snapshot({ revision: 5 }));
    expect(core.fields.snapshot.revision).toBe(5);
    bridge.emit('kelm-state', snapshot({ revision: 5, local_name: 'changed' }));
    expect(core.fields.snapshot.local_name).toBe('Studio');
  });
});

describe('start sequence', () => {
  it('subscribes to both events, then asks for languages, then for the snapshot', async () => {
    const { bridge, core } = started();
    await flush();
    expect(bridge.subscriptions.map((s) => s.event)).toEqual(['kelm-state', 'torvel-panel']);
    expect(bridge.commands()).toEqual(['system_languages']);
    bridge.last('system_languages').resolve(['de-DE', 'en']);
    await flush();
    expect(core.fields.languages).toEqual(['de-DE', 'en']);
    expect(bridge.commands()).toEqual(['system_languages', 'kelm_snapshot']);
    bridge.last('kelm_snapshot').resolve(snapshot({ revision: 0 }));
    await flush();
    expect(core.fields.snapshot.revision).toBe(0);
    expect(core.fields.error).toBeNull();
  });

  it('an empty language list keeps the browser languages and still asks for the snapshot', async () => {
    const { bridge, core } = started();
    await flush();
    bridge.last('system_languages').resolve([]);
    await flush();
    expect(core.fields.languages).toEqual(['fr-FR']);
    expect(bridge.commands()).toContain('kelm_snapshot');
  });

  it('a failing language request sets the load text, skips the snapshot, and events still arrive', async () => {
    const { bridge, core } = started();
    await flush();
    bridge.last('system_languages').reject('boom');
    await flush();
    expect(core.fields.error).toBe(LOAD_FAILED);
    expect(bridge.commands()).toEqual(['system_languages']);
    bridge.emit('kelm-state', snapshot({ revision: 3 }));
    expect(core.fields.snapshot.revision).toBe(3);
  });

  it('a failing subscription sets the load text and invokes nothing', async () => {
    const bridge = new FakeBridge();
    const core = new PageStateCore(bridge, () => {}, ['en']);
    void core.start();
    bridge.subscriptions[0].fail(new Error('no'));
    await flush();
    expect(core.fields.error).toBe(LOAD_FAILED);
    expect(bridge.subscriptions).toHaveLength(1);
    expect(bridge.calls).toHaveLength(0);
  });

  it('outside the shell nothing is subscribed or invoked, and the operations do nothing', async () => {
    const { bridge, core } = started(false);
    await flush();
    await core.act({ type: 'refresh_discovery' });
    await core.uninstall();
    await core.website();
    await core.feedback();
    expect(bridge.subscriptions).toHaveLength(0);
    expect(bridge.calls).toHaveLength(0);
    expect(core.fields).toMatchObject({ snapshot: DEFAULT_SNAPSHOT, languages: ['fr-FR'], error: null, pending: false });
  });

  it('the torvel-panel event is dispatched again as a page event', async () => {
    const { bridge } = started();
    await flush();
    const seen = vi.fn();
    window.addEventListener('torvel-panel', (e) => seen((e as CustomEvent).detail));
    bridge.emit('torvel-panel', 'help');
    expect(seen).toHaveBeenCalledWith('help');
  });
});

describe('release', () => {
  it('while the first subscription is outstanding: it is cancelled when it completes, nothing else happens', async () => {
    const bridge = new FakeBridge();
    const core = new PageStateCore(bridge, () => {}, ['en']);
    void core.start();
    core.release();
    bridge.subscriptions[0].complete();
    await flush();
    expect(bridge.subscriptions[0].unsubscribed).toBe(true);
    expect(bridge.subscriptions).toHaveLength(1);
    expect(bridge.calls).toHaveLength(0);
  });

  it('during the second subscription: the first is dropped at once, the second when it completes', async () => {
    const bridge = new FakeBridge();
    const core = new PageStateCore(bridge, () => {}, ['en']);
    void core.start();
    bridge.subscriptions[0].complete();
    await flush();
    core.release();
    expect(bridge.subscriptions[0].unsubscribed).toBe(true);
    bridge.subscriptions[1].complete();
    await flush();
    expect(bridge.subscriptions[1].unsubscribed).toBe(true);
    expect(bridge.calls).toHaveLength(0);
  });

  it('replies, deliveries and failures after release change nothing', async () => {
    const { bridge, core, changes } = started();
    await flush();
    const languages = bridge.last('system_languages');
    core.release();
    languages.reject('late');
    bridge.emit('kelm-state', snapshot({ revision: 9 }));
    await flush();
    expect(core.fields).toMatchObject({ snapshot: DEFAULT_SNAPSHOT, error: null });
    expect(changes).toEqual([]);
    expect(bridge.subscriptions.every((s) => s.unsubscribed)).toBe(true);
  });

  it('an action in flight at release leaves the fields as they were', async () => {
    const { bridge, core } = started();
    await throughStart(bridge);
    void core.act({ type: 'refresh_discovery' });
    core.release();
    bridge.last('kelm_action').reject('The connection was interrupted.');
    await flush();
    expect(core.fields.pending).toBe(true);
    expect(core.fields.error).toBeNull();
  });
});

describe('operations', () => {
  it('act sends the action, is pending until it ends, and drops a second call meanwhile', async () => {
    const { bridge, core } = started();
    await throughStart(bridge);
    const first = core.act({ type: 'sync', enabled: true });
    void core.act({ type: 'refresh_discovery' });
    expect(core.fields.pending).toBe(true);
    expect(bridge.commands().filter((c) => c === 'kelm_action')).toHaveLength(1);
    expect(bridge.last('kelm_action').args).toEqual({ action: { type: 'sync', enabled: true } });
    bridge.last('kelm_action').resolve(null);
    await first;
    expect(core.fields.pending).toBe(false);
  });

  it.each([
    { op: 'act', command: 'kelm_action', failure: 'The connection was interrupted.', shown: 'The connection was interrupted.' },
    { op: 'act', command: 'kelm_action', failure: new Error('x'), shown: ACTION_FAILED },
    { op: 'uninstall', command: 'kelm_uninstall', failure: 'To uninstall…', shown: 'To uninstall…' },
    { op: 'uninstall', command: 'kelm_uninstall', failure: 42, shown: UNINSTALL_FAILED },
    { op: 'website', command: 'kelm_website', failure: { no: 1 }, shown: WEBSITE_FAILED },
    { op: 'feedback', command: 'torvel_feedback', failure: 'Could not open.', shown: 'Could not open.' },
    { op: 'feedback', command: 'torvel_feedback', failure: null, shown: FEEDBACK_FAILED },
  ] as const)('$op failing with $failure shows $shown', async ({ op, command, failure, shown }) => {
    const { bridge, core } = started();
    await throughStart(bridge);
    const run = op === 'act' ? core.act({ type: 'refresh_discovery' }) : core[op]();
    bridge.last(command).reject(failure);
    await run;
    expect(core.fields.error).toBe(shown);
    expect(core.fields.pending).toBe(false);
  });

  it('the next act clears the error; website and feedback leave it in place', async () => {
    const { bridge, core } = started();
    await throughStart(bridge);
    const failing = core.act({ type: 'refresh_discovery' });
    bridge.last('kelm_action').reject('The connection was interrupted.');
    await failing;
    const web = core.website();
    bridge.last('kelm_website').resolve(null);
    await web;
    expect(core.fields.error).toBe('The connection was interrupted.');
    void core.act({ type: 'refresh_discovery' });
    expect(core.fields.error).toBeNull();
  });

  it('website and feedback run beside a pending action and do not touch pending', async () => {
    const { bridge, core } = started();
    await throughStart(bridge);
    void core.act({ type: 'refresh_discovery' });
    void core.website();
    void core.feedback();
    expect(bridge.commands()).toEqual(expect.arrayContaining(['kelm_website', 'torvel_feedback']));
    expect(core.fields.pending).toBe(true);
  });

  it('checkUpdates hands its reply and its failure to the caller only', async () => {
    const { bridge, core } = started();
    await throughStart(bridge);
    const ok = core.checkUpdates();
    bridge.last('torvel_updates').resolve({ message: 'Tandemquill is up to date.', available: false });
    await expect(ok).resolves.toEqual({ message: 'Tandemquill is up to date.', available: false });
    const bad = core.checkUpdates();
    bridge.last('torvel_updates').reject('offline');
    await expect(bad).rejects.toBe('offline');
    expect(core.fields.error).toBeNull();
  });
});

describe('pairing answer', () => {
  const pairing = device({ state: 'pairing', pairing_code: '123456', generation: 'g-1' });
  it.each([
    { name: 'allow', d: pairing, choice: 'allow', action: { type: 'approve', id: pairing.id, generation: 'g-1', code: '123456' } },
    { name: 'refuse', d: pairing, choice: 'refuse', action: { type: 'deny', id: pairing.id, generation: 'g-1' } },
    { name: 'no code', d: { ...pairing, pairing_code: null }, choice: 'allow', action: null },
    { name: 'empty code', d: { ...pairing, pairing_code: '' }, choice: 'refuse', action: null },
    { name: 'no generation', d: { ...pairing, generation: null }, choice: 'allow', action: null },
    { name: 'empty generation', d: { ...pairing, generation: '' }, choice: 'refuse', action: null },
    { name: 'connected', d: { ...pairing, state: 'connected' }, choice: 'allow', action: null },
  ] as const)('$name', ({ d, choice, action }) => {
    expect(pairingAnswer(d, choice)).toEqual(action);
  });
});
