import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { catalogPlugin } from './catalog-plugin.ts';
import { readWebHost } from './web-host.ts';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));
const realCatalog = here('../i18n/catalog.json');
const webHostFile = here('../src/website/host.txt');

export default defineConfig(() => ({
  plugins: [
    react(),
    catalogPlugin(() => realCatalog),
  ],
  define: {
    __KELM_WEB_HOST__: JSON.stringify(readWebHost(webHostFile)),
  },
  build: {
    // The shell embeds this folder; CMake points it into its build tree.
    outDir: here('../dist'),
    emptyOutDir: true,
    // Everything in one script module and one stylesheet: the asset table
    // holds exactly the document, the script and the stylesheet.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: {
      output: { codeSplitting: false, assetFileNames: 'assets/index-[hash][extname]' },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
  },
}));
