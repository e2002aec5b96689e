import { type FormEvent, useCallback, useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from '../i18n/provider';
import type { PageState } from '../pageState';
import { type Action, type DeviceView, pairingAnswer, type PairingChoice, type Update } from '../snapshot';
import { ComputerIcon } from './ComputerIcon';
import { ConfirmDialog, UninstallDialog } from './Dialogs';
import { detailButtons, GUIDANCE_TEXTS, guidanceFor, isConnectable, selectedDevice, stateLabel } from './devices';
import { InfoPanel, type PanelName } from './InfoPanel';

export type MainViewProps = Omit<PageState, 'languages'>;

const SEARCH_LOCK_MS = 3000;
const UPDATE_FALLBACK = "Couldn't check for updates. Try again when you're online.";
const PANEL_EVENTS: ReadonlySet<unknown> = new Set(['settings', 'help']);

interface ConfirmRequest {
  device: DeviceView;
  type: 'forget' | 'block';
}

export function MainView(props: MainViewProps) {
  const { snapshot, native, pending, error, act, uninstall, website, feedback, checkUpdates } = props;
  const { t, message } = useTranslation();

  const [openPanel, setOpenPanel] = useState<PanelName | null>(null);
  const [checking, setChecking] = useState(false);
  const [updateNotice, setUpdateNotice] = useState<Update | null>(null);
  const [pickedId, setPickedId] = useState<string | null>(null);
  const [addressText, setAddressText] = useState('');
  const [searching, setSearching] = useState(false);
  const [confirmRequest, setConfirmRequest] = useState<ConfirmRequest | null>(null);
  const [uninstallOpen, setUninstallOpen] = useState(false);

  const devices = snapshot.devices;
  const selected = selectedDevice(devices, pickedId);
  const connectedCount = devices.filter((d) => d.state === 'connected').length;
  const isMac = snapshot.platform === 'macos';
  const runtimeReady = native && snapshot.phase === 'ready';
  const controlsDisabled = !runtimeReady || pending;

  const send = (action: Action) => {
    void act(action);
  };

  const connect = (device: DeviceView) => {
    if (controlsDisabled || !isConnectable(device)) return;
    setPickedId(device.id);
    send({ type: 'connect', id: device.id });
  };

  const answerPairing = (choice: PairingChoice) => {
    if (!selected) return;
    const action = pairingAnswer(selected, choice);
    if (!action) return;
    setPickedId(selected.id);
    send(action);
  };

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

  const submitAddress = (e: FormEvent) => {
    e.preventDefault();
    if (controlsDisabled || addressText.trim() === '') return;
    send({ type: 'connect_address', address: addressText });
  };

  // One check at a time, judged by a ref so a double click in one frame counts once.
  const checkingNow = useRef(false);
  const runUpdateCheck = useCallback(async () => {
    if (checkingNow.current) return;
    checkingNow.current = true;
    setChecking(true);
    setOpenPanel(null);
    setUpdateNotice({ message: 'Checking for updates…', available: false });
    try {
      const update = await checkUpdates();
      setUpdateNotice(update);
    } catch (failure) {
      setUpdateNotice({ message: typeof failure === 'string' ? failure : UPDATE_FALLBACK, available: false });
    } finally {
      checkingNow.current = false;
      setChecking(false);
    }
  }, [checkUpdates]);

  useEffect(() => {
    const onPanel = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (PANEL_EVENTS.has(detail)) setOpenPanel(detail as PanelName);
    };
    window.addEventListener('torvel-panel', onPanel);
    return () => window.removeEventListener('torvel-panel', onPanel);
  }, []);

  const warning = error ?? snapshot.notice;
  const localName = snapshot.revision < 0 ? t('This device') : snapshot.local_name;
  const sharingLine = snapshot.enabled
    ? connectedCount === 1
      ? t('Sharing with {count} connected device.', { count: connectedCount })
      : connectedCount >= 2
        ? t('Sharing with {count} connected devices.', { count: connectedCount })
        : t('Ready when a trusted device connects.')
    : t('Resume when you’re ready to copy between devices.');
  const discoveryText = runtimeReady
    ? searching
      ? t('Looking again for nearby devices…')
      : t('Looking for nearby devices')
    : native
      ? t('Waiting for Tandemquill')
      : t('Desktop app required');

  return (
    <div className="app-shell">
      <header className="app-header">
        <div className="wordmark" dir="ltr">
          Tandemquill
        </div>
        <nav className="app-menu" aria-label={t('App menu')}>
          <button type="button" className="secondary" onClick={() => setOpenPanel('settings')}>
            {t('Settings')}
          </button>
          <details>
            <summary>{t('Help')}</summary>
            <div className="help-menu">
              <button type="button" onClick={() => setOpenPanel('whats-new')}>
                {t('What’s new')}
              </button>
              <button type="button" disabled={!native} onClick={() => void feedback()}>
                {t('Send feedback')}
              </button>
              <button type="button" disabled={!native || checking} onClick={() => void runUpdateCheck()}>
                {t('Check for updates')}
              </button>
              <button type="button" onClick={() => setOpenPanel('about')}>
                {t('About Tandemquill')}
              </button>
            </div>
          </details>
        </nav>
      </header>

      <div className="workspace">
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
                      onClick={() => setPickedId(device.id)}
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
                        onClick={() => connect(device)}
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
              <form className="address-connect" onSubmit={submitAddress}>
                <label htmlFor="peer-address">{t('Device IP address')}</label>
                <input
                  id="peer-address"
                  type="text"
                  dir="ltr"
                  placeholder="192.168.1.20"
                  required
                  autoComplete="off"
                  spellCheck={false}
                  value={addressText}
                  disabled={controlsDisabled}
                  onChange={(e) => setAddressText(e.currentTarget.value)}
                />
                <button type="submit" className="secondary" disabled={controlsDisabled || addressText.trim() === ''}>
                  {t('Connect')}
                </button>
              </form>
            </details>
          </details>
        </aside>

        <section className="main-panel" aria-label={t('Clipboard sharing')}>
          {!native && (
            <div className="notice" role="status">
              {t('This is a browser preview. Open the desktop app to find devices, pair, and share your clipboard.')}
            </div>
          )}
          {warning !== null && warning !== undefined && (
            <div className="notice warning" role="alert">
              {message(warning)}
            </div>
          )}
          {updateNotice && (
            <div className="notice" role="status">
              <span>{message(updateNotice.message)}</span>
              {updateNotice.available && (
                <button type="button" className="text-button" onClick={() => void website()}>
                  {t('View update')}
                </button>
              )}
              <button type="button" className="text-button" onClick={() => setUpdateNotice(null)}>
                {t('Dismiss')}
              </button>
            </div>
          )}

          <div className="sharing-header">
            <div className="eyebrow">{t('YOUR LOCAL CONNECTION')}</div>
            <h1>{t('Copy here. Paste there.')}</h1>
            <p>{t('Copy text, links, files, and folders on one device. Paste them on another.')}</p>
          </div>

          <div className={snapshot.enabled ? 'sync-control on' : 'sync-control'}>
            <div>
              <strong>{snapshot.enabled ? t('Sharing is on') : t('Sharing is paused')}</strong>
              <p>{sharingLine}</p>
            </div>
            <button
              type="button"
              className={snapshot.enabled ? 'secondary' : 'primary'}
              disabled={controlsDisabled}
              onClick={() => send({ type: 'sync', enabled: !snapshot.enabled })}
            >
              {pending ? t('Please wait…') : snapshot.enabled ? t('Pause') : t('Resume')}
            </button>
          </div>

          {snapshot.file_status !== null && snapshot.file_status !== undefined && (
            <p className="file-status" role="status" aria-live="polite">
              {message(snapshot.file_status)}
            </p>
          )}

          {selected ? (
            <DeviceDetail
              device={selected}
              sharing={snapshot.enabled}
              isMac={isMac}
              disabled={controlsDisabled}
              onConnect={() => connect(selected)}
              onPairing={answerPairing}
              onDisconnect={() => send({ type: 'disconnect', id: selected.id })}
              onConfirm={(type) => setConfirmRequest({ device: selected, type })}
            />
          ) : (
            <GettingStarted />
          )}

          <div className="privacy-note">
            <strong>{t('Direct. Local. Yours.')}</strong>
            <p>
              {t(
                'Copied items travel over an encrypted connection on your local network. No account or cloud storage. Received files stay in a private local cache so the system can paste them into the folder you choose.',
              )}
            </p>
            <p>
              {t(
                'Text and links up to 32 KB, plus files and folders. This is always a copy, never a move. Pause before copying anything you don’t want to share.',
              )}
            </p>
          </div>

          <footer className="session-footer">
            <span>{t('{sent} sent · {received} received this session', { sent: snapshot.sent, received: snapshot.received })}</span>
            <span>
              {snapshot.settings.keep_in_tray
                ? t(
                    'Closing this window keeps Tandemquill running in the background. Choose Exit Tandemquill from the app menu to stop it.',
                  )
                : t('Closing this window exits Tandemquill and stops sharing.')}
            </span>
          </footer>

          <div className="device-actions">
            <button type="button" className="text-button" disabled={!native} onClick={() => void website()}>
              {t('Visit Brackenmoor')}
            </button>
            {!isMac && (
              <button
                type="button"
                className="text-button uninstall-entry"
                disabled={!native || pending}
                onClick={() => setUninstallOpen(true)}
              >
                {t('Uninstall Tandemquill')}
              </button>
            )}
          </div>
        </section>
      </div>

      {uninstallOpen && (
        <UninstallDialog
          disabled={pending}
          onCancel={() => setUninstallOpen(false)}
          onConfirm={() => {
            setUninstallOpen(false);
            void uninstall();
          }}
        />
      )}
      {confirmRequest && (
        <ConfirmDialog
          device={confirmRequest.device}
          type={confirmRequest.type}
          disabled={controlsDisabled}
          onCancel={() => setConfirmRequest(null)}
          onConfirm={() => {
            const { device, type } = confirmRequest;
            setConfirmRequest(null);
            send({ type, id: device.id });
          }}
        />
      )}
      {openPanel && (
        <InfoPanel
          panel={openPanel}
          snapshot={snapshot}
          disabled={controlsDisabled}
          act={send}
          onClose={() => setOpenPanel(null)}
          onPanel={setOpenPanel}
          feedback={() => void feedback()}
          check={() => void runUpdateCheck()}
          checking={checking}
        />
      )}
    </div>
  );
}

interface DetailProps {
  device: DeviceView;
  sharing: boolean;
  isMac: boolean;
  disabled: boolean;
  onConnect: () => void;
  onPairing: (choice: PairingChoice) => void;
  onDisconnect: () => void;
  onConfirm: (type: 'forget' | 'block') => void;
}

function DeviceDetail({ device, sharing, isMac, disabled, onConnect, onPairing, onDisconnect, onConfirm }: DetailProps) {
  const { t } = useTranslation();
  const headingId = useId();
  const code = device.pairing_code;
  const pairing = device.state === 'pairing' && !!code;
  const buttons = detailButtons(device);
  const guidance = guidanceFor(device, sharing);
  const guidanceValues =
    guidance === 'connected-on'
      ? isMac
        ? { fileManager: 'Finder', shortcut: 'Command+V' }
        : { fileManager: t('File Explorer'), shortcut: 'Ctrl+V' }
      : undefined;

  return (
    <section className="device-detail" aria-labelledby={headingId}>
      <div className="detail-heading">
        <ComputerIcon small />
        <div>
          <h2 id={headingId}>
            <bdi>{device.name}</bdi>
          </h2>
          <p>{t(stateLabel(device.state))}</p>
        </div>
      </div>
      {pairing && code ? (
        <div className="pairing">
          <h3>{t('Do both devices show this code?')}</h3>
          <p>{t('Compare all six digits on the other device before allowing the connection.')}</p>
          <div
            className="pairing-code"
            dir="ltr"
            role="img"
            aria-label={t('Pairing code {code}', { code: code.split('').join(' ') })}
          >
            {code.slice(0, 3)} <span>{code.slice(3)}</span>
          </div>
          {device.approved ? (
            <p className="waiting" role="status">
              {t('Allowed on this device. Waiting for the other device…')}
            </p>
          ) : (
            <button type="button" className="primary" disabled={disabled} onClick={() => onPairing('allow')}>
              {t('Codes match — allow')}
            </button>
          )}
          <button type="button" className="text-button" disabled={disabled} onClick={() => onPairing('refuse')}>
            {t('Deny connection')}
          </button>
        </div>
      ) : (
        <div className="connection-guidance">
          <p>{t(GUIDANCE_TEXTS[guidance], guidanceValues)}</p>
          <div className="device-actions">
            {buttons.connect && (
              <button type="button" className="primary" disabled={disabled} onClick={onConnect}>
                {t('Connect')}
              </button>
            )}
            {buttons.disconnect && (
              <button type="button" className="secondary" disabled={disabled} onClick={onDisconnect}>
                {t('Disconnect')}
              </button>
            )}
            {buttons.forget && (
              <button type="button" className="text-button" disabled={disabled} onClick={() => onConfirm('forget')}>
                {t('Forget device')}
              </button>
            )}
            {buttons.block && (
              <button type="button" className="text-button" disabled={disabled} onClick={() => onConfirm('block')}>
                {t('Block device')}
              </button>
            )}
          </div>
        </div>
      )}
    </section>
  );
}

function GettingStarted() {
  const { t } = useTranslation();
  return (
    <div className="getting-started">
      <div className="connection-art" aria-hidden="true">
        <ComputerIcon />
        <span>···</span>
        <ComputerIcon />
      </div>
      <h2>{t('Connect your other device')}</h2>
      <ol className="connection-steps">
        <li>{t('Open Tandemquill on both devices on the same network.')}</li>
        <li>{t('Find your device in the list and click Connect.')}</li>
        <li>{t('Compare the six-digit code and allow the connection on both devices.')}</li>
      </ol>
      <p className="quiet">{t('Trusted devices reconnect automatically when Tandemquill is open.')}</p>
    </div>
  );
}
