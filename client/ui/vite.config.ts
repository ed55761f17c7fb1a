import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// The signaling address the form starts with; a build setting of the page.
const FALLBACK_SIGNALING = 'wss://signal.norbe.example/ws';

function defaultSignaling(): string {
  const value = process.env.NORBE_DEFAULT_SIGNALING || FALLBACK_SIGNALING;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`NORBE_DEFAULT_SIGNALING is not an address: ${JSON.stringify(value)}`);
  }
  if (url.protocol !== 'wss:' && url.protocol !== 'ws:') {
    throw new Error(`NORBE_DEFAULT_SIGNALING must be a ws:// or wss:// address: ${JSON.stringify(value)}`);
  }
  return value;
}

export default defineConfig({
  plugins: [svelte({ configFile: false })],
  define: {
    __NORBE_DEFAULT_SIGNALING__: JSON.stringify(defaultSignaling()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    modulePreload: false,
    // esbuild keeps each rule's declarations as written and adds no helper properties.
    cssMinify: 'esbuild',
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 20_000,
    hookTimeout: 60_000,
  },
});
