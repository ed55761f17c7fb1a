import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, pageAndBrowser, shotDir, type PageHandle } from './harness';

// The page under a 1328 px wide viewport puts the video frame at 1024 x 576 CSS pixels.
const VIEWPORT = { width: 1328, height: 900 };
// The build's default address, as the build was given it.
const DEFAULT_SIGNALING = process.env.NORBE_DEFAULT_SIGNALING || 'wss://signal.norbe.example/ws';
const ALL_FALSE = { audio: false, clipboard: false, control: false, files: false, unattended: false, view: false };

const served = pageAndBrowser();
let current: PageHandle | null = null;
const shots = shotDir();

afterEach(async () => {
  await current?.context.close();
  current = null;
});

async function open(opts: { clock?: boolean } = {}): Promise<PageHandle> {
  current = await openPage(served.browser, served.url, { viewport: VIEWPORT, ...opts });
  return current;
}

function emit(page: Page, event: string, payload: unknown) {
  return page.evaluate(([e, p]) => window.__fake.emit(e as string, p), [event, payload] as const);
}

function status(page: Page, payload: unknown) {
  return emit(page, 'norbe://status', payload);
}

async function connected(page: Page, permissions: Record<string, boolean> = { ...ALL_FALSE, view: true, control: true }, unattended = false) {
  await status(page, { kind: 'connected', permissions, unattended });
  await page.locator('#remote-canvas').waitFor();
}

const commands = (page: Page) => page.evaluate(() => window.__fake.commands());
const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c), cmd);
const ctrl = (page: Page) => page.evaluate(() => window.__fake.ctrl());
const hostField = (page: Page) => page.getByLabel('Host ID');

async function shoot(page: Page, name: string) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

describe('connect form', () => {
  it('keeps only digits, groups them, drops a tenth and enables Connect at exactly nine', async () => {
    const { page } = await open();
    const field = hostField(page);
    const button = page.getByRole('button', { name: 'Connect' });
    await field.pressSequentially('12a-3 45');
    expect(await field.inputValue()).toBe('123 45');
    await expect.poll(() => button.isDisabled()).toBe(true);
    await field.pressSequentially('678');
    expect(await field.inputValue()).toBe('123 456 78');
    expect(await button.isDisabled()).toBe(true);
    await field.pressSequentially('90');
    expect(await field.inputValue()).toBe('123 456 789');
    expect(await button.isEnabled()).toBe(true);
    await field.press('Backspace');
    expect(await field.inputValue()).toBe('123 456 78');
    expect(await button.isDisabled()).toBe(true);
    await field.fill('ID: 987-654-321 / 555');
    expect(await field.inputValue()).toBe('987 654 321');
    expect(await button.isEnabled()).toBe(true);
    // Typing into the form while not connected sends nothing and prevents no default.
    expect(await ctrl(page)).toEqual([]);
    expect((await page.evaluate(() => window.__fake.prevented('keydown'))).some((k) => k.prevented)).toBe(false);
  });

  it('does not connect on Enter in any field', async () => {
    const { page } = await open();
    await hostField(page).fill('123456789');
    for (const label of ['Host ID', 'Password', 'Signaling']) await page.getByLabel(label).press('Enter');
    expect(await commands(page)).toEqual([]);
    expect(await page.locator('.connect').count()).toBe(1);
  });

  it('shows the connecting view at once, registers the channel first and sends the form as held', async () => {
    const { page } = await open();
    await page.evaluate(() => (window.__fake.responses.register_video_channel = { hold: true }));
    expect(await page.getByLabel('Signaling').inputValue()).toBe(DEFAULT_SIGNALING);
    await hostField(page).fill('123 456 789');
    await page.getByRole('button', { name: 'Connect' }).click();
    // Still waiting for the native side's answer to the registration.
    await page.getByText('Establishing session…').waitFor();
    expect(await page.locator('.status').getAttribute('class')).toContain('status-connecting');
    expect(await commands(page)).toEqual(['register_video_channel']);
    await page.evaluate(() => window.__fake.release('register_video_channel'));
    await expect.poll(() => commands(page)).toEqual(['register_video_channel', 'connect_to_host']);
    const [reg] = await callsOf(page, 'register_video_channel');
    const channelIds = await page.evaluate(() => [...window.__fake.channels.keys()]);
    expect(channelIds).toHaveLength(1);
    expect(reg.args).toEqual({ channel: { __channel: channelIds[0] } });
    const [conn] = await callsOf(page, 'connect_to_host');
    expect(conn.args).toEqual({ signaling: DEFAULT_SIGNALING, hostId: '123456789', password: null });

    // A failed session brings the form back with the held values; the second connect sends them
    // unchanged and does not register again.
    await status(page, { kind: 'error', message: 'lookup host: host 123456789 not online' });
    expect(await hostField(page).inputValue()).toBe('123 456 789');
    await page.getByLabel('Password').fill('   ');
    await page.getByLabel('Signaling').fill(' ws://127.0.0.1:9/x y ');
    await page.getByRole('button', { name: 'Connect' }).click();
    await expect.poll(async () => (await callsOf(page, 'connect_to_host')).length).toBe(2);
    const second = (await callsOf(page, 'connect_to_host'))[1];
    expect(second.args).toEqual({ signaling: ' ws://127.0.0.1:9/x y ', hostId: '123456789', password: '   ' });
    expect((await callsOf(page, 'register_video_channel')).length).toBe(1);
  });

  it('shows a rejected connect as the error view, its text as text', async () => {
    const { page } = await open();
    const text = 'invalid host id: <b>host</b> ID must be exactly 9 digits & <img src=x onerror="window.__hit=1">';
    await page.evaluate((t) => (window.__fake.responses.connect_to_host = { err: t }), text);
    await hostField(page).fill('123456789');
    await page.getByRole('button', { name: 'Connect' }).click();
    const error = page.locator('p.error');
    await error.waitFor();
    expect(await error.textContent()).toBe(text);
    expect(await error.locator('*').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
    expect(await page.locator('.status').textContent()).toBe('error');
    expect(await page.locator('.status').evaluate((e) => [...e.classList].slice(0, 2))).toEqual(['status', 'status-error']);
  });

  it('goes on to connect after a refused registration and never offers the channel again', async () => {
    const handle = await open();
    const { page } = handle;
    await page.evaluate(() => (window.__fake.responses.register_video_channel = { err: 'bad channel' }));
    await hostField(page).fill('123456789');
    await page.getByRole('button', { name: 'Connect' }).click();
    await expect.poll(() => commands(page)).toEqual(['register_video_channel', 'connect_to_host']);
    await expect
      .poll(() => handle.console.filter((m) => m.type() === 'error').map((m) => m.text()))
      .toEqual(['register_video_channel failed bad channel']);
    await status(page, { kind: 'closed' });
    await page.getByRole('button', { name: 'Connect' }).click();
    await connected(page);
    await expect.poll(() => commands(page)).toEqual(['register_video_channel', 'connect_to_host', 'connect_to_host']);
  });

  it('registers the channel once the session view exists when connected arrives without a connect', async () => {
    const { page } = await open();
    await connected(page);
    await expect.poll(async () => (await callsOf(page, 'register_video_channel')).length).toBe(1);
    expect((await callsOf(page, 'register_video_channel'))[0].canvas).toBe(true);
    await status(page, { kind: 'closed' });
    await connected(page);
    await page.waitForTimeout(50);
    expect((await callsOf(page, 'register_video_channel')).length).toBe(1);
  });
});

describe('views', () => {
  const PILL = { connected: 'rgb(30, 107, 58)', error: 'rgb(107, 30, 30)', other: 'rgb(51, 51, 51)' };
  const cases = [
    { payload: { kind: 'idle' }, view: '.connect', bg: PILL.other },
    { payload: { kind: 'connecting' }, view: '.placeholder', bg: PILL.other },
    {
      payload: { kind: 'connected', permissions: { ...ALL_FALSE, view: true, control: true }, unattended: false },
      view: '.session',
      bg: PILL.connected,
    },
    { payload: { kind: 'error', message: 'session error: signaling closed mid-handshake' }, view: '.connect', bg: PILL.error },
    { payload: { kind: 'closed' }, view: '.connect', bg: PILL.other },
  ];

  it('gives each status its view, pill text and pill class', async () => {
    const { page } = await open();
    await emit(page, 'norbe://log', 'dialing wss://signal.norbe.example/ws for host 123 456 789');
    for (const { payload, view, bg } of cases) {
      await status(page, payload);
      const pill = page.locator('header .status');
      await expect.poll(() => pill.textContent()).toBe(payload.kind);
      expect(await pill.getAttribute('class')).toMatch(new RegExp(`^status status-${payload.kind}( |$)`));
      expect(await pill.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(bg);
      for (const v of ['.connect', '.placeholder', '.session']) {
        expect(await page.locator(v).count(), `${payload.kind} ${v}`).toBe(v === view ? 1 : 0);
      }
      const error = page.locator('p.error');
      expect(await error.count()).toBe(payload.kind === 'error' ? 1 : 0);
      if (payload.kind === 'error') expect(await error.textContent()).toBe((payload as { message: string }).message);
      if (payload.kind === 'connecting') expect(await page.locator('.placeholder p').textContent()).toBe('Establishing session…');
      if (payload.kind === 'connected') {
        expect(await page.locator('.waiting').textContent()).toBe('Waiting for first frame…');
        await shoot(page, 'connected-waiting');
        await emit(page, 'norbe://log', 'auth accepted');
        await page.evaluate(() => window.__fake.sendFrame(16, 9, { rgb: [40, 90, 160] }));
      }
      await shoot(page, payload.kind);
    }
  });

  it('lists the permissions in payload order and the unattended note only when flagged', async () => {
    const { page } = await open();
    await connected(page);
    const items = () => page.locator('aside li').allTextContents();
    expect(await items()).toEqual([
      'audio: ✘', 'clipboard: ✘', 'control: ✔', 'files: ✘', 'unattended: ✘', 'view: ✔',
    ]);
    expect(await page.getByText('Unattended access enabled.').count()).toBe(0);
    // The payload's own order is kept, and only the separate flag shows the note.
    await status(page, { kind: 'connected', permissions: { view: true, audio: true, unattended: true }, unattended: false });
    await expect.poll(items).toEqual(['view: ✔', 'audio: ✔', 'unattended: ✔']);
    expect(await page.getByText('Unattended access enabled.').count()).toBe(0);
    await status(page, { kind: 'connected', permissions: ALL_FALSE, unattended: true });
    await page.getByText('Unattended access enabled.').waitFor();
    expect(await page.locator('aside h3').textContent()).toBe('Permissions');
  });

  it('ignores a status payload that is not whole, with a warning, and keeps the view', async () => {
    const handle = await open();
    const { page } = handle;
    await connected(page);
    for (const payload of [
      { kind: 'connected', unattended: false },
      { kind: 'error' },
      { kind: 'paused' },
      'closed',
    ]) {
      await status(page, payload);
    }
    // Events arrive in order: once the log line shows, every payload before it has been handled.
    await emit(page, 'norbe://log', 'after');
    await page.locator('.log li').first().waitFor();
    expect(await page.locator('header .status').textContent()).toBe('connected');
    expect(await page.locator('.session').count()).toBe(1);
    expect(await page.locator('aside li').count()).toBe(6);
    const warnings = handle.console.filter((m) => m.type() === 'warning').map((m) => m.text());
    expect(warnings).toHaveLength(4);
    expect(warnings.every((w) => w.startsWith('malformed status event'))).toBe(true);
  });

  it('Disconnect changes nothing until closed arrives, then shows the form with the held values', async () => {
    const { page } = await open();
    await hostField(page).fill('123456789');
    await page.getByLabel('Password').fill('pw');
    await page.getByRole('button', { name: 'Connect' }).click();
    await connected(page);
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(() => commands(page)).toContain('disconnect');
    expect((await callsOf(page, 'disconnect'))[0].args).toEqual({});
    await page.waitForTimeout(50);
    expect(await page.locator('.session').count()).toBe(1);
    await status(page, { kind: 'closed' });
    expect(await hostField(page).inputValue()).toBe('123 456 789');
    expect(await page.getByLabel('Password').inputValue()).toBe('pw');
    expect(await page.locator('p.error').count()).toBe(0);
  });
});

describe('log', () => {
  it('keeps 201 lines, oldest first, stamps local time and shows markup as text', async () => {
    const { page } = await open();
    await page.evaluate(() => {
      for (let i = 0; i < 205; i++) window.__fake.emit('norbe://log', `line ${i}`);
      window.__fake.emit('norbe://log', 'chat ← host: <b>hi</b> <img src=x onerror="window.__hit=1">');
      window.__fake.emit('norbe://log', 'chat ← host: <b>hi</b> <img src=x onerror="window.__hit=1">');
    });
    const items = page.locator('.log ol li');
    await expect.poll(() => items.count()).toBe(201);
    expect(await items.nth(0).textContent()).toMatch(/ line 6$/);
    expect(await items.nth(198).textContent()).toMatch(/ line 204$/);
    const last = await items.nth(200).evaluate((li) => ({
      ts: li.querySelector('.ts')!.textContent,
      text: li.textContent,
      elements: li.querySelectorAll('*').length,
    }));
    expect(last.elements).toBe(1);
    expect(last.text).toBe(`${last.ts} chat ← host: <b>hi</b> <img src=x onerror="window.__hit=1">`);
    expect(await items.nth(199).textContent()).toBe(last.text);
    // toLocaleTimeString of the en-US default locale: h:mm:ss AM/PM.
    expect(last.ts).toMatch(/^\d{1,2}:\d{2}:\d{2}\s?[AP]M$/);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
  });
});

describe('log under a burst', () => {
  const BURST = 10_000;
  const PER_TASK = 10;
  // What the page records as the burst goes (times from performance.now()).
  type Burst = { delivered: number; atDisconnect: number; clickAt: number; closedAt: number; logRenders: number };

  it('acts on a Disconnect click amid 10,000 lines, rendering the log at most once a frame', async () => {
    const { page } = await open();
    await connected(page);
    const box = (await page.getByRole('button', { name: 'Disconnect' }).boundingBox())!;
    // Like the shell, the fake native side hands the page its events in order, a few per task;
    // its answer to disconnect, the closed status, queues behind the lines not yet delivered.
    // The anchor: the same tasks with nothing to do, as long as the delivery itself takes here.
    const anchor = await page.evaluate(
      ([n, per]) =>
        new Promise<number>((done) => {
          const { port1, port2 } = new MessageChannel();
          const t0 = performance.now();
          let left = n / per;
          port1.onmessage = () => --left === 0 && done(performance.now() - t0);
          for (let i = 0; i < n; i += per) {
            port2.postMessage(Array.from({ length: per }, (_, k) => ({ event: 'norbe://log', payload: `chat ← host: line ${i + k}` })));
          }
        }),
      [BURST, PER_TASK] as const,
    );
    await page.evaluate(
      ([n, per]) => {
        const f = window.__fake;
        const t: Burst = { delivered: 0, atDisconnect: 0, clickAt: 0, closedAt: 0, logRenders: 0 };
        (window as unknown as { __burst: Burst }).__burst = t;
        const { port1, port2 } = new MessageChannel();
        port1.onmessage = ({ data }: MessageEvent<{ event: string; payload: unknown }[]>) => {
          for (const e of data) {
            f.emit(e.event, e.payload);
            if (e.event === 'norbe://log') t.delivered++;
          }
        };
        f.onInvoke.disconnect = () => {
          t.atDisconnect = t.delivered;
          port2.postMessage([{ event: 'norbe://status', payload: { kind: 'closed' } }]);
        };
        window.addEventListener('click', (e) => (t.clickAt = e.timeStamp), { capture: true });
        const pill = document.querySelector('header .status')!;
        new MutationObserver(() => {
          if (!t.closedAt && pill.textContent === 'closed') t.closedAt = performance.now();
        }).observe(pill, { childList: true, characterData: true, subtree: true });
        new MutationObserver(() => t.logRenders++).observe(document.querySelector('.log ol')!, {
          childList: true,
          characterData: true,
          subtree: true,
        });
        for (let i = 0; i < n; i += per) {
          const lines = Array.from({ length: per }, (_, k) => ({ event: 'norbe://log', payload: `chat ← host: line ${i + k}` }));
          port2.postMessage(lines);
        }
      },
      [BURST, PER_TASK] as const,
    );
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator('.connect').waitFor({ timeout: 60_000 });
    await page.waitForFunction((n) => (window as unknown as { __burst: Burst }).__burst.delivered === n, BURST, {
      timeout: 60_000,
    });
    const items = page.locator('.log ol li');
    await expect.poll(() => items.last().textContent()).toMatch(/ chat ← host: line 9999$/);
    const t = await page.evaluate(() => {
      const b = (window as unknown as { __burst: Burst }).__burst;
      return { ...b, invokedAt: window.__fake.calls.find((c) => c.cmd === 'disconnect')!.at };
    });
    const invoked = t.invokedAt - t.clickAt;
    const shown = t.closedAt - t.clickAt;
    console.log(
      `burst of ${BURST} lines, ${PER_TASK} a task: disconnect invoked ${invoked.toFixed(1)} ms after the click ` +
        `(goal 100 ms), closed shown ${shown.toFixed(1)} ms after it (delivery alone: ${anchor.toFixed(1)} ms); ` +
        `${t.atDisconnect} lines in at the click; ${t.logRenders} log renders`,
    );
    // One render per line made a click wait for thousands of them.
    expect(t.logRenders).toBeLessThan(BURST / PER_TASK / 10);
    expect(shown).toBeLessThan(Math.max(2_000, 4 * anchor));
    expect(await items.count()).toBe(201);
    const lines = await items.evaluateAll((lis) => lis.map((li) => li.lastChild!.textContent));
    expect(lines).toEqual(Array.from({ length: 201 }, (_, k) => ` chat ← host: line ${BURST - 201 + k}`));
    expect(await page.locator('header .status').textContent()).toBe('closed');
  }, 120_000);
});

describe('frames', () => {
  it('draws and counts frames, updates the stats once a second and refuses bad messages', async () => {
    const handle = await open({ clock: true });
    const { page } = handle;
    await connected(page);
    expect(await page.getByText('Waiting for first frame…').count()).toBe(1);
    expect(await page.locator('.stats').count()).toBe(0);
    expect(await page.locator('#remote-canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([1920, 1080]);

    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) window.__fake.sendFrame(4, 2);
    });
    const stats = page.locator('.stats');
    await expect.poll(() => stats.textContent()).toBe('4×2 · 0 fps');
    expect(await page.getByText('Waiting for first frame…').count()).toBe(0);
    const pixels = await page.locator('#remote-canvas').evaluate((c: HTMLCanvasElement) => {
      const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
      return { size: [c.width, c.height], px: [...d.slice(0, 8)], last: [...d.slice(28, 32)] };
    });
    expect(pixels).toEqual({ size: [4, 2], px: [0, 0, 0, 255, 1, 2, 3, 255], last: [7, 14, 21, 255] });

    await page.clock.runFor(1000);
    await expect.poll(() => stats.textContent()).toBe('4×2 · 3 fps');

    const warnings = () => handle.console.filter((m) => m.type() === 'warning').map((m) => m.text());
    await page.evaluate(() => {
      window.__fake.sendFrame(2, 2, { length: 25 });
      window.__fake.sendFrame(65536, 65536, { length: 8 });
      window.__fake.sendFrame(0, 0, { length: 5 });
      window.__fake.sendFrame(1, 1);
    });
    await expect
      .poll(warnings)
      .toEqual(['frame size mismatch: got 25, expected 24', 'frame size mismatch: got 8, expected 17179869192']);
    expect(await page.locator('#remote-canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([1, 1]);
    await page.clock.runFor(1000);
    await expect.poll(() => stats.textContent()).toBe('1×1 · 1 fps');
    await page.clock.runFor(1000);
    await expect.poll(() => stats.textContent()).toBe('1×1 · 0 fps');

    // Once the session view is gone nothing is drawn or counted, and the stats line is hidden.
    await status(page, { kind: 'closed' });
    await page.evaluate(() => window.__fake.sendFrame(1, 1));
    await page.clock.runFor(1000);
    expect(await page.locator('.stats').count()).toBe(0);
    // The next connect forgets the size; its session view starts with a new 1920 x 1080 canvas.
    await hostField(page).fill('123456789');
    await page.getByRole('button', { name: 'Connect' }).click();
    await connected(page);
    expect(await page.locator('.stats').count()).toBe(0);
    expect(await page.getByText('Waiting for first frame…').count()).toBe(1);
    expect(await page.locator('#remote-canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([1920, 1080]);
  });
});

describe('input', () => {
  type Box = { x: number; y: number; width: number; height: number };
  const frameBox = async (page: Page): Promise<Box> => (await page.locator('#remote-canvas').boundingBox())!;
  const mouse = (x: number, y: number, buttons: number, down: boolean) =>
    JSON.stringify({ type: 'mouse', x, y, buttons, down });

  async function drained(page: Page): Promise<string[]> {
    const sent = await ctrl(page);
    await page.evaluate(() => {
      const f = window.__fake;
      f.calls.splice(0, f.calls.length, ...f.calls.filter((c) => c.cmd !== 'send_ctrl'));
    });
    return sent;
  }

  it('maps a pillarboxed picture: bars drop moves and presses, edges count, buttons follow the mask', async () => {
    const { page } = await open();
    await connected(page);
    // 1280 x 1024 in shape: the picture is 720 wide, starting 152 px into the 1024 px frame.
    await page.evaluate(() => window.__fake.sendFrame(160, 128, { rgb: [200, 40, 40] }));
    await page.locator('.stats').waitFor();
    const box = await frameBox(page);
    expect([box.width, box.height]).toEqual([1024, 576]);
    const left = box.x + 152;
    const cy = Math.ceil(box.y + 144);
    const y = (cy - box.y) / 576;
    if (shots) await page.screenshot({ path: join(shots, 'pillarbox.png') });

    await page.mouse.move(left - 1, cy);
    await page.mouse.move(box.x + 100, cy);
    expect(await drained(page)).toEqual([]);
    await page.mouse.move(left, cy);
    await page.mouse.move(left + 720, cy);
    await page.mouse.move(left + 360, cy);
    expect(await drained(page)).toEqual([mouse(0, y, 0, false), mouse(1, y, 0, false), mouse(0.5, y, 0, false)]);

    await page.mouse.down({ button: 'left' });
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(left + 180, cy);
    await page.mouse.up({ button: 'left' });
    await page.mouse.up({ button: 'right' });
    expect(await drained(page)).toEqual([
      mouse(0.5, y, 1, true),
      mouse(0.5, y, 3, true),
      mouse(0.25, y, 3, true),
      mouse(0.25, y, 2, false),
      mouse(0.25, y, 0, false),
    ]);
    const menus = await page.evaluate(() => window.__fake.prevented('contextmenu'));
    expect(menus.length).toBeGreaterThan(0);
    expect(menus.every((m) => m.prevented)).toBe(true);

    // A press over a bar sends nothing, sets no bit, but its default is prevented; the release
    // there goes out at 0, 0. The middle button is bit 4.
    await page.mouse.move(box.x + 50, cy);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(left + 360, cy);
    await page.mouse.move(box.x + 50, cy);
    await page.mouse.up({ button: 'middle' });
    expect(await drained(page)).toEqual([mouse(0.5, y, 0, false), mouse(0, 0, 0, false)]);
    const downs = await page.evaluate(() => window.__fake.prevented('mousedown'));
    expect(downs.every((m) => m.prevented)).toBe(true);
    const ups = await page.evaluate(() => window.__fake.prevented('mouseup'));
    expect(ups.some((m) => m.prevented)).toBe(false);

    await page.mouse.move(left + 360, cy);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.up({ button: 'middle' });
    // Back and forward carry no bit.
    await page.locator('#remote-canvas').evaluate((c, [x, yy]) => {
      for (const type of ['mousedown', 'mouseup']) {
        c.dispatchEvent(new MouseEvent(type, { button: 3, clientX: x, clientY: yy, bubbles: true, cancelable: true }));
      }
    }, [left + 360, cy]);
    expect(await drained(page)).toEqual([
      mouse(0.5, y, 0, false),
      mouse(0.5, y, 4, true),
      mouse(0.5, y, 0, false),
      mouse(0.5, y, 0, true),
      mouse(0.5, y, 0, false),
    ]);
  });

  it('maps a letterboxed picture and a held button carries over moves until released on the canvas', async () => {
    const { page } = await open();
    await hostField(page).fill('123456789');
    await page.getByRole('button', { name: 'Connect' }).click();
    await connected(page);
    // 2560 x 1080 in shape: the picture fills the width and is 432 high, 72 px below the frame's top.
    await page.evaluate(() => window.__fake.sendFrame(256, 108, { rgb: [40, 160, 40] }));
    await page.locator('.stats').waitFor();
    const box = await frameBox(page);
    const top = box.y + 72;
    const cx = box.x + 256;
    if (shots) await page.screenshot({ path: join(shots, 'letterbox.png') });

    await page.mouse.move(cx, Math.floor(top) - 1);
    await page.mouse.move(cx, Math.ceil(top + 432) + 1);
    expect(await drained(page)).toEqual([]);
    await page.mouse.move(cx, Math.ceil(top + 216));
    const [msg] = await drained(page);
    const parsed = JSON.parse(msg);
    expect(parsed.x).toBe(0.25);
    expect(parsed.y).toBeCloseTo((Math.ceil(top + 216) - top) / 432, 9);

    // Pressed on the picture, released outside the canvas: the bit stays set.
    await page.mouse.down();
    await page.mouse.move(cx, box.y + box.height + 40);
    await page.mouse.up();
    await page.mouse.move(cx, Math.ceil(top + 216));
    const held = (await drained(page)).map((m) => JSON.parse(m));
    expect(held.map((m) => [m.buttons, m.down])).toEqual([[1, true], [1, true]]);
    // The next connect starts with no button held.
    await status(page, { kind: 'closed' });
    await page.getByRole('button', { name: 'Connect' }).click();
    await connected(page);
    await page.mouse.move(cx, Math.ceil(top + 200));
    await page.mouse.move(cx, Math.ceil(top + 216));
    const after = (await drained(page)).map((m) => JSON.parse(m));
    expect(after.map((m) => [m.buttons, m.down])).toEqual([[0, false], [0, false]]);
  });

  it('sends wheel steps anywhere over the canvas and keeps the page from scrolling', async () => {
    const { page } = await open();
    await connected(page);
    await page.evaluate(() => window.__fake.sendFrame(160, 128));
    const box = await frameBox(page);
    await page.mouse.move(box.x + 512, box.y + 288);
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(50, 0);
    await page.mouse.move(box.x + 20, box.y + 288);
    await page.mouse.wheel(0, -250);
    await expect
      .poll(() => ctrl(page).then((m) => m.filter((j) => j.includes('scroll'))))
      .toEqual([
        '{"type":"scroll","dx":0,"dy":-1}',
        '{"type":"scroll","dx":0.5,"dy":0}',
        '{"type":"scroll","dx":0,"dy":2.5}',
      ]);
    const wheels = await page.evaluate(() => window.__fake.prevented('wheel'));
    expect(wheels.map((w) => w.prevented)).toEqual([true, true, true]);
  });

  it('sends mapped keys only while connected, preventing their default; others keep theirs', async () => {
    const { page } = await open();
    await page.keyboard.press('KeyA');
    await connected(page);
    await page.keyboard.down('KeyA');
    await page.keyboard.down('KeyA');
    await page.keyboard.up('KeyA');
    await page.keyboard.press('ControlLeft');
    await page.keyboard.press('NumpadEnter');
    await page.keyboard.press('PrintScreen');
    await page.locator('body').evaluate(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { code: '', key: 'é', cancelable: true }));
    });
    // Pressed while connected, released after: only the press goes out.
    await page.keyboard.down('KeyB');
    await status(page, { kind: 'closed' });
    await page.keyboard.up('KeyB');
    await page.keyboard.press('KeyC');
    expect(await ctrl(page)).toEqual([
      '{"type":"key","usage":4,"down":true}',
      '{"type":"key","usage":4,"down":true}',
      '{"type":"key","usage":4,"down":false}',
      '{"type":"key","usage":224,"down":true}',
      '{"type":"key","usage":224,"down":false}',
      '{"type":"key","usage":5,"down":true}',
    ]);
    const downs = await page.evaluate(() => window.__fake.prevented('keydown'));
    expect(downs.map((d) => `${d.code}:${d.prevented}`)).toEqual([
      'KeyA:false',
      'KeyA:true',
      'KeyA:true',
      'ControlLeft:true',
      'NumpadEnter:false',
      'PrintScreen:false',
      ':false',
      'KeyB:true',
      'KeyC:false',
    ]);
    const ups = await page.evaluate(() => window.__fake.prevented('keyup'));
    expect(ups.some((u) => u.prevented)).toBe(false);
  });

  it('sends nothing from the canvas once the status has left connected', async () => {
    const { page } = await open();
    await connected(page);
    const box = await frameBox(page);
    await page.mouse.move(box.x + 512, box.y + 288);
    await status(page, { kind: 'error', message: 'x' });
    await page.mouse.move(box.x + 500, box.y + 280);
    await page.mouse.wheel(0, 100);
    await page.keyboard.press('KeyA');
    expect(await ctrl(page)).toHaveLength(1);
  });
});
