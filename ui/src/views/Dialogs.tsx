import { useId, useRef } from 'react';
import { useTranslation } from '../i18n/provider';
import type { DeviceView } from '../snapshot';
import { dialogHandlers, useModal } from './useModal';

export interface ConfirmProps {
  device: DeviceView;
  type: 'forget' | 'block';
  disabled: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

const CONFIRM_TEXTS = {
  forget: {
    title: 'Forget {name}?',
    body: 'This closes its connection and removes its saved trust. You’ll need to compare a new code on both devices to pair again.',
    confirm: 'Forget device',
  },
  block: {
    title: 'Block {name}?',
    body: 'This closes its connection and prevents it from reconnecting, even after restarting Tandemquill. You can forget it later to pair again.',
    confirm: 'Block device',
  },
} as const;

export function ConfirmDialog({ device, type, disabled, onCancel, onConfirm }: ConfirmProps) {
  const { t } = useTranslation();
  const dialog = useRef<HTMLDialogElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const mounted = useModal(dialog, cancel);
  const titleId = useId();
  const texts = CONFIRM_TEXTS[type];
  return (
    <dialog ref={dialog} className="confirmation" aria-labelledby={titleId} {...dialogHandlers(mounted, onCancel)}>
      <h2 id={titleId}>{t(texts.title, { name: device.name })}</h2>
      <p>{t(texts.body)}</p>
      <div className="device-actions">
        <button ref={cancel} type="button" className="secondary" onClick={onCancel}>
          {t('Cancel')}
        </button>
        <button type="button" className="primary" disabled={disabled} onClick={onConfirm}>
          {t(texts.confirm)}
        </button>
      </div>
    </dialog>
  );
}

export interface UninstallProps {
  disabled: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function UninstallDialog({ disabled, onCancel, onConfirm }: UninstallProps) {
  const { t } = useTranslation();
  const dialog = useRef<HTMLDialogElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const mounted = useModal(dialog, cancel);
  const titleId = useId();
  return (
    <dialog ref={dialog} className="confirmation" aria-labelledby={titleId} {...dialogHandlers(mounted, onCancel)}>
      <h2 id={titleId}>{t('Open the uninstall wizard?')}</h2>
      <p>
        {t(
          'Tandemquill will close and Windows will open its uninstall wizard. Nothing is removed until you continue in that wizard.',
        )}
      </p>
      <p>
        {t(
          'Your paired PCs and settings are kept by default. Only choose the wizard’s app-data removal option if you want to delete them.',
        )}
      </p>
      <div className="device-actions">
        <button ref={cancel} type="button" className="secondary" onClick={onCancel}>
          {t('Cancel')}
        </button>
        <button type="button" className="primary" disabled={disabled} onClick={onConfirm}>
          {t('Open uninstall wizard')}
        </button>
      </div>
    </dialog>
  );
}
