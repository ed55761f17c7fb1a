import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageAndBrowser } from './harness';

// The script the shell injects at document start, as it is embedded.
const RUNTIME = fileURLToPath(new URL('../../../shell/bridge/runtime.js', import.meta.url));
const STAND_IN = fileURLToPath(new URL('./native-handler.js', import.meta.url));

const served = pageAndBrowser();

async function withPage(run: (page: Page) => Promise<void>) {
  const context = await served.browser.newContext({ viewport: { width: 1328, height: 900 } });
  context.setDefaultTimeout(5_000);
  try {
    await context.addInitScript({ path: STAND_IN });
    await context.addInitScript({ path: RUNTIME });
    const page = await context.newPage();
    await page.goto(served.url);
    await page.waitForFunction(() => window.__native.subscribed('norbe://status') && window.__native.subscribed('norbe://log'));
    await run(page);
  } finally {
    await context.close();
  }
}

const sent = (page: Page) =>
  page.evaluate(() => window.__native.messages.map((m) => ({ type: m.type, ...JSON.parse(m.text as string) })));

describe('the page on the shell runtime script', () => {
  it('subscribes, gets events and frames, and sends commands as the shell reads them', async () => {
    await withPage(async (page) => {
      const subscriptions = (await sent(page)).filter((m) => m.cmd === 'plugin:event|listen');
      const handlers = await page.evaluate(() => window.__native.listeners.map((l) => l.handler));
      expect(subscriptions).toEqual([
        { type: 'string', cmd: 'plugin:event|listen', args: { event: 'norbe://status', handler: handlers[0] } },
        { type: 'string', cmd: 'plugin:event|listen', args: { event: 'norbe://log', handler: handlers[1] } },
      ]);

      await page.evaluate(() => window.__native.emit('norbe://log', 'auth accepted'));
      await expect.poll(() => page.locator('.log li').allTextContents()).toEqual([expect.stringMatching(/ auth accepted$/)]);

      await page.getByLabel('Host ID').fill('123456789');
      await page.getByRole('button', { name: 'Connect' }).click();
      await expect.poll(async () => (await sent(page)).map((m) => m.cmd).slice(2)).toEqual([
        'register_video_channel',
        'connect_to_host',
      ]);
      const [register, connect] = (await sent(page)).slice(2);
      const channel = await page.evaluate(() => window.__native.channel);
      expect(channel).toEqual(expect.any(Number));
      expect(register.args).toEqual({ channel: { __channel: channel } });
      expect(connect.args).toMatchObject({ hostId: '123456789', password: null });

      await page.evaluate(() =>
        window.__native.emit('norbe://status', { kind: 'connected', permissions: { view: true }, unattended: false }),
      );
      await page.locator('#remote-canvas').waitFor();
      await page.evaluate(() => window.__native.sendFrame(4, 2, [10, 20, 30]));
      await expect.poll(() => page.locator('.stats').textContent()).toBe('4×2 · 0 fps');
      const px = await page
        .locator('#remote-canvas')
        .evaluate((c: HTMLCanvasElement) => [...c.getContext('2d')!.getImageData(3, 1, 1, 1).data]);
      expect(px).toEqual([10, 20, 30, 255]);

      await page.keyboard.press('KeyA');
      await expect
        .poll(async () => (await sent(page)).filter((m) => m.cmd === 'send_ctrl').map((m) => m.args))
        .toEqual([{ json: '{"type":"key","usage":4,"down":true}' }, { json: '{"type":"key","usage":4,"down":false}' }]);
    });
  });

  it.each([
    ['an error reply', { err: 'invalid host id: host ID must be exactly 9 digits' }, 'invalid host id: host ID must be exactly 9 digits'],
    ['a reply that is neither ok nor err', {}, 'malformed reply from the shell'],
    ['a message the web view refuses', 'reject', 'the web view refused the message'],
  ] as const)('shows %s to connect_to_host as the error text', async (_, reply, text) => {
    await withPage(async (page) => {
      await page.evaluate((r) => (window.__native.replies.connect_to_host = r), reply);
      await page.getByLabel('Host ID').fill('123456789');
      await page.getByRole('button', { name: 'Connect' }).click();
      await expect.poll(() => page.locator('p.error').textContent()).toBe(text);
      expect(await page.locator('header .status').textContent()).toBe('error');
    });
  });
});
