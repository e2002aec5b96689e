import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

// Vitest runs from ui/; the page's environment gives no file URL of its own.
export function readUiFile(path: string): string {
  return readFileSync(resolve(process.cwd(), path), 'utf8');
}
