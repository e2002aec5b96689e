import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceState } from '../../src/snapshot';
import { detailButtons, isConnectable, selectedDevice } from '../../src/views/devices';
import { settingsAction } from '../../src/views/InfoPanel';
import { type Mounted, mount } from './render';
import { device, snapshot } from './snapshots';

let view: Mounted | null = null;
const open = (...args: Parameters<typeof mount>) => (view = mount(...args));
afterEach(() => {
  view?.unmount();
  view = null;
  vi.useRealTimers();
});

function typeInto(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('selected device', () => {
  const d = (state: DeviceState, id: string) => device({ state, id });
  it.each([
    { name: 'pairing wins over the pick', list: [d('connected', 'a'), d('pairing', 'b')], picked: 'a', id: 'b' },
    { name: 'the first pairing one', list: [d('pairing', 'a'), d('pairing', 'b')], picked: 'b', id: 'a' },
    { name: 'the pick', list: [d('connected', 'a'), d('offline', 'b')], picked: 'b', id: 'b' },
    { name: 'a pick that left the list', list: [d('offline', 'a'), d('connected', 'b')], picked: 'z', id: 'b' },
    { name: 'connected before connecting', list: [d('connecting', 'a'), d('connected', 'b')], picked: null, id: 'b' },
    { name: 'connecting', list: [d('offline', 'a'), d('connecting', 'b')], picked: null, id: 'b' },
    { name: 'the only device, offline', list: [d('offline', 'a')], picked: null, id: 'a' },
    { name: 'the only device, blocked', list: [d('blocked', 'a')], picked: null, id: 'a' },
    { name: 'two idle devices', list: [d('offline', 'a'), d('discovered', 'b')], picked: null, id: null },
    { name: 'no devices', list: [], picked: 'a', id: null },
  ])('$name', ({ list, picked, id }) => {
    expect(selectedDevice(list, picked)?.id ?? null).toBe(id);
  });
});

describe('what a device offers', () => {
  it.each([
    { state: 'discovered', trusted: false, offers: { connect: true, disconnect: false, forget: false, block: false } },
    { state: 'offline', trusted: true, offers: { connect: true, disconnect: false, forget: true, block: true } },
    { state: 'trusted', trusted: true, offers: { connect: true, disconnect: false, forget: true, block: true } },
    { state: 'connecting', trusted: false, offers: { connect: false, disconnect: true, forget: false, block: false } },
    { state: 'connected', trusted: true, offers: { connect: false, disconnect: true, forget: true, block: true } },
    { state: 'blocked', trusted: true, offers: { connect: false, disconnect: false, forget: true, block: false } },
    { state: 'pairing', trusted: true, offers: { connect: false, disconnect: false, forget: false, block: false } },
  ] as const)('$state, trusted $trusted', ({ state, trusted, offers }) => {
    const d = device({ state, trusted });
    expect(detailButtons(d)).toEqual(offers);
    expect(isConnectable(d)).toBe(offers.connect);
  });

  it('the detail shows exactly those buttons', () => {
    const blocked = device({ state: 'blocked', trusted: true, name: 'Old Mac' });
    const v = open({ snapshot: snapshot({ devices: [blocked] }) });
    const actions = v.host.querySelector('.device-detail .device-actions')!;
    expect([...actions.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Forget device']);
    expect(v.text()).toContain('This device cannot reconnect. Forget it if you want to pair again.');
  });
});

describe('which controls are disabled', () => {
  const conditions = {
    ready: { native: true, pending: false, phase: 'ready' },
    pending: { native: true, pending: true, phase: 'ready' },
    starting: { native: true, pending: false, phase: 'starting' },
    error: { native: true, pending: false, phase: 'error' },
    browser: { native: false, pending: false, phase: 'ready' },
  } as const;
  type Condition = keyof typeof conditions;
  const runtime = (c: Condition) => c !== 'ready';

  const controls: Array<{ name: string; find: (v: Mounted) => HTMLElement; disabled: (c: Condition) => boolean }> = [
    { name: 'Settings', find: (v) => v.button('Settings'), disabled: () => false },
    { name: 'What’s new', find: (v) => v.button('What’s new'), disabled: () => false },
    { name: 'About', find: (v) => v.button('About Tandemquill'), disabled: () => false },
    { name: 'Send feedback', find: (v) => v.button('Send feedback'), disabled: (c) => c === 'browser' },
    { name: 'Check for updates', find: (v) => v.button('Check for updates'), disabled: (c) => c === 'browser' },
    { name: 'device entry', find: (v) => v.host.querySelector('.device-item')!, disabled: () => false },
    { name: 'list Connect', find: (v) => v.host.querySelector('.nearby-connect')!, disabled: runtime },
    { name: 'detail Connect', find: (v) => v.host.querySelector('.device-detail .primary')!, disabled: runtime },
    { name: 'sharing', find: (v) => v.host.querySelector('.sync-control button')!, disabled: runtime },
    { name: 'Find devices again', find: (v) => v.host.querySelector('.find-devices')!, disabled: runtime },
    { name: 'address field', find: (v) => v.host.querySelector('#peer-address')!, disabled: runtime },
    { name: 'Visit Brackenmoor', find: (v) => v.button('Visit Brackenmoor'), disabled: (c) => c === 'browser' },
    {
      name: 'Uninstall',
      find: (v) => v.button('Uninstall Tandemquill'),
      disabled: (c) => c === 'browser' || c === 'pending',
    },
  ];

  it.each(Object.keys(conditions) as Condition[])('%s', (condition) => {
    const { native, pending, phase } = conditions[condition];
    const v = open({
      native,
      pending,
      snapshot: snapshot({ phase, platform: 'unknown', devices: [device({ state: 'discovered' })] }),
    });
    const seen = controls.map((c) => ({ name: c.name, disabled: (c.find(v) as HTMLButtonElement).disabled }));
    expect(seen).toEqual(controls.map((c) => ({ name: c.name, disabled: c.disabled(condition) })));
  });

  it('the uninstall entry is hidden on macOS', () => {
    const v = open();
    expect(v.buttons('Uninstall Tandemquill')).toHaveLength(0);
  });
});

describe('device actions', () => {
  it('Connect picks the device and sends connect; a pairing device then takes the detail, and gives it back', () => {
    const a = device({ state: 'offline', name: 'Attic' });
    const b = device({ state: 'discovered', name: 'Basement' });
    const v = open({ snapshot: snapshot({ devices: [a, b] }) });
    expect(v.host.querySelector('.getting-started')).not.toBeNull();
    v.click(v.button(`Connect to ${b.name}`));
    expect(v.props.act).toHaveBeenCalledWith({ type: 'connect', id: b.id });
    expect(v.host.querySelector('.device-detail h2')!.textContent).toBe('Basement');

    const pairing = { ...a, state: 'pairing' as const, pairing_code: '482913', generation: 'g1' };
    v.rerender({ snapshot: snapshot({ revision: 2, devices: [pairing, b] }) });
    expect(v.host.querySelector('.device-detail h2')!.textContent).toBe('Attic');
    const code = v.host.querySelector('.pairing-code')!;
    expect(code.textContent).toBe('482 913');
    expect(code.getAttribute('aria-label')).toBe('Pairing code 4 8 2 9 1 3');
    v.click(v.button('Codes match — allow'));
    expect(v.props.act).toHaveBeenLastCalledWith({ type: 'approve', id: a.id, generation: 'g1', code: '482913' });

    v.rerender({ snapshot: snapshot({ revision: 3, devices: [a, b] }) });
    expect(v.host.querySelector('.device-detail h2')!.textContent).toBe('Attic');
  });

  it('an approved pairing waits and still offers Deny; without a generation nothing is sent', () => {
    const d = device({ state: 'pairing', pairing_code: '111222', generation: 'g', approved: true });
    const v = open({ snapshot: snapshot({ devices: [d] }) });
    expect(v.text()).toContain('Allowed on this device. Waiting for the other device…');
    expect(v.buttons('Codes match — allow')).toHaveLength(0);
    v.click(v.button('Deny connection'));
    expect(v.props.act).toHaveBeenCalledWith({ type: 'deny', id: d.id, generation: 'g' });

    v.rerender({ snapshot: snapshot({ revision: 2, devices: [{ ...d, approved: false, generation: null }] }) });
    v.click(v.button('Codes match — allow'));
    v.click(v.button('Deny connection'));
    expect(v.props.act).toHaveBeenCalledTimes(1);
  });

  it('Disconnect sends disconnect for a connected device', () => {
    const d = device({ state: 'connected', trusted: true });
    const v = open({ snapshot: snapshot({ devices: [d], enabled: true }) });
    v.click(v.button('Disconnect'));
    expect(v.props.act).toHaveBeenCalledWith({ type: 'disconnect', id: d.id });
    expect(v.text()).toContain('Paste on the other device with Command+V.');
  });

  it('the address is sent exactly as typed; blanks keep the button disabled', () => {
    const v = open();
    const input = v.host.querySelector<HTMLInputElement>('#peer-address')!;
    const submit = v.host.querySelector<HTMLButtonElement>('.address-connect button')!;
    typeInto(input, '   ');
    expect(submit.disabled).toBe(true);
    typeInto(input, ' 192.168.1.20');
    expect(submit.disabled).toBe(false);
    v.click(submit);
    expect(v.props.act).toHaveBeenCalledWith({ type: 'connect_address', address: ' 192.168.1.20' });
    expect(input.value).toBe(' 192.168.1.20');
  });

  it('Find devices again locks for 3 seconds even without a snapshot', () => {
    vi.useFakeTimers();
    const v = open();
    const find = () => v.host.querySelector<HTMLButtonElement>('.find-devices')!;
    v.click(find());
    expect(v.props.act).toHaveBeenCalledWith({ type: 'refresh_discovery' });
    expect(find().textContent).toBe('Searching…');
    expect(find().disabled).toBe(true);
    expect(v.text()).toContain('Looking again for nearby devices…');
    act(() => vi.advanceTimersByTime(2999));
    expect(find().disabled).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(find().textContent).toBe('Find devices again');
    expect(v.props.act).toHaveBeenCalledTimes(1);
  });

  it('the sharing button sends the opposite and reads Please wait while pending', () => {
    const v = open({ snapshot: snapshot({ enabled: true, devices: [device({ state: 'connected' })] }) });
    expect(v.text()).toContain('Sharing with 1 connected device.');
    v.click(v.button('Pause'));
    expect(v.props.act).toHaveBeenCalledWith({ type: 'sync', enabled: false });
    v.rerender({ pending: true });
    expect(v.host.querySelector('.sync-control button')!.textContent).toBe('Please wait…');
  });
});

describe('texts from the snapshot', () => {
  it.each([
    { devices: 0, text: 'Ready when a trusted device connects.' },
    { devices: 1, text: 'Sharing with 1 connected device.' },
    { devices: 3, text: 'Sharing with 3 connected devices.' },
  ])('$devices connected', ({ devices, text }) => {
    const list = Array.from({ length: devices }, () => device({ state: 'connected' }));
    const v = open({ snapshot: snapshot({ enabled: true, devices: [...list, device({ state: 'blocked' })] }) });
    expect(v.text()).toContain(text);
    expect(v.host.querySelector('.list-heading span')!.textContent).toBe(String(devices + 1));
  });

  it('the page error wins over the notice, which returns once the error is cleared', () => {
    const notice = 'Nearby device discovery is unavailable.';
    const v = open({ error: 'The connection was interrupted.', snapshot: snapshot({ notice }) });
    const warnings = () => [...v.host.querySelectorAll('.notice.warning')].map((n) => n.textContent);
    expect(warnings()).toEqual(['The connection was interrupted.']);
    v.rerender({ error: null });
    expect(warnings()).toEqual([notice]);
  });

  it('before the first snapshot: translated local name, preview notice outside the shell', () => {
    const v = open({ native: false, snapshot: { ...snapshot(), revision: -1, phase: 'starting', local_name: 'x' } }, 'de');
    expect(v.host.querySelector('.local-device strong')!.textContent).not.toBe('x');
    expect(v.host.querySelectorAll('.notice').length).toBe(1);
  });

  it('the footer follows keep_in_tray', () => {
    const v = open({ snapshot: snapshot({ settings: { ...snapshot().settings, keep_in_tray: false } }) });
    expect(v.text()).toContain('Closing this window exits Tandemquill and stops sharing.');
  });
});

describe('panels and dialogs', () => {
  it('a confirmation keeps the device it was opened for', () => {
    const d = device({ state: 'offline', trusted: true, name: 'Kitchen' });
    const v = open({ snapshot: snapshot({ devices: [d] }) });
    v.click(v.button('Forget device'));
    const dialog = () => v.host.querySelector('dialog.confirmation')!;
    expect(dialog().querySelector('h2')!.textContent).toBe('Forget Kitchen?');
    v.rerender({ snapshot: snapshot({ revision: 2, devices: [{ ...d, name: 'Renamed' }, device({ state: 'pairing', pairing_code: '123456', generation: 'g' })] }) });
    expect(dialog().querySelector('h2')!.textContent).toBe('Forget Kitchen?');
    v.click(dialog().querySelector('.primary')!);
    expect(v.props.act).toHaveBeenCalledWith({ type: 'forget', id: d.id });
    expect(v.host.querySelector('dialog')).toBeNull();
  });

  it('Cancel and Escape close a confirmation and send nothing', () => {
    const d = device({ state: 'offline', trusted: true });
    const v = open({ snapshot: snapshot({ devices: [d] }) });
    v.click(v.button('Block device'));
    v.click(v.host.querySelector('dialog .secondary')!);
    expect(v.host.querySelector('dialog')).toBeNull();
    v.click(v.button('Block device'));
    act(() => void v.host.querySelector('dialog')!.dispatchEvent(new Event('cancel', { cancelable: true })));
    expect(v.host.querySelector('dialog')).toBeNull();
    expect(v.props.act).not.toHaveBeenCalled();
  });

  it('a settings box sends the whole record and shows the snapshot until it changes', () => {
    const v = open();
    v.click(v.button('Settings'));
    const boxes = () => [...v.host.querySelectorAll<HTMLInputElement>('.setting-row input')];
    expect(boxes().map((b) => b.checked)).toEqual([false, true, true, true]);
    v.click(boxes()[1]);
    expect(v.props.act).toHaveBeenCalledWith({
      type: 'settings',
      settings: { start_with_windows: false, keep_in_tray: false, reconnect: true, notifications: true },
    });
    expect(boxes()[1].checked).toBe(true);
    expect(Object.keys(settingsAction(snapshot().settings, 'reconnect', false).settings)).toEqual([
      'start_with_windows',
      'keep_in_tray',
      'reconnect',
      'notifications',
    ]);
  });

  it('the about panel names the host of the shared file the program opens', () => {
    const host = readFileSync(resolve(import.meta.dirname, '../../../src/website/host.txt'), 'utf8');
    expect(host).toMatch(/^[a-z0-9.-]+\n$/);
    const v = open();
    v.click(v.button('About Tandemquill'));
    const lines = [...v.host.querySelectorAll('dialog p')].map((p) => p.textContent);
    expect(lines).toContain(`${host.trim()}/tandemquill/`);
  });

  describe('under the strict checking mode', () => {
    // Browsers fire a dialog's close event from a task that close() queues,
    // so it can reach the dialog after the strict mode's second mount.
    let restore = () => {};
    afterEach(() => restore());
    function closeEventsFromATask() {
      const spy = vi.spyOn(HTMLDialogElement.prototype, 'close').mockImplementation(function (this: HTMLDialogElement) {
        if (!this.open) return;
        this.removeAttribute('open');
        setTimeout(() => this.dispatchEvent(new Event('close')));
      });
      restore = () => spy.mockRestore();
    }
    const queuedTasks = () => act(() => new Promise<void>((r) => setTimeout(r, 10)));
    const offline = device({ state: 'offline', trusted: true, name: 'Kitchen' });

    it.each([
      { name: 'a panel', change: {}, opener: 'Settings', title: 'Settings' },
      { name: 'a confirmation', change: { snapshot: snapshot({ devices: [offline] }) }, opener: 'Forget device', title: 'Forget Kitchen?' },
      {
        name: 'the uninstall confirmation',
        change: { snapshot: snapshot({ platform: 'windows' }) },
        opener: 'Uninstall Tandemquill',
        title: 'Open the uninstall wizard?',
      },
    ])('$name stays open, and still closes when asked', async ({ change, opener, title }) => {
      closeEventsFromATask();
      const v = open(change, 'en', true);
      const before = v.button(opener);
      before.focus();
      v.click(before);
      await queuedTasks();
      const dialog = v.host.querySelector('dialog');
      expect(dialog?.querySelector('h2')?.textContent).toBe(title);
      expect(dialog?.open).toBe(true);
      expect(document.activeElement?.textContent).toMatch(/^(Close|Cancel)$/);

      // Escape still closes it, and the focus goes back.
      act(() => void dialog!.dispatchEvent(new Event('cancel', { cancelable: true })));
      await queuedTasks();
      expect(v.host.querySelector('dialog')).toBeNull();
      expect(document.activeElement).toBe(v.button(opener));
    });

    it('a dialog the browser closes by itself is closed for its owner too', async () => {
      closeEventsFromATask();
      const v = open({}, 'en', true);
      v.click(v.button('Settings'));
      await queuedTasks();
      act(() => v.host.querySelector('dialog')!.close());
      await queuedTasks();
      expect(v.host.querySelector('dialog')).toBeNull();
    });
  });

  it('a panel event opens settings or help and ignores other details', () => {
    const v = open();
    act(() => void window.dispatchEvent(new CustomEvent('torvel-panel', { detail: 'about' })));
    expect(v.host.querySelector('dialog')).toBeNull();
    act(() => void window.dispatchEvent(new CustomEvent('torvel-panel', { detail: 'help' })));
    expect(v.host.querySelector('dialog h2')!.textContent).toBe('Help');
    act(() => void window.dispatchEvent(new CustomEvent('torvel-panel', { detail: 'settings' })));
    expect(v.host.querySelectorAll('dialog')).toHaveLength(1);
    expect(v.host.querySelector('dialog h2')!.textContent).toBe('Settings');
  });

  it('the update check closes the panel and shows its progress and result', async () => {
    let answer!: (u: unknown) => void;
    const checkUpdates = vi.fn(() => new Promise((r) => (answer = r)));
    const v = open({ checkUpdates: checkUpdates as never, snapshot: snapshot({ phase: 'starting' }) });
    v.click(v.button('Settings'));
    expect(v.host.querySelector('dialog')).not.toBeNull();
    v.click(v.host.querySelector('.help-menu button:nth-child(3)')!);
    expect(v.host.querySelector('dialog')).toBeNull();
    expect(v.host.querySelector('.notice')!.textContent).toContain('Checking for updates…');
    v.click(v.host.querySelector('.help-menu button:nth-child(3)')!);
    expect(checkUpdates).toHaveBeenCalledTimes(1);
    await act(async () => answer({ message: 'Tandemquill 0.3.0 is available.', available: true }));
    expect(v.host.querySelector('.notice')!.textContent).toContain('Tandemquill 0.3.0 is available.');
    v.click(v.button('View update'));
    expect(v.props.website).toHaveBeenCalled();
    v.click(v.button('Dismiss'));
    expect(v.host.querySelector('.notice')).toBeNull();
  });

  it('a failed check shows its text, or the fallback for a non-text', async () => {
    const v = open({ checkUpdates: vi.fn(() => Promise.reject(new Error('x'))) });
    await act(async () => v.host.querySelector<HTMLButtonElement>('.help-menu button:nth-child(3)')!.click());
    expect(v.host.querySelector('.notice')!.textContent).toContain("Couldn't check for updates. Try again when you're online.");
  });
});
