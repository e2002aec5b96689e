import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';
import { build } from 'vite';

declare module 'vitest' {
  export interface ProvidedContext {
    dist: string;
  }
}

// Builds the page once for every browser test, with the same config as the real build.
export default async function setup(project: TestProject) {
  const dir = mkdtempSync(join(tmpdir(), 'kelm-page-'));
  const dist = join(dir, 'dist');
  // Vitest runs under NODE_ENV=test; the page is built as the program ships it.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({
      configFile: join(process.cwd(), 'vite.config.ts'),
      mode: 'production',
      logLevel: 'warn',
      build: { outDir: dist },
    });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
  project.provide('dist', dist);
  return () => rmSync(dir, { recursive: true, force: true });
}
