import { useEffect, useRef, useState } from 'react';
import { useTranslation } from '../i18n/provider';
import type { Action, DeviceView, Snapshot } from '../snapshot';
import { AddressForm } from './AddressForm';
import { ComputerIcon } from './ComputerIcon';
import { isConnectable, stateLabel } from './devices';

const SEARCH_LOCK_MS = 3000;

interface DevicesPanelProps {
  snapshot: Snapshot;
  native: boolean;
  runtimeReady: boolean;
  controlsDisabled: boolean;
  selected: DeviceView | null;
  onPick: (id: string) => void;
  onConnect: (device: DeviceView) => void;
  send: (action: Action) => void;
}

// This device, the devices nearby, looking again, and connecting by address.
export function DevicesPanel(props: DevicesPanelProps) {
  const { snapshot, native, runtimeReady, controlsDisabled, selected, onPick, onConnect, send } = props;
  const { t } = useTranslation();
  const [searching, setSearching] = useState(false);
  const devices = snapshot.devices;
  const localName = snapshot.revision < 0 ? t('This device') : snapshot.local_name;

  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (searchTimer.current !== null) clearTimeout(searchTimer.current);
    },
    [],
  );
  const findAgain = () => {
    if (controlsDisabled || searching) return;
    setSearching(true);
    searchTimer.current = setTimeout(() => {
      searchTimer.current = null;
      setSearching(false);
    }, SEARCH_LOCK_MS);
    send({ type: 'refresh_discovery' });
  };

  const discoveryText = runtimeReady
    ? searching
      ? t('Looking again for nearby devices…')
      : t('Looking for nearby devices')
    : native
      ? t('Waiting for Tandemquill')
      : t('Desktop app required');

  return (
    <aside className="devices-panel" aria-label={t('Devices')}>
      <div className="local-device">
        <ComputerIcon small />
        <div>
          <div className="eyebrow">{t('THIS DEVICE')}</div>
          <strong>
            <bdi>{localName}</bdi>
          </strong>
        </div>
      </div>

      <div className="list-heading">
        <h2>{t('Nearby devices')}</h2>
        <span>{devices.length}</span>
      </div>

      {devices.length > 0 ? (
        <ul className="device-list">
          {devices.map((device) => {
            const isSelected = selected?.id === device.id;
            return (
              <li className="device-entry" key={device.id}>
                <button
                  type="button"
                  className={isSelected ? 'device-item selected' : 'device-item'}
                  aria-pressed={isSelected}
                  onClick={() => onPick(device.id)}
                >
                  <span className={`status-dot ${device.state}`} />
                  <span>
                    <strong>
                      <bdi>{device.name}</bdi>
                    </strong>
                    <small>{t(stateLabel(device.state))}</small>
                  </span>
                </button>
                {isConnectable(device) && (
                  <button
                    type="button"
                    className="secondary nearby-connect"
                    aria-label={t('Connect to {name}', { name: device.name })}
                    disabled={controlsDisabled}
                    onClick={() => onConnect(device)}
                  >
                    {t('Connect')}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      ) : (
        <div className="list-empty">
          <p>
            {snapshot.phase === 'starting' && native ? t('Starting nearby discovery…') : t('No other devices yet.')}
          </p>
          <p>
            {t(
              'Open Tandemquill on your other device and connect both devices to the same Wi-Fi or Ethernet network. It will appear here when found.',
            )}
          </p>
        </div>
      )}

      <div className="discovery-note" role="status">
        <span className={`status-dot ${runtimeReady ? 'discovered' : 'offline'}`} />
        <span>{discoveryText}</span>
      </div>
      <button
        type="button"
        className="secondary find-devices"
        disabled={controlsDisabled || searching}
        onClick={findAgain}
      >
        {searching ? t('Searching…') : t('Find devices again')}
      </button>

      <details className="connection-help">
        <summary>{t('Can’t find your device?')}</summary>
        <p>
          {t(
            'Keep Tandemquill open on both devices on the same network. Choose Allow if the system asks for local-network access or incoming connections. Guest Wi-Fi and VPNs can keep devices apart.',
          )}
        </p>
        <p>
          {t(
            'Already paired? Tandemquill remembers your device and reconnects automatically when automatic reconnect is on. If you disconnected it, click Connect to resume.',
          )}
        </p>
        <details className="connection-help advanced-connection">
          <summary>{t('Advanced: connect by IP address')}</summary>
          <p>
            {t(
              'Use this only if nearby discovery is unavailable. Enter the other device’s local address; no port number is needed. You’ll still compare the code on both devices.',
            )}
          </p>
          {snapshot.local_addresses.length > 0 && (
            <p className="local-addresses">
              {t('This device: {addresses}', { addresses: snapshot.local_addresses.join(', ') })}
            </p>
          )}
          <AddressForm disabled={controlsDisabled} onConnect={(address) => send({ type: 'connect_address', address })} />
        </details>
      </details>
    </aside>
  );
}
