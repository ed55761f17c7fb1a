import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIST } from './harness';

// Each component's rules in the order the bundle holds them (connect form, log panel, remote
// screen, page), then the global sheet's.
const COMPONENT_RULES = [
  ['.connect', '.connect label', '.error'],
  ['.log', '.log ol', '.log .ts'],
  ['.session', '.video-frame', 'canvas', '.waiting', 'aside h3', 'aside ul'],
  ['main', 'header', 'h1', '.status', '.status-connected', '.status-error', '.stats'],
];
const GLOBAL_RULES = [':root', 'body', 'button', 'button:disabled', 'input'];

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

  it('has one line of 24 rules, each component scoped to its own elements, then the global sheet', () => {
    const text = readFileSync(join(DIST, 'assets', css), 'utf8');
    expect(text.endsWith('}\n')).toBe(true);
    expect(text.slice(0, -1)).not.toContain('\n');
    expect(text).not.toMatch(/@media|@font-face|url\(/);
    const rules = text.trim().split('}').filter(Boolean).map((r) => r.slice(0, r.indexOf('{')));
    expect(rules).toHaveLength(24);
    const scopes: string[] = [];
    let at = 0;
    for (const selectors of COMPONENT_RULES) {
      const own = rules.slice(at, at + selectors.length);
      at += selectors.length;
      const scope = own[0].match(/\.svelte-[a-z0-9]+/)![0];
      scopes.push(scope);
      expect(own.map((sel) => sel.replaceAll(`:where(${scope})`, '').replaceAll(scope, ''))).toEqual(selectors);
      // Every compound of a component rule carries its component's scope.
      for (const sel of own) {
        for (const part of sel.split(' ')) expect(part).toContain(scope);
      }
    }
    expect(new Set(scopes).size).toBe(COMPONENT_RULES.length);
    expect(rules.slice(at)).toEqual(GLOBAL_RULES);
  });

  it('points the bundle at its source map', () => {
    const bundle = readFileSync(join(DIST, 'assets', js), 'utf8');
    expect(bundle.trimEnd().split('\n').at(-1)).toBe(`//# sourceMappingURL=${js}.map`);
    const map = JSON.parse(readFileSync(join(DIST, 'assets', `${js}.map`), 'utf8'));
    expect(map.version).toBe(3);
    expect(map.file).toBe(js);
  });
});
