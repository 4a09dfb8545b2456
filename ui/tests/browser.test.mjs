// The model browser against the real program: a discovered catalog whose quants cover every kind of
// verdict on a stand-in 8 GiB GPU (5.0 GB available after headroom), ranked and broken down for the
// chosen context and KV cache; downloads from the local file server to the library; pause, resume and
// cancel; a refused start; a newer catalog revision picked up by the status poll.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { assertAccessible } from './support/axe.mjs';
import { importModule } from './support/bundle.mjs';
import { answerDialogs } from './support/dialogs.mjs';
import { GIB, MIB, catalogEntry, ggufFile, paperQuant, patternBytes, writeCatalog } from './support/models.mjs';
import { browser, files, gpu, startProgram, stopProgram, varno } from './support/session.mjs';
import {
  focusedOn,
  openPage,
  recordAnnouncements,
  recordApiRequests,
  ringShown,
  waitFor,
  waitForText,
} from './support/varno.mjs';

let tiny;
let slow;

function entries() {
  return [
    catalogEntry({ id: 'test/odd-arch', architecture: 'rwkv7', quants: [paperQuant('Q4_K_M', GIB)] }),
    catalogEntry({ id: 'test/huge', quants: [paperQuant('Q4_K_M', 4096 * GIB)] }),
    catalogEntry({ id: 'test/tight', params: '5B', quants: [paperQuant('Q4_K_M', 3.2 * GIB)] }),
    catalogEntry({
      id: 'test/small',
      params: '0.1B',
      family: 'Tiny',
      capabilities: { tools: true, vision: true },
      quants: [tiny.quant('Q4_K_M'), slow.quant('Q8_0', 'rate=300000')],
    }),
    // KV of 0.5 GiB at 4k, 2 GiB at 16k (1 GiB with the q8_0 cache); never downloadable.
    catalogEntry({
      id: 'test/ctx-model',
      params: '3B',
      blockCount: 32,
      headCount: 32,
      headCountKv: 8,
      embeddingLength: 4096,
      quants: [paperQuant('Q4_K_M', 1.8 * GIB, '')],
    }),
  ];
}

const CARD = { name: 'NVIDIA GeForce RTX 4070 Laptop GPU', totalMiB: 8192, freeMiB: 6144, usedMiB: 2048 };

before(async () => {
  await startProgram({
    card: CARD,
    files: true,
  });
  tiny = files.add('tiny.gguf', ggufFile({ rows: 16384 }));
  slow = files.add('slow.bin', patternBytes(8 * MIB, 3));
  writeCatalog(varno, entries());
});

after(stopProgram);

async function openBrowser() {
  const page = await openPage(browser, { onboarded: true });
  const requests = recordApiRequests(page);
  await page.locator('.navitem[title="Model browser"]').click();
  return { page, requests };
}

const names = (page) => page.locator('.mcard .mname').allTextContents();
const card = (page, id) => page.locator('.mcard').filter({ has: page.locator('.mname', { hasText: new RegExp(`^${id}$`) }) });
const badges = (c) => c.locator('.qrow .verdict').allTextContents();

async function waitForOrder(page, order) {
  await waitFor(async () => JSON.stringify(await names(page)) === JSON.stringify(order), {
    what: `order ${order.join(', ')} (now ${(await names(page)).join(', ')})`,
  });
}

test('ranks the catalog by fit, with verdicts and breakdowns for the chosen context and KV cache', async () => {
  const { page, requests } = await openBrowser();
  await waitForOrder(page, ['test/ctx-model', 'test/small', 'test/tight', 'test/odd-arch', 'test/huge']);
  assert.equal(await page.locator('.eyebrow').textContent(), 'Catalog · live from Hugging Face · checksum-pinned');
  assert.match(await page.locator('.ctrlbar').textContent(), /VRAM_avail 5\.0 GB · headroom 1\.0 GB$/);
  assert.ok(requests.some((u) => u.endsWith('/api/fit/verdicts?ctx=4096&kvTypeBytes=2')), requests.join(' '));

  // The best fully fitting entry leads, though nothing of it can be downloaded yet.
  const lead = page.locator('.mcard.lead');
  assert.equal(await lead.count(), 1);
  assert.match(await lead.locator('.leadbanner').textContent(), /^Best pick for your machine — the most capable/);
  assert.equal(await lead.locator('.mname').textContent(), 'test/ctx-model');
  assert.equal(await lead.locator('.mhead .tag').last().textContent(), 'checksum pending');

  // Verdicts per quant and what each card offers.
  const expected = [
    ['test/small', ['FITS FULLY', 'FITS FULLY'], /^Install · Q4_K_M · 4 MB$/],
    ['test/tight', ['FITS TIGHT'], /^Install · Q4_K_M · 3\.2 GB$/],
    ['test/odd-arch', ['UNVERIFIED ARCH'], /^Install · Q4_K_M · 1\.0 GB$/],
    ['test/huge', ['EXCEEDS MACHINE'], /^won't fit$/],
  ];
  for (const [id, verdicts, side] of expected) {
    const c = card(page, id);
    assert.deepEqual(await badges(c), verdicts, id);
    assert.match(await c.locator('.mhead > div').last().textContent(), side, id);
  }
  const small = card(page, 'test/small');
  assert.deepEqual(await small.locator('.mmeta .tag').allTextContents(), ['0.1B', 'Tiny', 'tools', 'vision']);
  assert.deepEqual(await small.locator('.qrow > span:last-child').allTextContents(), ['2 layers · ▸', '2 layers · ▸']);
  assert.equal(await card(page, 'test/huge').locator('.qrow > span:last-child').textContent(), '▸');
  assert.equal(await card(page, 'test/odd-arch').locator('.qrow > span:last-child').textContent(), '▸');

  // One open row for the whole page: the breakdown against the available VRAM.
  await lead.locator('.qrow').click();
  const open = page.locator('.breakdown');
  assert.equal(await open.count(), 1);
  assert.match(await open.textContent(), /^weights 1\.8 \+ KV@4k 0\.5 \+ buffers 1\.5 = 3\.8 GB vs 5\.0 GB available/);
  assert.equal(await open.locator('b').textContent(), '3.8 GB');
  assert.equal(await open.locator('.bkseg').count(), 3);
  assert.match(await open.textContent(), /Checksum pending — not yet downloadable\.$/);
  await card(page, 'test/huge').locator('.qrow').click();
  assert.equal(await open.count(), 1, 'opening a row in another card closes the first');
  assert.match(await open.textContent(), /Won't fit on this machine\.$/);
  await card(page, 'test/odd-arch').locator('.qrow').click();
  assert.match(await open.textContent(), /^Architecture 'rwkv7' .* not in the supported-standard set/);
  await card(page, 'test/odd-arch').locator('.qrow').click();
  assert.equal(await open.count(), 0, 'clicking the open row closes it');

  // 16k: the KV cache pushes the long-context model off the GPU, and the small one leads.
  await page.locator('.segb', { hasText: '16k' }).click();
  assert.deepEqual(await page.locator('.segb[aria-pressed="true"]').allTextContents(), ['16k']);
  await waitFor(() => requests.some((u) => u.endsWith('/api/fit/verdicts?ctx=16384&kvTypeBytes=2')), { what: 'the 16k query' });
  await waitFor(async () => (await lead.locator('.mname').textContent()) === 'test/small', { what: 'test/small to lead' });
  assert.notDeepEqual(await badges(card(page, 'test/ctx-model')), ['FITS FULLY']);

  // The q8_0 cache halves the KV cache and brings it back.
  await page.locator('.tgl').click();
  assert.equal(await page.locator('.ctrl').nth(1).locator('.faint').textContent(), 'halves KV');
  await waitFor(() => requests.some((u) => u.endsWith('/api/fit/verdicts?ctx=16384&kvTypeBytes=1')), { what: 'the q8_0 query' });
  await waitFor(async () => (await lead.locator('.mname').textContent()) === 'test/ctx-model', { what: 'ctx-model to lead' });
  await lead.locator('.qrow').click();
  assert.match(await open.textContent(), /^weights 1\.8 \+ KV@16k 1\.0 \+ buffers 1\.5 = 4\.3 GB vs 5\.0 GB available/);

  // Reopened, the page is filled at once from memory, with the last choices.
  await page.locator('.navitem[title="Dashboard"]').click();
  await page.locator('.navitem[title="Model browser"]').click();
  assert.equal(await page.locator('.mcard').count(), 5);
  assert.equal(await page.locator('.findbar').count(), 0);
  assert.equal(await page.locator('.segb.on').textContent(), '16k');
  assert.equal(await page.locator('.tgl').getAttribute('class'), 'tgl on');
  assert.equal(await page.locator('.breakdown').count(), 0, 'the open row starts closed');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

async function downloadOf(quantLabel, status) {
  return waitFor(
    async () => {
      const list = (await varno.call('GET', '/api/downloads')).data;
      const d = list.find((r) => r.modelId === 'test/small' && r.quantLabel === quantLabel);
      return d && (status === undefined || d.status === status) ? d : null;
    },
    { what: `the ${quantLabel} download ${status ?? ''}` },
  );
}

test('a quant row opens and closes from the keyboard, and its download starts from there', async () => {
  const { page } = await openBrowser();
  const small = card(page, 'test/small');
  const install = small.locator('.mhead button');
  await waitForText(install, 'Install · Q4_K_M · 4 MB');
  const focused = () => page.evaluate(() => document.activeElement?.textContent);

  // From the card's Install button Tab goes through its quant rows.
  await install.focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Q4_K_M4 MBFITS FULLY2 layers · ▸');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Q8_08 MBFITS FULLY2 layers · ▸');
  const row = small.locator('.qrow').nth(1);
  // Its focus ring shows whole: it lies inside the card, which clips what reaches beyond its border. (The
  // web view draws an "auto" ring up to 3 px wide, whatever its width says.)
  const ringInside = await row.evaluate((el) => {
    const look = getComputedStyle(el);
    const reach = parseFloat(look.outlineOffset) + Math.max(parseFloat(look.outlineWidth), 3);
    const r = el.getBoundingClientRect();
    const card = el.closest('.mcard');
    const c = card.getBoundingClientRect();
    const b = parseFloat(getComputedStyle(card).borderTopWidth);
    return r.left - reach >= c.left + b && r.right + reach <= c.right - b && r.top - reach >= c.top + b && r.bottom + reach <= c.bottom - b;
  });
  assert.equal(ringInside, true);
  assert.equal(await row.getAttribute('aria-expanded'), 'false');

  // Enter and Space toggle the row as a click does; Space does not scroll the page.
  const scrolled = () => page.locator('.content').evaluate((el) => el.scrollTop);
  const top = await scrolled();
  for (const [key, open] of [['Enter', true], ['Enter', false], ['Space', true]]) {
    await page.keyboard.press(key);
    assert.equal(await row.getAttribute('aria-expanded'), String(open), key);
    assert.equal(await page.locator('.breakdown').count(), open ? 1 : 0, key);
  }
  assert.equal(await scrolled(), top);

  // Open, its Download button is the next stop of Tab, and Enter starts the download. The button's
  // place is taken: the focus goes on to the progress controls, with the ring.
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Download · 8 MB');
  await page.keyboard.press('Enter');
  const progress = page.locator('.breakdown .dlprog');
  await progress.waitFor();
  assert.match((await downloadOf('Q8_0')).status, /^(queued|active)$/);
  const pause = progress.getByRole('button', { name: 'Pause' });
  await waitFor(() => focusedOn(pause), { what: 'the focus on the progress controls' });
  assert.equal(await ringShown(pause), true);
  await assertAccessible(page, 'the model browser');
  await pause.focus();
  // Its buttons are named as their tooltips; the download ends from the keyboard too, and the focus goes
  // back to the row.
  await page.keyboard.press('Tab');
  assert.equal(await focused(), '✕');
  await page.keyboard.press('Enter');
  await downloadOf('Q8_0', 'cancelled');
  await waitForText(page.locator('.breakdown button'), 'Download · 8 MB');
  await waitFor(() => focusedOn(row), { what: 'the focus on the row' });
  assert.equal(await ringShown(row), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a download that ends before the page hears of it again is still told, and hands the focus to its row', async () => {
  const quick = catalogEntry({ id: 'test/quick', quants: [files.add('quick.gguf', ggufFile({ rows: 256 })).quant('Q4_K_M')] });
  writeCatalog(varno, [...entries(), quick]);
  const { page } = await openBrowser();
  const row = card(page, 'test/quick').locator('.qrow');
  await waitForText(row.locator('.verdict'), 'FITS FULLY');
  const said = await recordAnnouncements(page);
  // The download list is held back until the download has ended: the page hears of the start's answer
  // alone before it.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/downloads', async (route) => {
    await held;
    await route.continue();
  });
  await row.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  const pause = page.locator('.breakdown').getByRole('button', { name: 'Pause' });
  await waitFor(() => focusedOn(pause), { what: 'the focus on the progress controls' });
  const done = await waitFor(async () => {
    const d = (await varno.call('GET', '/api/downloads')).data.find((r) => r.modelId === 'test/quick');
    return d?.status === 'completed' ? d : null;
  }, { what: 'the download to end' });
  assert.ok(done);
  release();
  await waitFor(async () => (await said()).includes('Download finished: test/quick · Q4_K_M'), {
    what: 'the finished download told',
  });
  await waitFor(() => focusedOn(row), { what: 'the focus on the row' });
  assert.equal(await ringShown(row), true);
  await page.unroute('**/api/downloads');
  writeCatalog(varno, entries());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('downloads run from the browser to the library; pause, resume, cancel; refusals', async () => {
  const { page } = await openBrowser();
  const small = card(page, 'test/small');
  const side = small.locator('.mhead > div').last();
  await waitForText(side, 'Install · Q4_K_M · 4 MB');

  // The install pick downloads to completion; the card then points at the library.
  await side.locator('button').click();
  await waitForText(side, 'In library ✓');
  assert.equal((await downloadOf('Q4_K_M')).status, 'completed');
  await small.locator('.qrow').first().click();
  await waitForText(page.locator('.breakdown button'), 'In library ✓');

  // The slow quant: its progress control replaces the button, in the row and in the header.
  await small.locator('.qrow').nth(1).click();
  const row = page.locator('.breakdown');
  await row.getByRole('button', { name: 'Download · 8 MB' }).click();
  const text = row.locator('.dlprogrow > span');
  await waitForText(text, /^(Starting…|\d+% · [\d.]+ (MB|GB)\/8 MB · \d+\.\d MB\/s( · \d+s)?)$/);
  assert.equal(await side.locator('.dlprog').count(), 1);

  await row.locator('.dlbtn[title="Pause"]').click();
  await waitForText(text, /^paused · \d+%$/);
  assert.equal((await downloadOf('Q8_0')).status, 'paused');
  assert.equal(await row.locator('.dlfill').evaluate((el) => el.style.opacity), '0.5');
  await row.locator('.dlbtn[title="Resume"]').click();
  await downloadOf('Q8_0', 'active');
  await waitFor(async () => (await row.locator('.dlbtn[title="Pause"]').count()) === 1, { what: 'the pause button again' });

  await row.locator('.dlbtn.danger[title="Cancel"]').click();
  await waitForText(row.locator('button'), 'Download · 8 MB');
  assert.equal((await downloadOf('Q8_0')).status, 'cancelled');
  await waitForText(side, 'In library ✓');

  // The catalog changes behind the page without a newer revision: the start is refused by the server.
  const tight = card(page, 'test/tight');
  writeCatalog(varno, entries().filter((e) => e.id !== 'test/tight'));
  const dialogs = answerDialogs(page);
  // The frames the page begins, the last change of the button, and what the alert finds: a frame begun
  // after the change begins only once the frame before it, the first to hold the change, has been drawn.
  await tight.locator('.mhead button').evaluate((button) => {
    const probe = { frames: 0, changedAt: null, atAlert: null };
    window.alertProbe = probe;
    const tick = () => {
      probe.frames += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const changes = new MutationObserver(() => (probe.changedAt = probe.frames));
    changes.observe(button, { subtree: true, childList: true, characterData: true, attributes: true });
    const alert = window.alert;
    window.alert = (message) => {
      // Changes whose records are still queued were made in this very task: no frame holds them yet.
      if (changes.takeRecords().length > 0) probe.changedAt = probe.frames;
      probe.atAlert = { text: button.textContent, disabled: button.disabled, framesSince: probe.frames - probe.changedAt };
      alert(message);
    };
  });
  await tight.locator('.mhead button').click();
  await waitFor(() => dialogs.length === 1, { what: 'the alert' });
  assert.equal(dialogs[0], 'Download refused: no such model/quant in the verified catalog');
  await waitForText(tight.locator('.mhead button'), 'Install · Q4_K_M · 3.2 GB');
  const { atAlert } = await page.evaluate(() => window.alertProbe);
  assert.equal(atAlert.text, 'Install · Q4_K_M · 3.2 GB');
  assert.equal(atAlert.disabled, false);
  assert.ok(atAlert.framesSince >= 2, `the label restored ${atAlert.framesSince} frame(s) before the alert`);

  // A newer revision reaches the page through the status poll and reloads catalog and verdicts.
  const next = catalogEntry({ id: 'test/arrived', quants: [paperQuant('Q4_K_M', 2 * MIB)] });
  writeCatalog(varno, [...entries().filter((e) => e.id !== 'test/tight'), next], { revision: 1001 });
  await waitFor(async () => (await names(page)).includes('test/arrived'), { what: 'the new entry' });
  assert.ok(!(await names(page)).includes('test/tight'));

  // "In library ✓" opens the library, which lists the downloaded file.
  await side.locator('button').click();
  await waitForText(page.locator('.ptitle'), 'Your models');
  await waitForText(page.locator('.libr').first(), /^test\/smalldownloaded/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('when nothing fits, the no-fit notice takes the lead card\'s place', async () => {
  // Less free VRAM than the headroom: nothing is left for a model.
  gpu.set({ name: 'NVIDIA GeForce RTX 4070 Laptop GPU', totalMiB: 8192, freeMiB: 512, usedMiB: 7680 });
  writeCatalog(
    varno,
    [
      catalogEntry({ id: 'test/a', quants: [paperQuant('Q4_K_M', 4096 * GIB)] }),
      catalogEntry({ id: 'test/b', architecture: 'rwkv7', quants: [paperQuant('Q4_K_M', GIB, '')] }),
    ],
    { revision: 1002 },
  );
  const { page } = await openBrowser();
  // An unverified architecture ranks ahead of a model that exceeds the machine.
  await waitForOrder(page, ['test/b', 'test/a']);
  assert.equal(await page.locator('.mcard.lead').count(), 0);
  await waitForText(page.locator('.ctrlbar > span'), 'VRAM_avail 0.0 GB · headroom 1.0 GB');
  const notice = page.locator('.nofit');
  assert.equal(await notice.locator('.nofit-head').textContent(), 'No model fits this machine');
  assert.match(await notice.locator('p').textContent(), /^Your GPU has about 0\.0 GB free after display headroom/);
  assert.equal(await notice.locator('b').textContent(), '0.0 GB');
  assert.equal(await card(page, 'test/a').locator('.mhead > div').last().textContent(), "won't fit");
  assert.equal(await card(page, 'test/b').locator('.mhead .tag').last().textContent(), 'checksum pending');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('without a GPU the models that fit in memory run on the CPU, and the best of them leads', async () => {
  writeFileSync(gpu.env.VARNO_FAKE_SMI_OUTPUT, '');
  writeCatalog(varno, entries());
  const { page } = await openBrowser();
  const lead = page.locator('.mcard.lead');
  await waitForText(lead.locator('.qrow .verdict').first(), 'CPU ONLY');
  assert.match(await lead.locator('.leadbanner').textContent(), /^Best that runs on your machine — no model fully fits your GPU/);
  assert.deepEqual(await badges(card(page, 'test/small')), ['CPU ONLY', 'CPU ONLY']);
  assert.equal(await page.locator('.ctrlbar > span').textContent(), 'VRAM_avail 0 GB · headroom 1.0 GB');
  await assertAccessible(page, 'the model browser without a GPU');
  await assertAccessible(page, 'the model browser without a GPU, a row under the pointer', { hover: lead.locator('.qrow').first() });
  gpu.set(CARD);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('ranking, install pick and figures by rule', async () => {
  const m = {
    ...(await importModule('src/views/browser/fitRanking.ts')),
    ...(await importModule('src/views/browser/browserFigures.ts')),
  };
  const pin = 'C'.repeat(64);
  const entry = (id, quants) => ({ id, quants: quants.map(([label, bytes, sha256 = pin]) => ({ label, bytes, sha256 })) });
  const vmap = (rows) => new Map(rows.map(([id, label, verdict]) => [`${id}|${label}`, { modelId: id, quantLabel: label, verdict }]));
  const rank = (entries, rows) => {
    const r = m.rankEntries(entries, vmap(rows));
    return [r.tier, (r.lead ? [r.lead, ...r.rest] : r.rest).map((e) => e.id).join(',')];
  };
  // Best verdict first, then the size of the largest quant with it; ties keep catalog order.
  assert.deepEqual(
    rank(
      [entry('a', [['Q', GIB]]), entry('b', [['Q', 2 * GIB]]), entry('c', [['Q', GIB]]), entry('d', [['Q', 9 * GIB]])],
      [['a', 'Q', 'FITS_FULLY'], ['b', 'Q', 'FITS_FULLY'], ['c', 'Q', 'FITS_FULLY'], ['d', 'Q', 'FITS_TIGHT']],
    ),
    ['fits', 'b,a,c,d'],
  );
  assert.deepEqual(rank([entry('a', [['Q', GIB]]), entry('b', [['Q', GIB]])], [['b', 'Q', 'CPU_ONLY']]), ['runs', 'b,a']);
  assert.deepEqual(rank([entry('a', [['Q', GIB]])], [['a', 'Q', 'UNVERIFIED_ARCH']]), [null, 'a']);
  assert.deepEqual(rank([entry('a', [['Q', GIB]]), entry('b', [['Q', GIB]])], []), [null, 'a,b']);
  assert.deepEqual(
    rank([entry('x', [['Q', GIB]]), entry('y', [['Q', 5 * GIB]])], [['x', 'Q', 'EXCEEDS_MACHINE'], ['y', 'Q', 'UNVERIFIED_ARCH']]),
    [null, 'y,x'],
  );

  // The pick is the lowest-ranked pinned quant that is not EXCEEDS_MACHINE, the first on a tie.
  const both = entry('e', [['Q4_K_M', GIB], ['Q8_0', 2 * GIB]]);
  const full = vmap([['e', 'Q4_K_M', 'FITS_FULLY'], ['e', 'Q8_0', 'FITS_FULLY']]);
  assert.equal(m.installPick(both, full).label, 'Q4_K_M');
  assert.equal(m.installPick(entry('e', [['Q4_K_M', GIB, ' ' + 'ab'.repeat(32) + ' '], ['Q8_0', 2 * GIB]]), full).label, 'Q4_K_M');
  assert.equal(m.installPick(entry('e', [['Q4_K_M', GIB, 'a'.repeat(63)], ['Q8_0', 2 * GIB]]), full).label, 'Q8_0');
  assert.equal(m.installPick(entry('e', [['Q4_K_M', GIB, 'g'.repeat(64)], ['Q8_0', 2 * GIB, 'a'.repeat(65)]]), full), null);
  assert.equal(m.installPick(both, vmap([['e', 'Q4_K_M', 'EXCEEDS_MACHINE'], ['e', 'Q8_0', 'GPU_CPU_SPLIT']])).label, 'Q8_0');
  assert.equal(m.installPick(both, vmap([])), null);

  const rec = (receivedBytes, totalBytes) => ({ receivedBytes, totalBytes });
  assert.deepEqual([rec(0, 0), rec(37, 100), rec(999, 1000), rec(120, 100)].map(m.downloadPercent), [0, 37, 99, 100]);
  assert.deepEqual(m.CONTEXT_CHOICES.map(m.contextLabel), ['2k', '4k', '8k', '16k', '32k']);
  const machine = (totalVramBytes, vramFreeBytes) => ({ gpus: [{ totalVramBytes, telemetry: { vramFreeBytes } }] });
  assert.equal(m.vramAvailText(null), '0');
  assert.equal(m.vramAvailText({ gpus: [] }), '0');
  assert.equal(m.vramAvailText(machine(24 * GIB, 10 * GIB)), '7.6');
  assert.equal(m.vramAvailText(machine(8 * GIB, 0.5 * GIB)), '0.0');
});

test('the browser state: what each action changes, and the actions that change nothing', async () => {
  const { browserReducer, INITIAL_BROWSER_STATE: start } = await importModule('src/views/browser/browserState.ts');
  const run = (actions, from = start) => actions.reduce(browserReducer, from);
  const entry = { id: 'm', quants: [{ label: 'Q', bytes: GIB, sha256: 'a'.repeat(64) }] };
  const catalog = { entries: [entry], source: 'huggingface', verifiedSignature: 'verified', revision: 7 };
  const verdicts = [{ modelId: 'm', quantLabel: 'Q', verdict: 'FITS_FULLY' }];
  const downloads = [{ id: 'd', modelId: 'm', quantLabel: 'Q', status: 'active' }];
  const shown = run([{ type: 'loadAnswered', catalog, verdicts }]);
  const visit = run(
    [
      { type: 'rowOpened', key: 'm|Q' },
      { type: 'downloadStarting', key: 'm|Q' },
      { type: 'statusLoaded', status: { discovering: true, revision: 7 } },
    ],
    shown,
  );
  const failed = run([{ type: 'loadAnswered', catalog: null, verdicts: null }]);

  // [what, from, actions, the fields that change]
  const changes = [
    ['catalog and verdicts land; loading ends', start, [{ type: 'loadAnswered', catalog, verdicts }],
      { entries: [entry], catMeta: { source: 'huggingface', verified: 'verified' }, revision: 7, verdicts, loading: false }],
    ['a failed catalog answer keeps the entries; the verdicts land', shown, [{ type: 'loadAnswered', catalog: null, verdicts: [] }],
      { verdicts: [] }],
    ['both answers failed: loading ends alone', start, [{ type: 'loadAnswered', catalog: null, verdicts: null }], { loading: false }],
    ['a load with no entries to show is loading', failed, [{ type: 'loadStarted' }], { loading: true }],
    ['downloads', start, [{ type: 'downloadsLoaded', downloads }], { downloads }],
    ['the library as quant keys', start, [{ type: 'libraryLoaded', models: [{ modelId: 'm', quantLabel: 'Q' }] }],
      { installed: new Set(['m|Q']) }],
    ['a newer revision reloads', shown, [{ type: 'statusLoaded', status: { discovering: true, revision: 8 } }],
      { discovering: true, revision: 8, reload: 1 }],
    ['a status without discovering ends it', visit, [{ type: 'statusLoaded', status: { revision: null } }], { discovering: false }],
    ['a context choice', start, [{ type: 'contextChosen', ctx: 16384 }], { ctx: 16384 }],
    ['the q8_0 switch, twice', start, [{ type: 'kvToggled' }, { type: 'kvToggled' }], {}],
    ['one open row for the page', visit, [{ type: 'rowOpened', key: 'n|Q' }], { openQ: 'n|Q' }],
    ['the open row closed', visit, [{ type: 'rowOpened', key: null }], { openQ: null }],
    ['a second start takes the busy mark over; the first answer clears it', shown,
      [{ type: 'downloadStarting', key: 'a|Q' }, { type: 'downloadStarting', key: 'b|Q' }], { busyKey: 'b|Q' }],
    ['an answer clears the mark', visit, [{ type: 'downloadAnswered' }], { busyKey: null }],
    ['a started record joins the list first, in flight', run([{ type: 'downloadsLoaded', downloads }], visit),
      [{ type: 'downloadAnswered', started: { ...downloads[0], id: 'e' } }],
      { busyKey: null, downloads: [{ ...downloads[0], id: 'e' }, ...downloads] }],
    ['a start answered with a record shown takes its place', run([{ type: 'downloadsLoaded', downloads }], visit),
      [{ type: 'downloadAnswered', started: { ...downloads[0], status: 'queued' } }],
      { busyKey: null, downloads: [{ ...downloads[0], status: 'queued' }] }],
    ['leaving keeps data and choices; the visit\'s own start afresh', visit, [{ type: 'pageLeft' }],
      { openQ: null, busyKey: null, discovering: false }],
    ['left with nothing shown, the next visit opens loading', failed, [{ type: 'pageLeft' }], { loading: true }],
  ];
  for (const [what, from, actions, changed] of changes) assert.deepEqual(run(actions, from), { ...from, ...changed }, what);
  assert.equal(run([{ type: 'kvToggled' }]).kv, true);

  // What changes nothing hands back the same state, so the page is not drawn again for it.
  const same = [
    ['a load while entries are shown', shown, { type: 'loadStarted' }],
    ['the same download answer', run([{ type: 'downloadsLoaded', downloads }]), { type: 'downloadsLoaded', downloads }],
    ['a library answer of the same keys', run([{ type: 'libraryLoaded', models: [{ modelId: 'm', quantLabel: 'Q' }] }]),
      { type: 'libraryLoaded', models: [{ id: 'x', modelId: 'm', quantLabel: 'Q' }] }],
    ['the same revision', visit, { type: 'statusLoaded', status: { discovering: true, revision: 7 } }],
    ['an older revision', visit, { type: 'statusLoaded', status: { discovering: true, revision: 3 } }],
    ['no revision', visit, { type: 'statusLoaded', status: { discovering: true, revision: null } }],
    ['the context chosen again', start, { type: 'contextChosen', ctx: 4096 }],
    ['the open row opened again', visit, { type: 'rowOpened', key: 'm|Q' }],
    ['an answer with no mark', shown, { type: 'downloadAnswered' }],
  ];
  for (const [what, from, action] of same) assert.equal(browserReducer(from, action), from, what);
});
