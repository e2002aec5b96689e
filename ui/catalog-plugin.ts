// Brings the one localisation catalog file into the page's script at build
// time, refusing a file the backend's build would refuse too, so the page's
// table is always the backend's table.
import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';

const VIRTUAL_ID = 'virtual:kelm-catalog';
const RESOLVED_ID = '\0' + VIRTUAL_ID;
const TRANSLATIONS = 11;
const PLACEHOLDER = /\{[A-Za-z0-9_]+\}/g;

function placeholders(text: string): string {
  return (text.match(PLACEHOLDER) ?? []).sort().join(',');
}

export function readCatalog(path: string): Array<[string, string[]]> {
  const text = readFileSync(path, 'utf8');
  const fail = (why: string): never => {
    throw new Error(`localisation catalog ${path}: ${why}`);
  };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    return fail(`not JSON: ${(e as Error).message}`);
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    return fail('not one JSON object');
  }
  const entries = Object.entries(parsed as Record<string, unknown>);
  // JSON.parse keeps the last of repeated keys; count the entry lines instead.
  const entryLines = text.split('\n').filter((line) => line.startsWith('  "')).length;
  if (entryLines !== entries.length) fail('a key is repeated');
  for (const [key, value] of entries) {
    if (!Array.isArray(value) || value.length !== TRANSLATIONS) {
      fail(`"${key}" does not hold exactly ${TRANSLATIONS} translations`);
    }
    const wanted = placeholders(key);
    for (const item of value as unknown[]) {
      if (typeof item !== 'string' || item.trim() === '' || item.trim() !== item) {
        fail(`"${key}" has an empty or padded translation`);
      }
      if (placeholders(item as string) !== wanted) {
        fail(`"${key}" has a translation with other placeholders: ${item}`);
      }
    }
  }
  return entries as Array<[string, string[]]>;
}

export function catalogPlugin(path: () => string): Plugin {
  return {
    name: 'kelm-catalog',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null;
    },
    load(id) {
      if (id !== RESOLVED_ID) return null;
      const file = path();
      this.addWatchFile(file);
      return `export default ${JSON.stringify(readCatalog(file))};`;
    },
  };
}
