import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { browserLanguages, chooseLanguage, LANGUAGE_NAMES, LANGUAGES } from '../../src/i18n/languages';
import { LanguageProvider, useTranslation } from '../../src/i18n/provider';
import { CATALOG, MESSAGE_TEMPLATES, translate, translateMessage } from '../../src/i18n/translate';
import { readUiFile } from './files';

// The cases the backend's tests run too, so both sides choose and look up alike.
const shared = JSON.parse(readUiFile('../i18n/language-cases.json')) as {
  resolve: Array<{ tags: string[]; language: string }>;
  text: Array<{ language: string; key: string; text: string }>;
};

const FSI = '\u2068';
const PDI = '\u2069';

describe('shared language cases', () => {
  it.each(shared.resolve)('$tags chooses $language', ({ tags, language }) => {
    expect(chooseLanguage(tags)).toBe(language);
  });
  it.each(shared.text)('$language "$key"', ({ language, key, text }) => {
    expect(translate(language, key)).toBe(text);
  });
});

describe('catalog', () => {
  it('is the whole catalog file, in its order', () => {
    const file = JSON.parse(readUiFile('../i18n/catalog.json'));
    expect([...CATALOG.keys()]).toEqual(Object.keys(file));
    expect(CATALOG.size).toBe(172);
  });

  it('every language of the list takes its own column; English takes the key', () => {
    for (const [index, language] of LANGUAGES.entries()) {
      for (const [key, translations] of CATALOG) {
        expect(translate(language, key)).toBe(index === 0 ? key : translations[index - 1]);
      }
    }
  });

  it('every text the page shows is a key of the catalog', () => {
    const sources = ['MainView.tsx', 'InfoPanel.tsx', 'Dialogs.tsx', 'devices.ts'].map((f) =>
      readUiFile(`src/views/${f}`),
    );
    const used = new Set<string>();
    for (const source of sources) {
      for (const m of source.matchAll(/\bt\(\s*'((?:[^'\\]|\\.)*)'/g)) used.add(m[1]);
    }
    // Texts kept in tables: state labels, guidance, confirmations, settings rows, release notes.
    for (const source of sources) {
      for (const m of source.matchAll(/^\s+(?:(?:title|description|body|confirm|[a-z]+|'[a-z-]+'): )?'((?:[^'\\]|\\.)*)',?$/gm)) {
        used.add(m[1]);
      }
    }
    const notKeys = new Set(['start_with_windows', 'keep_in_tray', 'reconnect', 'notifications', 'settings']);
    expect(used.size).toBeGreaterThan(50);
    const missing = [...used].filter((k) => !CATALOG.has(k) && !notKeys.has(k));
    expect(missing).toEqual([]);
  });
});

describe('translate', () => {
  it('fills named values; a value holding "$" patterns is inserted as it is', () => {
    expect(translate('en', 'Connect to {name}', { name: "Ann's $& $1 $$ Mac" })).toBe("Connect to Ann's $& $1 $$ Mac");
    expect(translate('de', 'Connect to {name}', { name: '$`x' })).toBe('Mit $`x verbinden');
  });

  it('leaves a placeholder without a value as it is', () => {
    expect(translate('de', 'Connect to {name}')).toBe('Mit {name} verbinden');
    expect(translate('en', '{sent} sent · {received} received this session', { sent: 3 })).toBe(
      '3 sent · {received} received this session',
    );
  });

  it('a key outside the catalog shows the key with its values, in any language', () => {
    expect(translate('de', 'Hello {who}', { who: 'you' })).toBe('Hello you');
  });

  it('isolates inserted values in Arabic only', () => {
    const ar = CATALOG.get('Connect to {name}')![10];
    expect(translate('ar', 'Connect to {name}', { name: 'MacBook' })).toBe(ar.replace('{name}', FSI + 'MacBook' + PDI));
    for (const language of LANGUAGES.filter((l) => l !== 'ar')) {
      expect(translate(language, 'Connect to {name}', { name: 'MacBook' })).not.toContain(FSI);
    }
    expect(translate('ar', '{sent} sent · {received} received this session', { sent: 2, received: 10 })).toContain(
      `${FSI}10${PDI}`,
    );
  });
});

describe('message', () => {
  const column = (language: string, key: string) => CATALOG.get(key)![LANGUAGES.indexOf(language as never) - 1];

  it.each([
    { text: 'Receiving 1 file · 40%', template: MESSAGE_TEMPLATES[1], values: { count: '1', percentage: '40' } },
    { text: 'Receiving 3 files · 100%', template: MESSAGE_TEMPLATES[2], values: { count: '3', percentage: '100' } },
    { text: "Receiving from Ann's $1 Mac…", template: MESSAGE_TEMPLATES[0], values: { name: "Ann's $1 Mac" } },
    { text: 'Receiving from two\nlines…', template: MESSAGE_TEMPLATES[0], values: { name: 'two\nlines' } },
    { text: 'Tandemquill 0.3.0 is available.', template: MESSAGE_TEMPLATES[3], values: { version: '0.3.0' } },
  ])('$text fills its template', ({ text, template, values }) => {
    for (const language of ['de', 'ja', 'ar']) {
      const expected = Object.entries(values).reduce(
        (s, [k, v]) => s.replace(`{${k}}`, language === 'ar' ? FSI + v + PDI : v),
        column(language, template),
      );
      expect(translateMessage(language, text)).toBe(expected);
    }
    expect(translateMessage('en', text)).toBe(text);
  });

  it('a catalog key is translated as a key, even a template key with its braces', () => {
    expect(translateMessage('fr', 'Ready to paste')).toBe(column('fr', 'Ready to paste'));
    expect(translateMessage('de', 'Receiving from {name}…')).toBe(column('de', 'Receiving from {name}…'));
    expect(translateMessage('de', 'Receiving from {name}…')).toContain('{name}');
  });

  it('anything else is shown as sent', () => {
    for (const text of ['Couldn’t check for updates.', 'Receiving from x...', 'Receiving 2 files · 5', '', 'Ready to paste.']) {
      expect(translateMessage('de', text)).toBe(text);
    }
  });

  it('literal pattern characters in templates are matched literally', () => {
    expect(translateMessage('de', 'Tandemquill 1.0.0 is availableX')).toBe('Tandemquill 1.0.0 is availableX');
    expect(translateMessage('de', 'Receiving 2 files x 5%')).toBe('Receiving 2 files x 5%');
  });
});

describe('browser languages', () => {
  afterEach(() => vi.unstubAllGlobals());
  it('prefers the list, then the single language, then English', () => {
    vi.stubGlobal('navigator', { languages: ['de-DE', 'en'], language: 'fr' });
    expect(browserLanguages()).toEqual(['de-DE', 'en']);
    vi.stubGlobal('navigator', { languages: [], language: 'fr' });
    expect(browserLanguages()).toEqual(['fr']);
    vi.stubGlobal('navigator', undefined);
    expect(browserLanguages()).toEqual(['en']);
  });
});

describe('language provider', () => {
  function Probe() {
    const { language, t } = useTranslation();
    return (
      <span>
        {language}|{t('Interface language: {language} · follows your system', { language: LANGUAGE_NAMES.de })}
      </span>
    );
  }

  it('sets the document language and direction, and the wrapper carries them too', () => {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    act(() => root.render(<LanguageProvider language="ar"><Probe /></LanguageProvider>));
    expect(document.documentElement.lang).toBe('ar');
    expect(document.documentElement.dir).toBe('rtl');
    const wrapper = host.firstElementChild as HTMLElement;
    expect([wrapper.lang, wrapper.dir]).toEqual(['ar', 'rtl']);
    expect(wrapper.textContent).toContain(`${FSI}Deutsch${PDI}`);
    act(() => root.render(<LanguageProvider language="en"><Probe /></LanguageProvider>));
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(['en', 'ltr']);
    expect(wrapper.textContent).toBe('en|Interface language: Deutsch · follows your system');
    act(() => root.unmount());
    host.remove();
  });

  it('without a provider the access is English', () => {
    const host = document.createElement('div');
    const root = createRoot(host);
    act(() => root.render(<Probe />));
    expect(host.textContent?.startsWith('en|')).toBe(true);
    act(() => root.unmount());
  });
});
