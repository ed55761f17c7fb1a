import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll } from 'vitest';
import { chromium, type Browser, type BrowserContext, type ConsoleMessage, type Page } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(here, '../../dist');
const FAKE_NATIVE = join(here, 'fake-native.js');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.map': 'application/json',
};

/** Serves the built page folder on 127.0.0.1 at an ephemeral port. */
export async function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error(`no built page in ${DIST}: run "npm run build" first`);
  }
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST + sep) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const addr = server.address();
  if (!addr || typeof addr === 'string') throw new Error('server has no port');
  return {
    url: `http://127.0.0.1:${addr.port}/`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export interface BrowserHandle {
  browser: Browser;
  close: () => Promise<void>;
}

export async function launch(): Promise<BrowserHandle> {
  // Playwright gives each launch a new empty profile folder of its own and removes it on close.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: 30_000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
    },
  };
}

/** For one test file: the built page served and a browser launched before its tests, both ended after them. */
export function pageAndBrowser(): { readonly browser: Browser; readonly url: string } {
  let server: Awaited<ReturnType<typeof serveDist>> | undefined;
  let handle: BrowserHandle | undefined;
  beforeAll(async () => {
    server = await serveDist();
    handle = await launch();
  });
  afterAll(async () => {
    await handle?.close();
    await server?.close();
  });
  return {
    get browser() {
      return handle!.browser;
    },
    get url() {
      return server!.url;
    },
  };
}

export interface PageHandle {
  page: Page;
  context: BrowserContext;
  console: ConsoleMessage[];
}

/** A fresh context with the fake native side, the page loaded and both events subscribed. */
export async function openPage(
  browser: Browser,
  url: string,
  opts: { clock?: boolean; viewport?: { width: number; height: number } } = {},
): Promise<PageHandle> {
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 1264, height: 900 } });
  context.setDefaultTimeout(5_000);
  await context.addInitScript({ path: FAKE_NATIVE });
  const page = await context.newPage();
  if (opts.clock) {
    // Paused: left running, the clock also ticks by itself, and a one-second tick of its own can
    // land between a test's steps.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  const messages: ConsoleMessage[] = [];
  page.on('console', (m) => messages.push(m));
  await page.goto(url);
  await page.waitForFunction(() => window.__fake.subscribed('norbe://status') && window.__fake.subscribed('norbe://log'));
  return { page, context, console: messages };
}

export function shotDir(): string | null {
  const dir = process.env.NORBE_UI_SHOTS;
  if (!dir) return null;
  return dir === '1' ? mkdtempSync(join(tmpdir(), 'norbe-ui-shots-')) : dir;
}
