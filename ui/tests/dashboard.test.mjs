// The dashboard against the real program: the stand-in GPU tool's figures as the 1 s poll brings them,
// a machine without a GPU, the benchmark refused without a model and run against the stand-in inference
// server; and the page's own figure rules.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { assertAccessible } from './support/axe.mjs';
import { importModule } from './support/bundle.mjs';
import { answerDialogs } from './support/dialogs.mjs';
import { browser, gpu, startProgram, stopProgram, varno } from './support/session.mjs';
import { openPage, recordApiRequests, startRuntime, waitFor, waitForText } from './support/varno.mjs';

const CARD = {
  name: 'NVIDIA GeForce RTX 4070 Laptop GPU',
  totalMiB: 8192,
  usedMiB: 2048,
  freeMiB: 6144,
  utilization: 12,
  temperature: 51,
  power: 35.5,
  coreClock: 1605,
  memClock: 8001,
};
const GIB = 1024 ** 3;
const TIB = 1024 ** 4;

before(() => startProgram({ card: CARD, llama: true }));
after(stopProgram);

test('figure rules: headroom, PCI address, drive sizes', async () => {
  const { headroomGib, pciText, diskFreeText } = await importModule('src/views/dashboard/dashboardFigures.ts');
  assert.equal(headroomGib(24 * GIB).toFixed(1), '2.4');
  assert.equal(headroomGib(6 * GIB).toFixed(1), '1.0');
  assert.equal(headroomGib(0).toFixed(1), '1.0');
  assert.equal(pciText('0000:0a:00.0'), 'PCI 0a:00.0');
  assert.equal(pciText(null), '');
  assert.equal(pciText(''), '');
  assert.equal(diskFreeText(1.5 * TIB, 2 * TIB), '1.5 / 2.0 TB free');
  assert.equal(diskFreeText(100 * GIB, 512 * GIB), '100.0 / 512.0 GB free');
});

const specValue = (page, key) => page.locator('.gpucard .specr', { hasText: key }).locator('.specv');
const metric = (page, key) => page.locator('.metric', { hasText: key });

test('the GPU card, VRAM ring and tiles follow the poll; without a GPU the card says so', async () => {
  const page = await openPage(browser, { onboarded: true });
  await waitForText(page.locator('.gpuname'), 'GeForce RTX 4070 Laptop GPU');
  assert.equal(await page.locator('.eyebrow').textContent(), 'Hardware · live at 1\u00a0Hz');
  const hw = (await varno.call('GET', '/api/hardware')).data;
  const g = hw.gpus[0];
  assert.equal(await specValue(page, 'Architecture').textContent(), `${g.architecture ?? '—'} · CC ${g.computeCapability ?? '?'}`);
  assert.equal(await specValue(page, 'Driver / CUDA').textContent(), `${g.driverVersion ?? '?'} · ${g.cudaVersion ?? '?'}`);
  assert.equal(await specValue(page, 'Total VRAM').textContent(), '8.0 GB');
  assert.equal(await specValue(page, 'Temperature').textContent(), '51 °C');
  assert.equal(await specValue(page, 'Power draw').textContent(), '36 W');
  assert.equal(await specValue(page, 'Core / Mem clock').textContent(), '1605 · 8001 MHz');
  assert.deepEqual(await page.locator('.legrow > div > div:first-child').allTextContents(), [
    '2.0 GB used',
    '1.0 GB reserved',
    '6.0 GB free',
  ]);
  assert.equal(await metric(page, 'GPU util').locator('.mbig').textContent(), '12');
  assert.equal(await metric(page, 'GPU util').locator('.barfill').evaluate((el) => el.style.width), '12%');
  assert.equal(
    await metric(page, 'CPU').locator('.mtop .faint').textContent(),
    `${hw.cpu.coreCount}c · ${hw.cpu.threadCount}T`,
  );

  // The ring: used arc a quarter of the circle, the reserved arc starting where it ends.
  const c = 2 * Math.PI * 66;
  const ring = await page.evaluate(() =>
    ['.ringused', '.ringrsv'].map((sel) => {
      const el = document.querySelector(sel);
      return [el.getAttribute('stroke-dasharray'), el.getAttribute('stroke-dashoffset')];
    }),
  );
  assert.deepEqual(ring[0][0].split(' ').map(Number), [c / 4, c]);
  assert.deepEqual(ring[1][0].split(' ').map(Number), [c / 8, c]);
  assert.equal(Number(ring[1][1]), -c / 4);

  // Drives: at most three, the first labelled "system".
  const drives = page.locator('.g2 .panel').nth(1).locator('.specr');
  await waitFor(async () => (await drives.count()) === Math.min(3, hw.disks.length), { what: 'the drive rows' });
  if (hw.disks.length > 0) {
    assert.equal(await drives.first().locator('.speck').textContent(), `${hw.disks[0].mount} · system`);
  }

  await assertAccessible(page, 'the dashboard');

  // The next probes read other figures: the page follows.
  gpu.set({ ...CARD, usedMiB: 6144, freeMiB: 2048, utilization: 87, temperature: 70.4 });
  await waitForText(page.locator('.legrow > div > div:first-child').first(), '6.0 GB used');
  await waitForText(metric(page, 'GPU util').locator('.mbig'), '87');
  assert.equal(await specValue(page, 'Temperature').textContent(), '70 °C');

  // No GPU any more: the card and the ring fall back; CPU, RAM and drives stay real.
  writeFileSync(gpu.env.VARNO_FAKE_SMI_OUTPUT, '');
  await waitForText(page.locator('.gpucard .gpuname'), 'No supported GPU');
  assert.match(await page.locator('.gpucard').textContent(), /NVML found no NVIDIA GPU \(or compute capability < 5\.0\)/);
  assert.deepEqual(await page.locator('.legrow > div > div:first-child').allTextContents(), [
    '0.0 GB used',
    '1.0 GB reserved',
    '0.0 GB free',
  ]);
  assert.equal(await page.locator('.ringrsv').getAttribute('stroke-dasharray'), `0 ${c}`);
  assert.equal(await metric(page, 'GPU util').locator('.mbig').textContent(), '0');
  assert.match(await metric(page, 'System RAM').locator('.mtop .faint').textContent(), /^of \d+\.\d GB$/);
  await assertAccessible(page, 'the dashboard without a GPU');
  gpu.set(CARD);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the benchmark needs a running model, then shows the measured rates', async () => {
  const page = await openPage(browser, { onboarded: true });
  const requests = recordApiRequests(page);
  const button = page.locator('.g2 .panel').first().locator('button');
  await waitForText(button, '↻ Re-run benchmark');
  const figures = page.locator('.g2 .panel').first().locator('.mbig');
  assert.deepEqual(await figures.allTextContents(), ['—', '—']);

  const dialogs = answerDialogs(page);
  await button.click();
  await waitFor(() => dialogs.length === 1, { what: 'the alert' });
  assert.deepEqual(dialogs, ['Load a model first (Library → Load & Chat).']);
  assert.equal(requests.filter((u) => u.includes('/api/runtime/benchmark')).length, 0);

  // A running model: its quant in the header; the stand-in answers 14 prompt tokens in 7 ms and
  // 128 generated in 1600 ms.
  await startRuntime(varno, { modelId: 'org/bench-model', quantLabel: 'Q4_K_M' });
  const tag = page.locator('.g2 .panel').first().locator('.tag');
  await waitForText(tag, 'Q4_K_M');
  const sent = page.waitForRequest((req) => req.url().endsWith('/api/runtime/benchmark'));
  await button.click();
  assert.deepEqual(JSON.parse((await sent).postData()), {
    modelId: 'org/bench-model',
    quantLabel: 'Q4_K_M',
    contextLength: 4096,
  });
  await waitFor(async () => JSON.stringify(await figures.allTextContents()) === '["80","2000"]', {
    what: 'the benchmark figures',
  });
  assert.equal(await button.textContent(), '↻ Re-run benchmark');

  // The model stops: the tag goes, the result stays.
  await varno.call('POST', '/api/runtime/stop');
  await waitFor(async () => (await tag.count()) === 0, { what: 'the quant tag to go' });
  assert.deepEqual(await figures.allTextContents(), ['80', '2000']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
