import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from '../i18n/provider';
import type { PageState } from '../pageState';
import { type Action, type DeviceView, pairingAnswer, type PairingChoice } from '../snapshot';
import { DeviceDetail, GettingStarted } from './DeviceDetail';
import { DevicesPanel } from './DevicesPanel';
import { ConfirmDialog, UninstallDialog } from './Dialogs';
import { isConnectable, selectedDevice } from './devices';
import { InfoPanel, type PanelName } from './InfoPanel';
import { useUpdateCheck } from './useUpdateCheck';

export type MainViewProps = Omit<PageState, 'languages'>;

const PANEL_EVENTS: ReadonlySet<unknown> = new Set(['settings', 'help']);

interface ConfirmRequest {
  device: DeviceView;
  type: 'forget' | 'block';
}

export function MainView(props: MainViewProps) {
  const { snapshot, native, pending, error, act, uninstall, website, feedback, checkUpdates } = props;
  const { t, message } = useTranslation();

  const [openPanel, setOpenPanel] = useState<PanelName | null>(null);
  const [pickedId, setPickedId] = useState<string | null>(null);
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

  const closePanel = useCallback(() => setOpenPanel(null), []);
  const update = useUpdateCheck(checkUpdates, closePanel);

  useEffect(() => {
    const onPanel = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (PANEL_EVENTS.has(detail)) setOpenPanel(detail as PanelName);
    };
    window.addEventListener('torvel-panel', onPanel);
    return () => window.removeEventListener('torvel-panel', onPanel);
  }, []);

  const warning = error ?? snapshot.notice;
  const sharingLine = snapshot.enabled
    ? connectedCount === 1
      ? t('Sharing with {count} connected device.', { count: connectedCount })
      : connectedCount >= 2
        ? t('Sharing with {count} connected devices.', { count: connectedCount })
        : t('Ready when a trusted device connects.')
    : t('Resume when you’re ready to copy between devices.');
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
              <button type="button" disabled={!native || update.checking} onClick={() => void update.run()}>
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
        <DevicesPanel
          snapshot={snapshot}
          native={native}
          runtimeReady={runtimeReady}
          controlsDisabled={controlsDisabled}
          selected={selected}
          onPick={setPickedId}
          onConnect={connect}
          send={send}
        />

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
          {update.notice && (
            <div className="notice" role="status">
              <span>{message(update.notice.message)}</span>
              {update.notice.available && (
                <button type="button" className="text-button" onClick={() => void website()}>
                  {t('View update')}
                </button>
              )}
              <button type="button" className="text-button" onClick={update.dismiss}>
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
          check={() => void update.run()}
          checking={update.checking}
        />
      )}
    </div>
  );
}
