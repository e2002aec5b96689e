// Rules of the main view that depend only on the snapshot: which device the
// detail shows, which devices can be connected, which guidance they get.
import type { DeviceState, DeviceView } from '../snapshot';

export const stateLabels: Record<DeviceState, string> = {
  discovered: 'Nearby · ready to pair',
  pairing: 'Compare the code',
  trusted: 'Trusted',
  connecting: 'Connecting…',
  connected: 'Connected',
  offline: 'Offline',
  blocked: 'Blocked',
};

export function stateLabel(state: string): string {
  return Object.hasOwn(stateLabels, state) ? stateLabels[state as DeviceState] : state;
}

export function isConnectable(device: DeviceView): boolean {
  return device.state === 'discovered' || device.state === 'offline' || device.state === 'trusted';
}

export function selectedDevice(devices: readonly DeviceView[], pickedId: string | null): DeviceView | null {
  return (
    devices.find((d) => d.state === 'pairing') ??
    (pickedId !== null ? devices.find((d) => d.id === pickedId) : undefined) ??
    devices.find((d) => d.state === 'connected') ??
    devices.find((d) => d.state === 'connecting') ??
    (devices.length === 1 ? devices[0] : null)
  );
}


export const GUIDANCE_TEXTS = {
  'connected-on':
    'Copy text or links in any app, or copy files and folders in {fileManager}. Paste on the other device with {shortcut}. Keep both devices connected with sharing on until copying finishes.',
  'connected-paused': 'Your devices are connected. Enable sharing on both devices to copy and paste between them.',
  blocked: 'This device cannot reconnect. Forget it if you want to pair again.',
  connecting: 'Establishing a connection. A new device will ask you to compare a code.',
  trusted:
    'Tandemquill reconnects automatically when both devices are nearby and open. If you disconnected it here, use Connect to resume.',
  new: 'Connect once and compare the code on both devices. After you allow it, Tandemquill remembers this device.',
} as const;

export function guidanceFor(device: DeviceView, sharing: boolean): keyof typeof GUIDANCE_TEXTS {
  if (device.state === 'connected') return sharing ? 'connected-on' : 'connected-paused';
  if (device.state === 'blocked') return 'blocked';
  if (device.state === 'connecting') return 'connecting';
  if (device.trusted) return 'trusted';
  return 'new';
}

// What the detail offers besides the pairing block.
export function detailButtons(device: DeviceView) {
  // A pairing device offers only the pairing block, or without a code only its guidance.
  if (device.state === 'pairing') return { connect: false, disconnect: false, forget: false, block: false };
  return {
    connect: isConnectable(device),
    disconnect: device.state === 'connected' || device.state === 'connecting',
    forget: device.trusted,
    block: device.trusted && device.state !== 'blocked',
  };
}
