// Translation of the page's own texts by English key, and of the English
// texts the backend sends: exact key, else one of four templates, else as sent.
import entries from 'virtual:kelm-catalog';
import { LANGUAGES } from './languages';

export const CATALOG: ReadonlyMap<string, readonly string[]> = new Map(entries);

export const MESSAGE_TEMPLATES = [
  'Receiving from {name}…',
  'Receiving {count} file · {percentage}%',
  'Receiving {count} files · {percentage}%',
  'Tandemquill {version} is available.',
] as const;

export type Values = Record<string, string | number>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const FSI = '\u2068';
const PDI = '\u2069';

export function translate(language: string, key: string, values?: Values): string {
  const index = (LANGUAGES as readonly string[]).indexOf(language) - 1;
  const translated = index >= 0 ? CATALOG.get(key)?.[index] : undefined;
  const text = translated ? translated : key;
  if (!values) return text;
  // A function replacer, so a "$" in a value is inserted as it is.
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.hasOwn(values, name)) return whole;
    const value = String(values[name]);
    return language === 'ar' ? FSI + value + PDI : value;
  });
}

const SPECIAL = /[.*+?^${}()|[\]\\]/g;

function templatePattern(template: string): { pattern: RegExp; names: string[] } {
  const names: string[] = [];
  let source = '';
  let last = 0;
  for (const m of template.matchAll(PLACEHOLDER)) {
    source += template.slice(last, m.index).replace(SPECIAL, '\\$&') + '([\\s\\S]*?)';
    names.push(m[1]);
    last = m.index + m[0].length;
  }
  source += template.slice(last).replace(SPECIAL, '\\$&');
  return { pattern: new RegExp(`^${source}$`, 'u'), names };
}

const PATTERNS = MESSAGE_TEMPLATES.map((template) => ({ template, ...templatePattern(template) }));

export function translateMessage(language: string, text: string): string {
  if (CATALOG.has(text)) return translate(language, text);
  for (const { template, pattern, names } of PATTERNS) {
    const m = pattern.exec(text);
    if (!m) continue;
    const values: Values = {};
    names.forEach((name, i) => {
      values[name] = m[i + 1];
    });
    return translate(language, template, values);
  }
  return text;
}
