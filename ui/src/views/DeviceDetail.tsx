import { useId, useLayoutEffect, useRef } from 'react';
import { useTranslation } from '../i18n/provider';
import type { DeviceView, PairingChoice } from '../snapshot';
import { ComputerIcon } from './ComputerIcon';
import { detailButtons, GUIDANCE_TEXTS, guidanceFor, stateLabel } from './devices';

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

export function DeviceDetail({ device, sharing, isMac, disabled, onConnect, onPairing, onDisconnect, onConfirm }: DetailProps) {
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
        <PairingBlock device={device} code={code} disabled={disabled} onPairing={onPairing} />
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

interface PairingProps {
  device: DeviceView;
  code: string;
  disabled: boolean;
  onPairing: (choice: PairingChoice) => void;
}

function PairingBlock({ device, code, disabled, onPairing }: PairingProps) {
  const { t, language } = useTranslation();
  const block = useRef<HTMLDivElement>(null);

  // A new code waits for an answer: notices, a long device list or a longer
  // translation above may push it below the window's edge, so bring the whole
  // choice into view (and again when the language reflows it). Scrolling
  // moves no focus, so typing elsewhere is not interrupted.
  useLayoutEffect(() => {
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    block.current?.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: still ? 'instant' : 'smooth' });
  }, [device.id, device.generation, code, language]);

  return (
    <div className="pairing" ref={block}>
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
  );
}

export function GettingStarted() {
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
