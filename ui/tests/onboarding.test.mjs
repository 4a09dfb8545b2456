// The first-run screen against the real program: the probe summary, the computed best pick from a
// discovered catalog, its install (a real download from the local file server) and the move to the
// model browser, a refused install, a machine without a GPU; and the pick's rules.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { assertAccessible } from './support/axe.mjs';
import { importModule } from './support/bundle.mjs';
import { answerDialogs } from './support/dialogs.mjs';
import { GIB, catalogEntry, ggufFile, paperQuant, writeCatalog } from './support/models.mjs';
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

const CARD = { name: 'NVIDIA GeForce RTX 4070 Laptop GPU', totalMiB: 8192, freeMiB: 6144, usedMiB: 2048 };
let small;

before(async () => {
  await startProgram({ card: CARD, files: true });
  small = catalogEntry({ id: 'test/small', quants: [files.add('small.gguf', ggufFile({ rows: 16384 })).quant('Q4_K_M')] });
});

after(stopProgram);

test('the best pick: verdict first, then the larger file, then catalog order; pinned only', async () => {
  const { bestPick } = await importModule('src/views/onboarding/OnboardingView.tsx');
  const pin = 'b'.repeat(64);
  const entry = (id, quants) => ({ id, quants: quants.map(([label, bytes, sha256 = pin]) => ({ label, bytes, sha256 })) });
  const verdict = (modelId, quantLabel, v) => ({ modelId, quantLabel, verdict: v, nGpuLayers: 1 });
  const pickOf = (entries, verdicts) => {
    const p = bestPick(entries, verdicts);
    return p && `${p.entry.id}|${p.quant.label}`;
  };
  const cases = [
    ['full beats tight', [entry('a', [['T', 20 * GIB]]), entry('b', [['F', GIB]])], [['a', 'T', 'FITS_TIGHT'], ['b', 'F', 'FITS_FULLY']], 'b|F'],
    ['larger among equals', [entry('a', [['S', GIB], ['L', 2 * GIB]])], [['a', 'S', 'FITS_FULLY'], ['a', 'L', 'FITS_FULLY']], 'a|L'],
    ['earlier on a tie', [entry('a', [['X', GIB]]), entry('b', [['Y', GIB]])], [['a', 'X', 'GPU_CPU_SPLIT'], ['b', 'Y', 'GPU_CPU_SPLIT']], 'a|X'],
    ['cpu only still picked', [entry('a', [['C', GIB]])], [['a', 'C', 'CPU_ONLY']], 'a|C'],
    ['never exceeds or unverified', [entry('a', [['E', GIB], ['U', GIB]])], [['a', 'E', 'EXCEEDS_MACHINE'], ['a', 'U', 'UNVERIFIED_ARCH']], null],
    [
      'unpinned never',
      [entry('a', [['P', GIB, ''], ['Q', GIB, 'todo'], ['R', GIB, 'c'.repeat(63)], ['S', 1]])],
      [['a', 'P', 'FITS_FULLY'], ['a', 'Q', 'FITS_FULLY'], ['a', 'R', 'FITS_FULLY'], ['a', 'S', 'CPU_ONLY']],
      'a|S',
    ],
    ['no verdict, no pick', [entry('a', [['F', GIB]])], [], null],
  ];
  for (const [name, entries, verdicts, expected] of cases) {
    assert.equal(pickOf(entries, verdicts.map((v) => verdict(...v))), expected, name);
  }
});

const rows = (page) => page.locator('.onb .prober span').allTextContents();

test('first run: the probe summary, the best pick, its install and the move to the browser', async () => {
  writeCatalog(varno, [
    catalogEntry({ id: 'test/tight-big', quants: [paperQuant('Q4_K_M', 3.2 * GIB)] }),
    small,
    catalogEntry({ id: 'test/unpinned', quants: [paperQuant('Q4_K_M', 2 * GIB, '')] }),
  ]);
  const page = await openPage(browser, { before: (p) => (p.requests = recordApiRequests(p)) });
  const onb = page.locator('.onb');
  await waitForText(onb.locator('.bestpick .serif'), 'test/small · Q4_K_M');
  assert.ok(page.requests.some((u) => u.endsWith('/api/fit/verdicts?ctx=4096&kvTypeBytes=2')), page.requests.join(' '));
  assert.equal(await onb.locator('.bestpick .mono').textContent(), '4 MB · FITS FULLY · 2 GPU layers');
  const label = onb.locator('.bestpick .verdict');
  assert.equal(await label.textContent(), 'FITS FULLY');
  assert.match(await label.getAttribute('style'), /color: var\(--v-full\)/);
  assert.deepEqual(await onb.locator('.stepdot').evaluateAll((els) => els.map((e) => e.className)), [
    'stepdot on',
    'stepdot on',
    'stepdot',
  ]);
  await assertAccessible(page, 'the first-run screen');

  const hw = (await varno.call('GET', '/api/hardware')).data;
  const g = hw.gpus[0];
  const gb = (n) => (Math.round((n / GIB) * 10) / 10).toFixed(1);
  await waitFor(async () => (await rows(page)).length === 3 && !(await rows(page))[1].startsWith('Probing'), {
    what: 'the probe rows',
  });
  assert.deepEqual(await rows(page), [
    `NVIDIA GeForce RTX 4070 Laptop GPU — ${g.architecture ?? ''}, 8.0 GB VRAM`,
    `${hw.cpu.brand} · ${hw.cpu.threadCount} threads · ${gb(hw.ram.totalBytes)} GB RAM`,
    `Driver ${g.driverVersion ?? '?'} · CUDA ${g.cudaVersion ?? '?'} · llama-server ready`,
  ]);

  const install = onb.getByRole('button', { name: /^Install/ });
  assert.equal(await install.textContent(), 'Install this model · 4 MB');
  await install.click();
  await waitForText(install, 'Install started ✓');
  assert.equal(await install.isDisabled(), true);
  // Shortly after, the screen closes on the model browser, with the flag stored.
  await waitFor(async () => (await onb.count()) === 0, { what: 'the screen to close' });
  assert.equal(await page.locator('.navitem.on').getAttribute('title'), 'Model browser');
  assert.equal(await page.evaluate(() => localStorage.getItem('varno_onboarded')), 'true');
  const list = (await varno.call('GET', '/api/downloads')).data;
  assert.deepEqual(
    list.map((d) => `${d.modelId}|${d.quantLabel}`),
    ['test/small|Q4_K_M'],
  );
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a refused install alerts and stays; without a GPU the summary and the pick fall back', async () => {
  writeCatalog(varno, [small]);
  const page = await openPage(browser, { onboarded: true });
  // In the light theme this time.
  await page.getByRole('button', { name: 'Toggle theme' }).click();
  await page.getByRole('button', { name: 'Re-run first-run' }).click();
  const onb = page.locator('.onb');
  const install = onb.getByRole('button', { name: /^Install/ });
  await waitForText(install, 'Install this model · 4 MB');
  assert.equal(await page.locator('.vrn').getAttribute('class'), 'vrn light');
  await assertAccessible(page, 'the first-run screen');

  // The catalog loses the entry behind the screen's back: the server refuses the start.
  writeCatalog(varno, []);
  const dialogs = answerDialogs(page);
  await install.click();
  await waitFor(() => dialogs.length === 1, { what: 'the alert' });
  assert.equal(dialogs[0], 'Could not start: no such model/quant in the verified catalog');
  await waitFor(async () => !(await install.isDisabled()), { what: 'the install button again' });
  assert.equal(await install.textContent(), 'Install this model · 4 MB');
  assert.equal(await onb.count(), 1);

  // The GPU goes away: the summary follows the poll at once, the pick only at the next opening.
  writeFileSync(gpu.env.VARNO_FAKE_SMI_OUTPUT, '');
  await waitFor(async () => (await rows(page))[0] === 'No supported NVIDIA GPU — verdicts fall back to RAM', {
    what: 'the GPU row to fall back',
  });
  assert.equal((await rows(page))[2], 'Runtime ready');
  await onb.getByRole('button', { name: 'Skip — explore with zero models' }).click();
  assert.equal(await onb.count(), 0);

  writeCatalog(varno, [small]);
  await page.getByRole('button', { name: 'Re-run first-run' }).click();
  await waitForText(onb.locator('.bestpick .mono'), '4 MB · CPU ONLY · 0 GPU layers');
  assert.equal(await onb.locator('.bestpick .verdict').textContent(), 'CPU ONLY');
  assert.match(await onb.locator('.bestpick .verdict').getAttribute('style'), /color: var\(--v-full\)/);

  // Nothing fits any more: no pick, no install button, and skip still works.
  writeCatalog(varno, [catalogEntry({ id: 'test/huge', quants: [paperQuant('Q4_K_M', 4096 * GIB)] })]);
  await onb.getByRole('button', { name: 'Skip — explore with zero models' }).click();
  const verdicts = page.waitForResponse((r) => r.url().includes('/api/fit/verdicts'));
  await page.getByRole('button', { name: 'Re-run first-run' }).click();
  await verdicts;
  // One more poll answer, so the answers above have been drawn.
  await page.waitForResponse((r) => r.url().endsWith('/api/hardware'));
  await waitForText(
    onb.locator('.bestpick > div'),
    'No downloadable catalog model fits yet — you can still explore with zero models.',
  );
  assert.equal(await onb.getByRole('button', { name: /^Install/ }).count(), 0);
  gpu.set(CARD);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the first-run screen from the keyboard: the focus moves in as it opens and on to the page as it closes; Escape skips', async () => {
  const keyed = catalogEntry({
    id: 'test/keyed',
    quants: [files.add('keyed.gguf', ggufFile({ rows: 16384 })).quant('Q4_K_M', 'rate=2000000')],
  });
  writeCatalog(varno, [keyed]);
  const page = await openPage(browser);
  const onb = page.locator('.onb');
  const install = onb.getByRole('button', { name: /^Install/ });
  const skip = onb.getByRole('button', { name: 'Skip — explore with zero models' });
  const rerun = page.getByRole('button', { name: 'Re-run first-run' });

  // Opening: the first of the screen's buttons has the focus.
  await waitForText(install, 'Install this model · 4 MB');
  await waitFor(() => focusedOn(install), { what: 'the focus on the install button' });
  assert.equal(await ringShown(install), true);
  // Escape skips: the flag is stored, and the focus, with its ring, is on the dashboard's first control.
  await page.keyboard.press('Escape');
  await onb.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('varno_onboarded')), 'true');
  await waitFor(() => focusedOn(rerun), { what: 'the focus on the dashboard' });
  assert.equal(await ringShown(rerun), true);

  // Opened again from there, Skip and Escape both give the focus back to the button that opened it.
  for (const close of ['Skip', 'Escape']) {
    await page.keyboard.press('Enter');
    await waitFor(() => focusedOn(install), { what: 'the focus in the screen' });
    if (close === 'Skip') {
      await page.keyboard.press('Tab');
      assert.equal(await focusedOn(skip), true);
      await page.keyboard.press('Enter');
    } else {
      await page.keyboard.press('Escape');
    }
    await onb.waitFor({ state: 'detached' });
    await waitFor(() => focusedOn(rerun), { what: `the focus back after ${close}` });
  }

  // An install closes the screen on the model browser, whose first control takes the focus; the
  // browser tells of the download's end.
  await page.keyboard.press('Enter');
  await waitFor(() => focusedOn(install), { what: 'the focus in the screen' });
  await page.keyboard.press('Enter');
  await onb.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.navitem.on').getAttribute('title'), 'Model browser');
  await waitFor(() => focusedOn(page.locator('.ctrlbar button').first()), { what: 'the focus on the browser' });
  const said = await recordAnnouncements(page);
  await waitFor(async () => (await said()).includes('Download finished: test/keyed · Q4_K_M'), {
    what: 'the finished download told',
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
