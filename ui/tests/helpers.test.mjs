// The shared display helpers, the fit query, the frame's figures and the news of downloads, run in Node from
// their sources.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { importModule } from './support/bundle.mjs';

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;
let format;
let client;
let figures;

before(async () => {
  format = await importModule('src/shared/format.ts');
  client = await importModule('src/api/client.ts');
  figures = await importModule('src/frame/figures.ts');
});

test('formatGb and formatSize', () => {
  const gb = [
    [0, '0.0'],
    [1.25 * GIB, '1.3'], // an exact half goes up
    [1.24 * GIB, '1.2'],
    [24 * GIB, '24.0'],
    [8188 * MIB, '8.0'],
  ];
  for (const [bytes, want] of gb) assert.equal(format.formatGb(bytes), want, `formatGb(${bytes})`);
  const size = [
    [1073741823, '1024 MB'],
    [1073741824, '1.0 GB'],
    [807403520, '770 MB'],
    [1.5 * MIB, '2 MB'], // whole MiB, half upwards
    [0, '0 MB'],
    [5 * GIB, '5.0 GB'],
  ];
  for (const [bytes, want] of size) assert.equal(format.formatSize(bytes), want, `formatSize(${bytes})`);
});

test('isPinnedSha256', () => {
  const hex = 'a'.repeat(32) + '0123456789abcdef'.repeat(2);
  const cases = [
    [hex, true],
    [`  ${hex}\n`, true],
    [hex.toUpperCase(), true],
    [hex.slice(1), false],
    [hex + 'a', false],
    [hex.slice(1) + 'g', false],
    ['', false],
    ['todo', false],
    [undefined, false],
    [null, false],
  ];
  for (const [text, want] of cases) assert.equal(format.isPinnedSha256(text), want, `isPinnedSha256(${text})`);
});

test('fit query leaves out 0 and absent values', () => {
  const cases = [
    [[4096, 2], '?ctx=4096&kvTypeBytes=2'],
    [[0, 2], '?kvTypeBytes=2'],
    [[8192, 0], '?ctx=8192'],
    [[undefined, 1], '?kvTypeBytes=1'],
    [[0, 0], ''],
    [[], ''],
  ];
  for (const [args, want] of cases) assert.equal(client.fitQuery(...args), want, `fitQuery(${args})`);
  // Outside the desktop window the API is the page's own origin.
  assert.equal(client.apiBase, '');
  assert.equal(client.api.agentUrl(), '/api/chat/agent');
});

test('frame figures: short GPU name and VRAM', () => {
  const snap = (gpus) => ({ gpus, cpu: {}, ram: {}, disks: [], primaryGpuIndex: gpus.length ? 0 : null });
  const gpu = (name, used = 0, total = 0) => ({ name, totalVramBytes: total, telemetry: { vramUsedBytes: used } });
  const names = [
    ['NVIDIA GeForce RTX 4070 Laptop GPU', 'RTX 4070'],
    ['nvidia geforce rtx 3060 laptop gpu', 'rtx 3060'],
    ['NVIDIA RTX A4000', 'NVIDIA RTX A4000'],
    ['NVIDIA GeForce NVIDIA GeForce X Laptop GPU Laptop GPU', 'NVIDIA GeForce X Laptop GPU'],
  ];
  for (const [name, want] of names) assert.equal(figures.shortGpuName(snap([gpu(name)])), want, name);
  assert.equal(figures.shortGpuName(null), 'No GPU');
  assert.equal(figures.shortGpuName(snap([])), 'No GPU');

  assert.deepEqual(figures.vramFigures(null), { used: '0', total: '0', percent: 0 });
  assert.deepEqual(figures.vramFigures(snap([])), { used: '0', total: '0', percent: 0 });
  assert.deepEqual(figures.vramFigures(snap([gpu('g', 0, 0)])), { used: '0.0', total: '0.0', percent: 0 });
  assert.deepEqual(figures.vramFigures(snap([gpu('g', 6 * GIB, 24 * GIB)])), { used: '6.0', total: '24.0', percent: 25 });
});

test('download news: an end is told once, of a download seen in flight in any list before', async () => {
  const { downloadNews } = await importModule('src/shared/downloadNews.ts');
  const d = (id, status) => ({ id, status, modelId: 'org/m', quantLabel: id });
  // Each list in turn, with what it tells.
  const lists = [
    // What had ended before the first list is not told.
    [[d('a', 'active'), d('old', 'completed')], ''],
    // A list that leaves "a" out keeps it in flight.
    [[d('b', 'queued'), d('c', 'paused')], ''],
    [[d('a', 'completed'), d('b', 'quarantined'), d('c', 'cancelled')], 'Download finished: org/m · a. Download failed: org/m · b'],
    [[d('a', 'completed'), d('c', 'failed')], ''],
    [[d('e', 'active')], ''],
    [[d('e', 'failed')], 'Download failed: org/m · e'],
  ];
  let inFlight = new Set();
  for (const [list, want] of lists) {
    const told = downloadNews(inFlight, list);
    assert.equal(told.news, want, JSON.stringify(list));
    inFlight = told.inFlight;
  }
});
