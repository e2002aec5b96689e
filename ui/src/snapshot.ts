// The records that cross between the page and the backend, and the two rules
// the page applies to them by itself: which snapshot it keeps, and which
// pairing answer a device allows.

export type DeviceState =
  | 'discovered'
  | 'pairing'
  | 'trusted'
  | 'connecting'
  | 'connected'
  | 'offline'
  | 'blocked';

export interface DeviceView {
  id: string;
  name: string;
  state: DeviceState;
  trusted: boolean;
  pairing_code: string | null;
  approved: boolean;
  generation: string | null;
}

export interface Settings {
  start_with_windows: boolean;
  keep_in_tray: boolean;
  reconnect: boolean;
  notifications: boolean;
}

export interface Snapshot {
  revision: number;
  phase: 'starting' | 'ready' | 'error';
  platform: string;
  local_name: string;
  local_addresses: string[];
  enabled: boolean;
  devices: DeviceView[];
  notice: string | null;
  sent: number;
  received: number;
  file_status: string | null;
  settings: Settings;
}

export type Action =
  | { type: 'refresh_discovery' }
  | { type: 'connect_address'; address: string }
  | { type: 'connect'; id: string }
  | { type: 'approve'; id: string; generation: string; code: string }
  | { type: 'deny'; id: string; generation: string }
  | { type: 'disconnect'; id: string }
  | { type: 'forget'; id: string }
  | { type: 'block'; id: string }
  | { type: 'sync'; enabled: boolean }
  | { type: 'settings'; settings: Settings };

export interface Update {
  message: string;
  available: boolean;
}

// Below every revision the runtime publishes, so the first snapshot to arrive
// is always kept, by event or by reply.
export const DEFAULT_SNAPSHOT: Snapshot = Object.freeze({
  revision: -1,
  phase: 'starting',
  platform: 'unknown',
  local_name: 'This device',
  local_addresses: [],
  enabled: false,
  devices: [],
  notice: null,
  sent: 0,
  received: 0,
  file_status: null,
  settings: {
    start_with_windows: false,
    keep_in_tray: true,
    reconnect: true,
    notifications: true,
  },
}) as Snapshot;

// A payload the page cannot render is treated like one it has already seen.
function looksLikeSnapshot(value: unknown): value is Snapshot {
  if (typeof value !== 'object' || value === null) return false;
  const s = value as Partial<Snapshot>;
  return (
    typeof s.revision === 'number' &&
    Number.isFinite(s.revision) &&
    Array.isArray(s.devices) &&
    Array.isArray(s.local_addresses) &&
    typeof s.settings === 'object' &&
    s.settings !== null
  );
}

// Revision rule: only a strictly newer snapshot replaces the one shown.
export function newerSnapshot(current: Snapshot, incoming: unknown): Snapshot | null {
  if (!looksLikeSnapshot(incoming)) return null;
  return incoming.revision > current.revision ? incoming : null;
}

export type PairingChoice = 'allow' | 'refuse';

export function pairingAnswer(device: DeviceView, choice: PairingChoice): Action | null {
  if (device.state !== 'pairing' || !device.generation || !device.pairing_code) return null;
  if (choice === 'allow') {
    return { type: 'approve', id: device.id, generation: device.generation, code: device.pairing_code };
  }
  return { type: 'deny', id: device.id, generation: device.generation };
}
