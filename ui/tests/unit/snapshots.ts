import { DEFAULT_SNAPSHOT, type DeviceView, type Snapshot } from '../../src/snapshot';

export function snapshot(change: Partial<Snapshot> = {}): Snapshot {
  return { ...DEFAULT_SNAPSHOT, revision: 1, phase: 'ready', platform: 'macos', local_name: 'Studio', ...change };
}

let next = 0;
export function device(change: Partial<DeviceView> = {}): DeviceView {
  next += 1;
  return {
    id: `bm_${String(next).padStart(64, '0')}`,
    name: `Device ${next}`,
    state: 'discovered',
    trusted: false,
    pairing_code: null,
    approved: false,
    generation: null,
    ...change,
  };
}
