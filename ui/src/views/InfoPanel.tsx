import { useEffect, useId, useRef } from 'react';
import { LANGUAGE_NAMES, type Language } from '../i18n/languages';
import { useTranslation } from '../i18n/provider';
import type { Action, Settings, Snapshot } from '../snapshot';
import { dialogHandlers, useModal } from './useModal';

export type PanelName = 'settings' | 'help' | 'whats-new' | 'about';

export const PANEL_TITLES: Record<PanelName, string> = {
  settings: 'Settings',
  help: 'Help',
  'whats-new': 'What’s new in 0.2.3',
  about: 'About Tandemquill',
};

// The product page the program opens, shown as plain text in the about panel.
export const PRODUCT_ADDRESS = `${__KELM_WEB_HOST__}/tandemquill/`;

const SETTING_ROWS: Array<{ key: keyof Settings; title: string; description: string }> = [
  { key: 'start_with_windows', title: 'Start Tandemquill with {os}', description: 'Start automatically when you sign in.' },
  {
    key: 'keep_in_tray',
    title: 'Keep running in the background',
    description: 'Closing the window keeps sharing on. Choose Exit Tandemquill from the app menu to stop it.',
  },
  {
    key: 'reconnect',
    title: 'Reconnect trusted devices automatically',
    description: 'Reconnect nearby devices you have already approved.',
  },
  {
    key: 'notifications',
    title: 'Show transfer notifications',
    description: 'Show a short file-available or error notice while this window is closed.',
  },
];

const RELEASE_NOTES = {
  macos: [
    'Automatically follow your system language in 12 languages.',
    'Sharper app and menu-bar icons on macOS.',
    'Copy and paste text, links, files, and folders between macOS and Windows.',
  ],
  other: [
    'Paste copied files in File Explorer as soon as the selection arrives.',
    'Follow progress in Windows’ own copy window.',
    'Keep copying files, nested folders, and empty folders with Ctrl+C and Ctrl+V.',
  ],
};

export interface InfoPanelProps {
  panel: PanelName;
  snapshot: Snapshot;
  disabled: boolean;
  act: (action: Action) => void;
  onClose: () => void;
  onPanel: (panel: PanelName) => void;
  feedback: () => void;
  check: () => void;
  checking: boolean;
}

export function settingsAction(
  settings: Settings,
  key: keyof Settings,
  value: boolean,
): Extract<Action, { type: 'settings' }> {
  return {
    type: 'settings',
    settings: {
      start_with_windows: settings.start_with_windows,
      keep_in_tray: settings.keep_in_tray,
      reconnect: settings.reconnect,
      notifications: settings.notifications,
      [key]: value,
    },
  };
}

export function InfoPanel(props: InfoPanelProps) {
  const { panel, snapshot, disabled, act, onClose, onPanel, feedback, check, checking } = props;
  const { t, language } = useTranslation();
  const dialog = useRef<HTMLDialogElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  const mounted = useModal(dialog, close);
  const titleId = useId();
  const isMac = snapshot.platform === 'macos';

  // A switch replaces the content under the focused button: keep the focus in the dialog.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    close.current?.focus();
  }, [panel]);

  let content;
  switch (panel) {
    case 'settings':
      content = (
        <>
          <p>{t('These settings are saved on this device.')}</p>
          <p>
            {t('Interface language: {language} · follows your system', {
              language: LANGUAGE_NAMES[language as Language] ?? LANGUAGE_NAMES.en,
            })}
          </p>
          {SETTING_ROWS.map((row) => (
            <label className="setting-row" key={row.key}>
              <input
                type="checkbox"
                checked={snapshot.settings[row.key]}
                disabled={disabled}
                onChange={(e) => act(settingsAction(snapshot.settings, row.key, e.currentTarget.checked))}
              />
              <span>
                <strong>{t(row.title, row.key === 'start_with_windows' ? { os: isMac ? 'macOS' : 'Windows' } : undefined)}</strong>
                <small>{t(row.description)}</small>
              </span>
            </label>
          ))}
        </>
      );
      break;
    case 'help':
      content = (
        <>
          <p>
            {t(
              'Copy on one device. When the item reaches the other device, press {shortcut}. Keep Tandemquill running and sharing on for both devices until copying finishes.',
              { shortcut: t(isMac ? 'Command+V in Finder' : 'Ctrl+V in File Explorer') },
            )}
          </p>
          <p>{t('If copying is canceled or interrupted, copy the selection again to retry.')}</p>
          <div className="device-actions">
            <button type="button" className="secondary" onClick={() => onPanel('whats-new')}>
              {t('What’s new')}
            </button>
            <button type="button" className="secondary" disabled={disabled} onClick={feedback}>
              {t('Send feedback')}
            </button>
            <button type="button" className="secondary" disabled={disabled || checking} onClick={check}>
              {checking ? t('Checking…') : t('Check for updates')}
            </button>
            <button type="button" className="secondary" onClick={() => onPanel('about')}>
              {t('About Tandemquill')}
            </button>
          </div>
        </>
      );
      break;
    case 'whats-new':
      content = (
        <>
          <p>Tandemquill 0.2.3</p>
          <ul className="release-notes">
            {(isMac ? RELEASE_NOTES.macos : RELEASE_NOTES.other).map((note) => (
              <li key={note}>{t(note)}</li>
            ))}
          </ul>
        </>
      );
      break;
    case 'about':
      content = (
        <>
          <h3 dir="ltr">Tandemquill</h3>
          <p>{t('Version 0.2.3')}</p>
          <p>{t('Copy here. Paste there.')}</p>
          <p>{t('Private local copy and paste between your devices.')}</p>
          <p dir="ltr">{PRODUCT_ADDRESS}</p>
        </>
      );
      break;
  }

  return (
    <dialog ref={dialog} className="confirmation info-panel" aria-labelledby={titleId} {...dialogHandlers(mounted, onClose)}>
      <div className="panel-title">
        <h2 id={titleId}>{t(PANEL_TITLES[panel])}</h2>
        <button ref={close} type="button" className="secondary" onClick={onClose}>
          {t('Close')}
        </button>
      </div>
      {content}
    </dialog>
  );
}
