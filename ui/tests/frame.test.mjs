// The window frame against the real program: the 1 s poll's live figures (stand-in GPU tool and
// inference server), navigation and the library badge, the onboarding gate, the two themes and the
// fonts, and the cross-origin path the desktop window takes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, gpu, startProgram, stopProgram, varno } from './support/session.mjs';
import {
  BASE_URL,
  liveDotPlace,
  openPage,
  recordApiRequests,
  seedInstalledModels,
  startRuntime,
  waitFor,
  waitForText,
} from './support/varno.mjs';

const CARD = { name: 'NVIDIA GeForce RTX 4070 Laptop GPU', totalMiB: 8192, usedMiB: 2048, freeMiB: 6144 };

before(() => startProgram({ card: CARD, llama: true }));
after(stopProgram);

const card = (page) => page.locator('.sidecard');

test('the active-model card and title bar follow the 1 s poll', async () => {
  const page = await openPage(browser, { onboarded: true });
  await waitForText(page.locator('.tright .mono'), 'RTX 4070');
  const c = card(page);
  await waitForText(c.locator('.mono').nth(2), 'VRAM2.0 / 8.0 GB');
  assert.equal(await c.locator('div').nth(1).textContent(), 'None loaded');
  assert.equal(await c.locator('.mono').nth(1).textContent(), 'load one from Library');
  assert.equal(await c.locator('.livedot').getAttribute('class'), 'livedot off');
  assert.equal(await c.locator('.mini-fill').evaluate((el) => el.style.width), '25%');

  // The GPU tool now reports more memory in use: the next ticks show it.
  gpu.set({ ...CARD, usedMiB: 6144, freeMiB: 2048 });
  await waitForText(c.locator('.mono').nth(2), 'VRAM6.0 / 8.0 GB');
  assert.equal(await c.locator('.mini-fill').evaluate((el) => el.style.width), '75%');

  // A running model: its id, quant and port, and the live dot; a screen reader hears that it has loaded.
  const status = await startRuntime(varno, { modelId: 'org/tiny-model', quantLabel: 'Q4_K_M' });
  await waitForText(c.locator('div').nth(1), 'org/tiny-model');
  await waitForText(page.getByRole('status'), 'Model loaded: org/tiny-model');
  assert.equal(await c.locator('.mono').nth(1).textContent(), `Q4_K_M · :${status.port}`);
  assert.equal(await c.locator('.livedot').getAttribute('class'), 'livedot');
  // Out of the row's flow, where the flow would put it: at the row's start, 8 px before the label.
  assert.deepEqual(await liveDotPlace(c.locator('.livedot')), { position: 'absolute', before: 0, after: 8, offCentre: 0 });
  // The pulse keeps its length and easing but is drawn at 10 frames a second, not at the display's rate:
  // the style sheet's animation is held, and what is drawn (the dot's ring) changes about ten times a
  // second while the ring shows (0 to 70% of each 2 s), and once for the transparent rest of the iteration.
  const pulse = await c.locator('.livedot').evaluate(async (el) => {
    const a = el.getAnimations().find((x) => x.animationName === 'pulse');
    const rings = new Set();
    const end = performance.now() + 2000;
    while (performance.now() < end) {
      rings.add(getComputedStyle(el).boxShadow);
      await new Promise((r) => requestAnimationFrame(r));
    }
    const { duration, iterations } = a.effect.getTiming();
    const easing = [...new Set(a.effect.getKeyframes().map((k) => k.easing))].join();
    const clear = [...rings].filter((ring) => /rgba\(\d+, \d+, \d+, 0\)|transparent/.test(ring)).length;
    return { duration, iterations: String(iterations), easing, shown: rings.size - clear, clear };
  });
  assert.deepEqual(
    { ...pulse, shown: undefined, clear: undefined },
    { duration: 2000, iterations: 'Infinity', easing: 'ease', shown: undefined, clear: undefined },
  );
  assert.ok(pulse.shown >= 9 && pulse.shown <= 20, `rings drawn in 2 s: ${pulse.shown}`);
  assert.ok(pulse.clear >= 1 && pulse.clear <= 2, `transparent rings drawn in 2 s: ${pulse.clear}`);

  await varno.call('POST', '/api/runtime/stop');
  await waitForText(c.locator('div').nth(1), 'None loaded');
  assert.equal(await c.locator('.livedot').getAttribute('class'), 'livedot off');
  // Turned off, the dot stops pulsing: nothing of the paced ring is left on it.
  await page.waitForFunction(() => {
    const el = document.querySelector('.sidecard .livedot');
    return getComputedStyle(el).boxShadow === 'none' && el.getAnimations().length === 0;
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('pages without the snapshot keep the frame live, and the dashboard opens on the newest snapshot', async () => {
  gpu.set(CARD);
  const page = await openPage(browser, { onboarded: true });
  const c = card(page);
  await waitForText(c.locator('.mono').nth(2), 'VRAM2.0 / 8.0 GB');
  await page.locator('.navitem', { hasText: 'Settings' }).click();
  // The frame's own figures still follow each tick.
  gpu.set({ ...CARD, usedMiB: 4096, freeMiB: 4096 });
  await waitForText(c.locator('.mono').nth(2), 'VRAM4.0 / 8.0 GB');
  // A change the frame does not show, seen by two ticks while the settings are open...
  gpu.set({ ...CARD, usedMiB: 4096, freeMiB: 4096, utilization: 93 });
  await waitFor(async () => (await varno.call('GET', '/api/hardware')).data.gpus[0].telemetry.utilizationPercent === 93);
  await page.waitForTimeout(2200);
  // ...is on the dashboard in the same frame that opens it, not a tick later.
  const util = await page.evaluate(async () => {
    [...document.querySelectorAll('.navitem')].find((b) => b.textContent.includes('Dashboard')).click();
    await new Promise((r) => requestAnimationFrame(r));
    return [...document.querySelectorAll('.metric')].find((m) => m.textContent.includes('GPU util'))?.textContent;
  });
  assert.match(util ?? '', /93/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
  gpu.set(CARD);
});

test('navigation shows one page at a time; the library badge refreshes on a page change only', async () => {
  await seedInstalledModels(varno, [
    { id: 'm1', modelId: 'org/a', quantLabel: 'Q4_K_M' },
    { id: 'm2', modelId: 'org/b', quantLabel: 'Q8_0' },
    { id: 'm3', modelId: 'org/c', quantLabel: 'Q5_K_M' },
  ]);
  const page = await openPage(browser, { onboarded: true });
  const requests = recordApiRequests(page);
  const badge = page.locator('.navitem .nbadge');
  await waitForText(badge, '3');
  assert.equal(await page.locator('.navitem[title="Library"] .nbadge').count(), 1);

  const pages = [
    ['Model browser', '.ptitle', 'What actually fits'],
    ['Library', '.ptitle', 'Your models'],
    ['Chat', '.chathead', /^New chat/],
    ['Privacy & network', '.ptitle', 'Network & telemetry'],
    ['Settings', '.ptitle', 'Settings'],
    ['Dashboard', '.ptitle', 'Instrument cluster'],
  ];
  for (const [label, selector, title] of pages) {
    await page.locator(`.navitem[title="${label}"]`).click();
    await waitForText(page.locator(`.content ${selector}`), title);
    assert.equal(await page.locator('.content > *').count(), 1, `one page view for ${label}`);
    assert.deepEqual(await page.locator('.navitem.on').allTextContents(), [label.replace('Library', 'Library3')]);
    // The current entry says so to a screen reader too, and only it.
    assert.deepEqual(await page.locator('.navitem[aria-current="page"]').allTextContents(), [label.replace('Library', 'Library3')]);
  }

  // A model goes away behind the page's back: choosing the current page again asks for nothing,
  // moving to another page refreshes the count.
  assert.equal((await varno.call('POST', '/api/library/delete/m2')).ok, true);
  const before = requests.filter((u) => u.endsWith('/api/library')).length;
  await page.locator('.navitem[title="Dashboard"]').click();
  await page.locator('.navitem[title="Chat"]').click();
  await waitForText(badge, '2');
  assert.equal(requests.filter((u) => u.endsWith('/api/library')).length, before + 1);

  // Collapsing keeps the icons and hides labels, badge and card; the tooltip stays, and the button says
  // whether the menu is expanded.
  const menu = page.getByRole('banner').getByRole('button', { name: 'Collapse menu' });
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');
  await menu.click();
  assert.equal(await page.locator('aside').getAttribute('class'), 'side mini');
  assert.equal(await menu.getAttribute('title'), 'Collapse menu');
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');
  for (const sel of ['.slabel', '.nlabel', '.nbadge', '.sidecard']) {
    assert.equal(await page.locator(sel).first().isVisible(), false, `${sel} hidden`);
  }
  await waitFor(async () => (await page.locator('aside').evaluate((el) => el.getBoundingClientRect().width)) === 66, {
    what: 'the collapsed width',
  });
  await menu.click();
  assert.equal(await page.locator('aside').getAttribute('class'), 'side');
  assert.equal(await page.locator('.sidecard').isVisible(), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the onboarding flag decides what shows first', async () => {
  const cases = [
    [undefined, true],
    ['', true],
    ['true', false],
    ['no', false],
  ];
  for (const [flag, shown] of cases) {
    const page = await openPage(browser, { onboarded: flag });
    await page.locator('.tbar').waitFor();
    assert.equal(await page.locator('.onb').count(), shown ? 1 : 0, `flag ${JSON.stringify(flag)}`);
    if (shown) {
      // The frame stays beneath the screen; skipping stores the flag and survives a reload.
      assert.equal(await page.locator('.win > .onb').count(), 1);
      assert.equal(await page.locator('.win > .shell .content .ptitle').textContent(), 'Instrument cluster');
      await page.getByRole('button', { name: 'Skip — explore with zero models' }).click();
      assert.equal(await page.locator('.onb').count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('varno_onboarded')), 'true');
      await page.reload();
      await page.locator('.tbar').waitFor();
      assert.equal(await page.locator('.onb').count(), 0, 'after a reload');
    }
    await page.context().close();
  }

  // The dashboard's re-run shows the screen again without touching the stored flag.
  const page = await openPage(browser, { onboarded: 'yes' });
  await page.getByRole('button', { name: 'Re-run first-run' }).click();
  assert.equal(await page.locator('.onb').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('varno_onboarded')), 'yes');
  await page.getByRole('button', { name: 'Skip — explore with zero models' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('varno_onboarded')), 'true');
  await page.context().close();
});

test('the first-run screen is a modal dialog: Tab stays inside it, the frame beneath takes no focus', async () => {
  const page = await openPage(browser);
  await page.locator('.onb').waitFor();
  // Where each Tab lands: inside the screen, in the frame beneath it, or on the page itself (the browser's
  // own controls take a Tab as the focus goes round).
  const where = () =>
    page.evaluate(() => {
      const at = document.activeElement;
      if (at === null || at === document.body) return 'page';
      if (at.closest('.onb')) return `screen: ${at.textContent}`;
      return `frame: ${at.getAttribute('title') ?? at.textContent}`;
    });
  // The screen takes the focus itself once its answers are in (a Tab pressed before it or after it would
  // start from a different place, and past its last control the browser's own controls take the next).
  await waitFor(async () => (await where()).startsWith('screen: '), { what: 'the focus in the first-run screen' });
  const stops = [];
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    stops.push(await where());
  }
  assert.deepEqual(stops.filter((s) => s.startsWith('frame')), [], stops.join(' | '));
  const dialog = page.getByRole('dialog', { name: 'Your machine, measured.' });
  assert.equal(await dialog.getAttribute('aria-modal'), 'true');
  // The frame is inert: not clickable either, though it stays in place beneath.
  assert.equal(await page.locator('.shell').evaluate((el) => el.inert), true);
  assert.equal(await page.locator('.tbar').evaluate((el) => el.inert), true);
  await page.getByRole('button', { name: 'Skip — explore with zero models' }).click();
  assert.equal(await page.locator('.shell').evaluate((el) => el.inert), false);
  assert.equal(await page.locator('.tbar').evaluate((el) => el.inert), false);
  // The focus went on to the page beneath: its first control.
  assert.equal(await where(), 'frame: ↻ Re-run first-run');
  await page.context().close();
});

const THEME_PROPS = [
  '--paper', '--ink', '--muted', '--faint', '--line', '--line2', '--panel', '--panel2', '--iris', '--amber',
  '--ink-fg', '--ok', '--danger', '--v-full', '--v-tight', '--v-split', '--v-cpu', '--v-exceed', '--v-unv',
];

test('the light class switches every colour and nothing else; fonts come from their files', async () => {
  const fonts = [];
  const page = await openPage(browser, {
    onboarded: true,
    before: (p) =>
      p.on('request', (req) => {
        if (/\.woff2?$/.test(req.url())) fonts.push(new URL(req.url()).pathname);
      }),
  });
  await page.locator('.ptitle').waitFor();
  // Measure once the web fonts the page lays out with have arrived: a face that swaps in between two looks
  // moves the boxes without any theme having changed.
  const look = () =>
    page.evaluate(async (props) => {
      void document.body.offsetHeight;
      await document.fonts.ready;
      const root = document.querySelector('.vrn');
      const css = getComputedStyle(root);
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [r.x, r.y, r.width, r.height];
      };
      return {
        cls: root.className,
        vars: props.map((p) => css.getPropertyValue(p).trim()),
        paper: getComputedStyle(document.querySelector('.win')).backgroundColor,
        boxes: ['.tbar', '.side', '.content', '.sidecard', '.ptitle', '.navitem.on'].map(box),
        icon: document.querySelector('.ticon svg').innerHTML,
      };
    }, THEME_PROPS);
  const dark = await look();
  assert.equal(dark.cls, 'vrn');
  assert.equal(dark.vars[0], '#15120d');
  assert.equal(dark.paper, 'rgb(21, 18, 13)');
  assert.equal(dark.boxes[0][3], 44, 'title bar height');
  assert.equal(dark.boxes[1][2], 230, 'sidebar width');

  await page.locator('.ticon').click();
  const light = await look();
  assert.equal(light.cls, 'vrn light');
  assert.equal(light.vars[0], '#faf7f1');
  assert.equal(light.paper, 'rgb(250, 247, 241)');
  THEME_PROPS.forEach((p, i) => assert.notEqual(light.vars[i], dark.vars[i], `${p} changes`));
  assert.deepEqual(light.boxes, dark.boxes, 'sizes and layout stay');
  assert.notEqual(light.icon, dark.icon, 'sun becomes moon');

  await page.locator('.ticon').click();
  assert.deepEqual(await look(), dark);

  // Box-drawing characters in a mono element come from the symbols face.
  await page.evaluate(async () => {
    const el = document.createElement('span');
    el.className = 'mono';
    el.textContent = '─┼─';
    document.querySelector('.content').append(el);
    await document.fonts.ready;
  });
  await waitFor(() => fonts.some((f) => f.includes('geist-mono-symbols2-wght-normal')), { what: 'the symbols font' });
  for (const face of ['geist-latin-wght-normal', 'geist-mono-latin-wght-normal', 'instrument-serif-latin-400-normal']) {
    assert.ok(fonts.some((f) => f.includes(face) && f.endsWith('.woff2')), `${face} loaded: ${fonts}`);
  }
  assert.ok(!fonts.some((f) => f.endsWith('.woff')), `no WOFF where WOFF2 works: ${fonts}`);
  await page.context().close();
});

test('inside the desktop window every request goes to 127.0.0.1:9518 across origins', async () => {
  const page = await openPage(browser, { url: 'http://localhost:9518/', onboarded: true, bridge: true });
  const requests = recordApiRequests(page);
  await waitForText(page.locator('.tright .mono'), 'RTX 4070');
  await waitFor(() => requests.length >= 2, { what: 'poll requests' });
  assert.ok(requests.every((u) => u.startsWith(BASE_URL + '/api/')), requests.join(' '));
  await page.context().close();

  // Without the bridge the same page asks its own origin.
  const plain = await openPage(browser, { url: 'http://localhost:9518/', onboarded: true });
  const own = recordApiRequests(plain);
  await waitForText(plain.locator('.tright .mono'), 'RTX 4070');
  await waitFor(() => own.length >= 2, { what: 'poll requests' });
  assert.ok(own.every((u) => u.startsWith('http://localhost:9518/api/')), own.join(' '));
  await plain.context().close();
});
