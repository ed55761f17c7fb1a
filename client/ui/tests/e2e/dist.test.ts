import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIST } from './harness';

const SELECTORS = [
  'main', 'header', 'h1', '.status', '.status-connected', '.status-error', '.stats', '.connect',
  '.connect label', '.session', '.video-frame', 'canvas', '.waiting', 'aside h3', 'aside ul', '.log',
  '.log ol', '.log .ts', '.error',
  ':root', 'body', 'button', 'button:disabled', 'input',
];

describe('built page folder', () => {
  const assets = readdirSync(join(DIST, 'assets')).sort();
  const js = assets.find((f) => f.endsWith('.js'))!;
  const css = assets.find((f) => f.endsWith('.css'))!;

  it('holds the document, one bundle, its map and one stylesheet', () => {
    expect(readdirSync(DIST).sort()).toEqual(['assets', 'index.html']);
    expect(assets).toHaveLength(3);
    expect(js).toMatch(/^index-[A-Za-z0-9_-]{8}\.js$/);
    expect(assets).toContain(`${js}.map`);
    expect(css).toMatch(/^index-[A-Za-z0-9_-]{8}\.css$/);
  });

  it('has the document in its final form', () => {
    expect(readFileSync(join(DIST, 'index.html'), 'utf8')).toBe(
      [
        '<!doctype html>',
        '<html lang="en">',
        '  <head>',
        '    <meta charset="UTF-8" />',
        '    <meta name="viewport" content="width=device-width, initial-scale=1.0" />',
        '    <title>Norbe</title>',
        `    <script type="module" crossorigin src="/assets/${js}"></script>`,
        `    <link rel="stylesheet" crossorigin href="/assets/${css}">`,
        '  </head>',
        '  <body>',
        '    <div id="app"></div>',
        '  </body>',
        '</html>',
        '',
      ].join('\n'),
    );
  });

  it('has one line of 24 rules, the component scoped to its own elements, then the global sheet', () => {
    const text = readFileSync(join(DIST, 'assets', css), 'utf8');
    expect(text.endsWith('}\n')).toBe(true);
    expect(text.slice(0, -1)).not.toContain('\n');
    expect(text).not.toMatch(/@media|@font-face|url\(/);
    const rules = text.trim().split('}').filter(Boolean).map((r) => r.slice(0, r.indexOf('{')));
    expect(rules).toHaveLength(24);
    const scope = rules[0].match(/\.svelte-[a-z0-9]+/)![0];
    const unscoped = rules.map((sel) => sel.replaceAll(`:where(${scope})`, '').replaceAll(scope, ''));
    expect(unscoped).toEqual(SELECTORS);
    // Every compound of a component rule carries the scope; no global rule does.
    for (const sel of rules.slice(0, 19)) {
      for (const part of sel.split(' ')) expect(part).toContain(scope);
    }
    for (const sel of rules.slice(19)) expect(sel).not.toContain('svelte-');
  });

  it('points the bundle at its source map', () => {
    const bundle = readFileSync(join(DIST, 'assets', js), 'utf8');
    expect(bundle.trimEnd().split('\n').at(-1)).toBe(`//# sourceMappingURL=${js}.map`);
    const map = JSON.parse(readFileSync(join(DIST, 'assets', `${js}.map`), 'utf8'));
    expect(map.version).toBe(3);
    expect(map.file).toBe(js);
  });
});
