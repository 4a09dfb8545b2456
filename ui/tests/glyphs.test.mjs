// Every symbol the interface writes is drawn at the size of the text around it: the download controls,
// the disclosure arrows, check marks and arrows come from the interface's own symbol faces (a machine
// needs no font of its own for them), never as a missing-glyph box or a sliver.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, startProgram, stopProgram } from './support/session.mjs';
import { openPage } from './support/varno.mjs';

// The symbols of the views, with the class of a place where each one stands.
const SYMBOLS = [
  ['⏸', 'dlbtn'],
  ['▶', 'dlbtn'],
  ['✕', 'dlbtn'],
  ['▸', 'mono'],
  ['▾', 'mono'],
  ['✓', 'btn'],
  ['→', 'btn'],
  ['↵', 'btn'],
  ['↻', 'btn'],
  ['＋', 'btn'],
  ['◆', 'msgrole'],
  ['◇', 'rlabel'],
  ['▋', 'answer'],
];

before(() => startProgram());
after(stopProgram);

test('each symbol is as wide as a letter beside it, in the sans and the mono face', async () => {
  const fonts = new Set();
  const page = await openPage(browser, {
    onboarded: true,
    before: (p) => p.on('request', (r) => /\.woff2$/.test(r.url()) && fonts.add(new URL(r.url()).pathname)),
  });
  await page.waitForSelector('.sidecard');
  const files = () => [...fonts].filter((f) => /\/symbols-(controls|arrows)-[^/]+\.woff2$/.test(f));
  const measured = await page.evaluate(async (symbols) => {
    const win = document.querySelector('.win');
    const out = [];
    for (const [symbol, cls] of symbols) {
      for (const face of ['', 'mono']) {
        const el = document.createElement('span');
        el.className = `${cls} ${face}`;
        el.style.whiteSpace = 'pre';
        el.textContent = `n${symbol}n`;
        win.append(el);
        out.push({ symbol, cls, face, el });
      }
    }
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const width = (node, start, end) => {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      return range.getBoundingClientRect().width;
    };
    return out.map(({ symbol, cls, face, el }) => {
      const text = el.firstChild;
      const style = getComputedStyle(el);
      const size = parseFloat(style.fontSize);
      const spacing = parseFloat(style.letterSpacing) || 0; // each character's box carries it
      const r = {
        symbol,
        cls,
        face: face || 'sans',
        size,
        letter: width(text, 0, 1) - spacing,
        width: width(text, 1, 1 + symbol.length) - spacing,
      };
      el.remove();
      return r;
    });
  }, SYMBOLS);
  // The same symbol drawn straight from each of the interface's symbol files, at the same size.
  const direct = await page.evaluate(
    async ({ files, measured }) => {
      const probes = [];
      for (const [i, url] of files.entries()) {
        const face = new FontFace(`probe-${i}`, `url(${url})`);
        document.fonts.add(await face.load());
        probes.push(face.family);
      }
      const canvas = document.createElement('canvas').getContext('2d');
      return measured.map(({ symbol, size }) =>
        probes
          .map((family) => {
            canvas.font = `${size}px "${family}", "no such face"`;
            return canvas.measureText(symbol).width;
          }),
      );
    },
    { files: files(), measured },
  );
  for (const m of measured) {
    const where = `${m.symbol} (U+${m.symbol.codePointAt(0).toString(16).toUpperCase()}) in .${m.cls}, ${m.face}, ${m.size}px: ${m.width.toFixed(2)} px beside ${m.letter.toFixed(2)} px`;
    // A sliver is a fallback glyph of another size; more than two letters is a box from another face.
    assert.ok(m.width >= 0.6 * m.letter, `too narrow: ${where}`);
    assert.ok(m.width <= 2.2 * m.letter, `too wide: ${where}`);
  }
  measured.forEach((m, i) => {
    const cp = m.symbol.codePointAt(0);
    if (m.face === 'mono' && cp >= 0x2500 && cp <= 0x259f) return; // the mono family's own symbols face
    const where = `${m.symbol} in .${m.cls}, ${m.face}: ${m.width.toFixed(2)} px, from the files ${direct[i].map((w) => w.toFixed(2))}`;
    assert.ok(direct[i].some((w) => Math.abs(w - m.width) < 0.05), `not drawn from the symbol faces: ${where}`);
  });
  // Drawn from the interface's own faces, not from whatever the machine has.
  assert.ok([...fonts].some((f) => /\/symbols-controls-[^/]+\.woff2$/.test(f)), `controls face loaded: ${[...fonts]}`);
  assert.ok([...fonts].some((f) => /\/symbols-arrows-[^/]+\.woff2$/.test(f)), `arrows face loaded: ${[...fonts]}`);
  const faces = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.unicodeRange.includes('23F8')).map((f) => [f.family, f.status]),
  );
  assert.deepEqual(faces.map(([, status]) => status), ['loaded', 'loaded'], JSON.stringify(faces));
});
