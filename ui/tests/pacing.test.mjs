// The pacing of the figures' transitions, on a page of its own: a fill that moves by less than half a
// pixel is put at its end at once; one that moves further keeps its 0.8 s transition, drawn paced, with a
// frame only where the fill has moved by half a pixel since the last. And the meter fill of the polled
// figures, which is not given a new width for a move of less than half a pixel. The page takes the style
// sheet's own rules of the fill, the status dot and its pulse.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { bundleModule } from './support/bundle.mjs';
import { UI_DIR, launchBrowser } from './support/varno.mjs';

/** The rules of the style sheet that start with these selectors (or at-rules) at a line's start, as written. */
function styleSheetRules(selectors) {
  const css = readFileSync(path.join(UI_DIR, 'src', 'styles', 'app.css'), 'utf8');
  return selectors
    .map((selector) => {
      const start = css.indexOf(`\n${selector} {`) + 1;
      assert.ok(start > 0, `the style sheet has no rule ${selector}`);
      let depth = 0;
      for (let i = css.indexOf('{', start); i < css.length; i++) {
        if (css[i] === '{') depth += 1;
        else if (css[i] === '}' && --depth === 0) return css.slice(start, i + 1);
      }
      throw new Error(`the style sheet's rule ${selector} has no end`);
    })
    .join('\n');
}

const PAGE = `<!doctype html><title>pacing</title>
<style>
${styleSheetRules(['.vrn', '.bar', '.barfill', '.livedot', '@keyframes pulse'])}
  .bar { width: 300px; }
  .barfill { width: 50%; }
</style>
<body class="vrn">
<div class="bar"><div class="barfill" id="fill"></div></div>
<div id="meter"></div>
<script type="module">
  import { startAnimationPacing } from '/pacing.mjs';
  import { mountMeter } from '/meter.mjs';
  startAnimationPacing();
  window.setMeter = mountMeter(document.getElementById('meter'), 40);
  window.paced = true;
</script>`;

let server;
let browser;
let page;

before(async () => {
  const scripts = {
    '/pacing.mjs': await bundleModule('src/shared/animationPacing.ts'),
    '/meter.mjs': (await bundleModule('tests/support/meterFillPage.tsx')).replaceAll('process.env.NODE_ENV', '"production"'),
  };
  server = http.createServer((req, res) => {
    const js = scripts[req.url];
    res.writeHead(200, { 'Content-Type': js ? 'text/javascript' : 'text/html' });
    res.end(js ?? PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.paced === true);
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve) ?? resolve());
});

/** Sets the fill's width and reports its width and running animations 100 ms later and 1 s later. */
const move = (width) =>
  page.evaluate(async (to) => {
    const el = document.getElementById('fill');
    el.style.width = to;
    const look = () => ({
      width: Math.round(el.getBoundingClientRect().width * 10) / 10,
      running: el.getAnimations().filter((a) => a.playState === 'running' || a.playState === 'paused').length,
    });
    await new Promise((r) => setTimeout(r, 100));
    const soon = look();
    await new Promise((r) => setTimeout(r, 1000));
    return { soon, later: look() };
  }, width);

test('a fill that moves by less than half a pixel ends at once; a longer move keeps its transition', async () => {
  // 0.1% of 300 px: 0.3 px.
  const small = await move('50.1%');
  assert.deepEqual(small.soon, { width: 150.3, running: 0 });
  assert.deepEqual(small.later, { width: 150.3, running: 0 });
  // 10% of 300 px: 30 px, under way after 100 ms and at its end after the 0.8 s.
  const large = await move('60.1%');
  assert.ok(large.soon.width > 150.3 && large.soon.width < 180.3, `width after 100 ms: ${large.soon.width}`);
  assert.ok(large.soon.running >= 1, 'the transition is held by the pacing');
  assert.deepEqual(large.later, { width: 180.3, running: 0 });
  // Back by 0.4 px: at once again.
  assert.deepEqual((await move('59.9667%')).soon, { width: 179.9, running: 0 });
});

/** Sets the fill's width and collects the widths drawn until the transition is over. */
const drawn = (width) =>
  page.evaluate(async (to) => {
    const el = document.getElementById('fill');
    el.style.width = to;
    const seen = [];
    const end = performance.now() + 1200;
    while (performance.now() < end) {
      const w = el.getBoundingClientRect().width;
      if (seen[seen.length - 1] !== w) seen.push(w);
      await new Promise((r) => requestAnimationFrame(r));
    }
    return seen;
  }, width);

test('a paced move draws a frame only where the fill moved by half a pixel, and its end', async () => {
  await move('50%');
  for (const [to, px, most] of [['51%', 3, 6], ['60%', 30, 10]]) {
    const widths = await drawn(to);
    assert.equal(widths[widths.length - 1], 150 + px, `${to}: ends at its end`);
    assert.ok(widths.length >= 2 && widths.length <= most, `${to}: widths drawn ${widths.join(', ')}`);
    const steps = widths.slice(1).map((w, i) => Math.abs(w - widths[i]));
    // Every step but the last (which may be the rest) moves by half a pixel at least.
    assert.ok(steps.slice(0, -1).every((d) => d >= 0.5), `${to}: steps ${steps.join(', ')}`);
    await move('50%');
  }
});

test('the meter fill keeps its width for a move of less than half a pixel, and takes any longer one', async () => {
  const widths = await page.evaluate(async () => {
    const fill = () => document.querySelector('#meter .barfill');
    const out = [fill().style.width];
    // 0.1% of 300 px is 0.3 px; 0.2% more is 0.6 px from what was written.
    for (const p of [40.1, 40.15, 40.2, 40.25, 50, 50.1]) {
      window.setMeter(p);
      out.push(fill().style.width);
    }
    return out;
  });
  assert.deepEqual(widths, ['40%', '40%', '40%', '40.2%', '40.2%', '50%', '50%']);
});

test('an endless pulse reads where things are only when what is paced changes, not at each frame', async () => {
  const reads = await page.evaluate(async () => {
    const read = Element.prototype.getBoundingClientRect;
    let count = 0;
    Element.prototype.getBoundingClientRect = function (...args) {
      count += 1;
      return read.apply(this, args);
    };
    const dots = [0, 1].map(() => document.body.appendChild(Object.assign(document.createElement('div'), { className: 'livedot' })));
    const rings = new Set();
    const end = performance.now() + 1000;
    while (performance.now() < end) {
      rings.add(getComputedStyle(dots[0]).boxShadow);
      await new Promise((r) => requestAnimationFrame(r));
    }
    Element.prototype.getBoundingClientRect = read;
    for (const d of dots) d.remove();
    return { count, rings: rings.size };
  });
  // Two dots paced at 10 frames a second for 1 s: the ring moves, and the boxes are read when each dot is
  // taken in or another paced change ends, not on every frame (that would be some 20).
  assert.ok(reads.rings >= 5, `rings drawn: ${reads.rings}`);
  assert.ok(reads.count <= 8, `box reads: ${reads.count}`);
});
