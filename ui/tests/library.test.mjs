// The library page against the real program: installed models with their local verdicts, loading one
// into the stand-in inference server and going on to the chat, refusals, the two-click delete; running
// downloads from the local file server with pause, resume, cancel and completion; the Ollama store.
import assert from 'node:assert/strict';
import { writeFileSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from './support/axe.mjs';
import { importModule } from './support/bundle.mjs';
import { answerDialogs } from './support/dialogs.mjs';
import { MIB, catalogEntry, ggufFile, ollamaStore, patternBytes, writeCatalog } from './support/models.mjs';
import { browser, files, startProgram, stopProgram, varno } from './support/session.mjs';
import {
  focusedOn,
  liveDotPlace,
  openPage,
  recordAnnouncements,
  ringShown,
  seedInstalledModels,
  waitFor,
  waitForText,
} from './support/varno.mjs';

let store;

before(async () => {
  store = ollamaStore();
  store.model('qwen', '7b', ggufFile({ architecture: 'qwen2' }));
  store.model('future', 'latest', ggufFile({ architecture: 'mamba9' }));
  store.missing('gone', 'latest');
  await startProgram({
    card: { name: 'NVIDIA GeForce RTX 4070 Laptop GPU', totalMiB: 8192, freeMiB: 6144, usedMiB: 2048 },
    llama: true,
    files: true,
    env: { OLLAMA_MODELS: store.root },
  });
});

after(async () => {
  await stopProgram();
  store?.cleanup();
});

/** The library page; with `clock`, on a clock the test controls (it runs until paused). */
async function openLibrary({ clock = false } = {}) {
  const page = await openPage(browser, { onboarded: true, before: clock ? (p) => p.clock.install() : undefined });
  await page.locator('.navitem[title="Library"]').click();
  await waitForText(page.locator('.ptitle'), 'Your models');
  return page;
}

const row = (page, modelId) => page.locator('.libr').filter({ hasText: modelId });
// Installed rows, without the Ollama store's rows (which share their look).
const installedRows = (page) =>
  page.locator('.libr').filter({ hasNot: page.locator('.srcbadge', { hasText: /^ollama$/ }) });

test('installed models: local verdicts, load and chat, refusals, two-click delete', async () => {
  const models = path.join(varno.home, 'models');
  mkdirSync(models, { recursive: true });
  writeFileSync(path.join(models, 'ready.gguf'), ggufFile());
  writeFileSync(path.join(models, 'odd.gguf'), ggufFile({ architecture: 'rwkvx' }));
  await seedInstalledModels(varno, [
    { id: 'ready', modelId: 'org/ready-model', quantLabel: 'Q4_K_M', bytes: 3 * MIB },
    // The row names a known architecture, the file another: the load is refused by the server.
    { id: 'odd', modelId: 'org/odd-file', quantLabel: 'Q8_0', bytes: 1024 * MIB },
    // A file that is not there, of an architecture the runtime does not know.
    { id: 'newer', modelId: 'org/newer', quantLabel: 'Q5_K_M', architecture: 'mamba9', source: 'adopted' },
  ]);
  const page = await openLibrary();
  // Newest first, as the server lists them.
  await waitFor(async () => (await installedRows(page).count()) === 3, { what: 'three installed rows' });
  assert.deepEqual(await installedRows(page).locator('.fx.ac').allTextContents(), [
    'org/neweradopted',
    'org/odd-filedownloaded',
    'org/ready-modeldownloaded',
  ]);
  assert.equal(await page.locator('.mono', { hasText: /^Installed · / }).textContent(), 'Installed · 3 models · 2.0 GB');
  assert.equal(await page.locator('.panel', { hasText: 'No models yet' }).count(), 0);

  const ready = row(page, 'org/ready-model');
  await waitForText(ready.locator('.verdict'), 'FITS FULLY');
  assert.equal(await ready.locator('.srcbadge').getAttribute('class'), 'srcbadge');
  assert.equal(await ready.locator('.mono').nth(1).textContent(), 'Q4_K_M · 3 MB');
  assert.equal(await ready.locator('.mono').first().textContent(), path.join(models, 'ready.gguf'));
  await waitForText(row(page, 'org/odd-file').locator('.verdict'), 'UNVERIFIED ARCH');

  // No file to read: the verdict stays "…"; the unknown architecture cannot be loaded, only deleted.
  const newer = row(page, 'org/newer');
  assert.equal(await newer.locator('.srcbadge').getAttribute('class'), 'srcbadge adopt');
  assert.equal(await newer.locator('.mono.faint').last().textContent(), '…');
  const blocked = newer.getByRole('button', { name: 'Needs newer runtime' });
  assert.equal(await blocked.isDisabled(), true);
  assert.equal(await newer.getByRole('button', { name: 'Load & chat' }).count(), 0);
  await assertAccessible(page, 'the library');

  // A refused load shows the server's text and stays on the page.
  const dialogs = answerDialogs(page);
  await row(page, 'org/odd-file').getByRole('button', { name: 'Load & chat' }).click();
  await waitFor(() => dialogs.length === 1, { what: 'the alert' });
  assert.equal(
    dialogs[0],
    "Failed: architecture 'rwkvx' needs a newer llama.cpp runtime than the bundled one (OLL-6) — not launching",
  );
  assert.equal(await page.locator('.navitem.on').getAttribute('title'), 'Library');

  // Two clicks delete: the file goes, the row goes, the navigation badge follows.
  const badge = page.locator('.navitem .nbadge');
  await waitForText(badge, '3');
  const odd = row(page, 'org/odd-file');
  await odd.getByRole('button', { name: 'Delete' }).click();
  await waitForText(odd.locator('.btn-danger'), 'Confirm delete');
  await odd.getByRole('button', { name: 'Confirm delete' }).click();
  await waitFor(async () => (await odd.count()) === 0, { what: 'the deleted row to go' });
  assert.equal(existsSync(path.join(models, 'odd.gguf')), false);
  await waitForText(badge, '2');
  // Armed and left alone, the button turns back.
  await newer.getByRole('button', { name: 'Delete' }).click();
  await waitForText(newer.locator('.btn-danger'), 'Confirm delete');
  await waitForText(newer.locator('button').last(), 'Delete', { limitMs: 8000 });
  assert.equal(await newer.locator('.btn-danger').count(), 0);

  // Load & chat starts the stand-in inference server and opens the chat page.
  await ready.getByRole('button', { name: 'Load & chat' }).click();
  await waitFor(async () => (await page.locator('.navitem.on').getAttribute('title')) === 'Chat', { what: 'the chat page' });
  const status = await waitFor(
    async () => {
      const s = (await varno.call('GET', '/api/runtime/status')).data;
      if (s.pid) varno.runtimePids.add(s.pid);
      return s.kind === 'running' ? s : null;
    },
    { what: 'the runtime to run' },
  );
  assert.equal(status.modelId, 'org/ready-model');
  assert.equal(status.contextLength, 4096);
  await waitForText(page.locator('.sidecard div').nth(1), 'org/ready-model');
  // The composer has the focus: typed keys go into it, and again once a turn has ended.
  const box = page.locator('.cinput');
  const composerFocused = () => box.evaluate((el) => el === document.activeElement);
  await waitFor(composerFocused, { what: 'the composer to take the focus' });
  await page.keyboard.type('hello');
  assert.equal(await box.inputValue(), 'hello');
  await page.keyboard.press('Enter');
  await waitForText(page.locator('.msg:not(.user) .answer'), /\S/);
  await waitFor(composerFocused, { what: 'the composer to take the focus after the turn' });
  await page.keyboard.type('more');
  assert.equal(await box.inputValue(), 'more');
  assert.deepEqual(page.errors, []);
  await page.context().close();
  await varno.call('POST', '/api/runtime/stop');
});

test('download cards: pause, resume, cancel, and a completed download joins the installed list', async () => {
  const model = files.add('lib.gguf', ggufFile({ rows: 12288 }));
  const big = files.add('big.bin', patternBytes(6 * MIB, 9));
  // Pinned to another file's checksum: quarantined when it has arrived.
  const wrong = { ...files.add('wrong.gguf', ggufFile({ rows: 4096 })).quant('Q2_K', 'rate=400000'), sha256: 'e'.repeat(64) };
  writeCatalog(varno, [
    catalogEntry({
      id: 'test/lib-model',
      quants: [model.quant('Q4_K_M', 'rate=400000'), big.quant('Q8_0', 'rate=200000'), wrong],
    }),
  ]);
  const page = await openLibrary();
  const said = await recordAnnouncements(page);
  const start = async (quantLabel) => {
    const res = await varno.call('POST', '/api/downloads/start', { modelId: 'test/lib-model', quantLabel });
    assert.equal(res.ok, true, res.error);
    return res.data;
  };
  const first = await start('Q4_K_M');
  await start('Q8_0');
  const cards = page.locator('.dlcard');
  await waitFor(async () => (await cards.count()) === 2, { what: 'two download cards' });
  await start('Q2_K');
  await waitFor(async () => (await said()).includes('Download failed: test/lib-model · Q2_K'), {
    what: 'the quarantined download told',
  });
  const q4 = cards.filter({ hasText: 'test/lib-model · Q4_K_M' });
  const q8 = cards.filter({ hasText: 'test/lib-model · Q8_0' });
  assert.match(await q4.textContent(), /downloading · resumable · SHA-256 verified on completion/);
  await assertAccessible(page, 'the library with downloads running');
  // The pulsing dot is out of the row's flow, where the flow would put it: 12 px before the model's name.
  assert.deepEqual(await liveDotPlace(q4.locator('.livedot')), { position: 'absolute', before: 0, after: 12, offCentre: 0 });

  await q4.getByRole('button', { name: 'Pause' }).click();
  await waitForText(q4.locator('.mono.faint').first(), 'paused · resumable · partial kept on disk');
  assert.match(await q4.locator('.mono.faint').last().textContent(), /^\d+ MB \/ 3 MB$/);
  assert.equal(await q4.locator('.dlfill').evaluate((el) => el.style.opacity), '0.5');
  assert.equal(await q4.locator('.livedot').evaluate((el) => getComputedStyle(el).animationName), 'none');

  await q8.getByRole('button', { name: 'Cancel' }).click();
  await waitFor(async () => (await q8.count()) === 0, { what: 'the cancelled card to go' });

  // Resumed, it runs to the end; the card leaves and the model shows among the installed ones.
  await q4.getByRole('button', { name: 'Resume' }).click();
  await waitForText(q4.locator('.mono.faint').first(), 'downloading · resumable · SHA-256 verified on completion');
  await waitFor(async () => (await cards.count()) === 0, { what: 'the finished card to go', limitMs: 30000 });
  const installed = row(page, 'test/lib-model');
  await waitForText(installed.locator('.verdict'), 'FITS FULLY');
  const list = (await varno.call('GET', '/api/downloads')).data;
  assert.equal(list.find((d) => d.id === first.id).status, 'completed');
  // A screen reader heard of both ends, and of nothing else (the cancelled one is the user's own doing).
  assert.deepEqual(await said(), ['Download failed: test/lib-model · Q2_K', 'Download finished: test/lib-model · Q4_K_M']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the Ollama store: rows, statuses and adoption by hard link', async () => {
  const page = await openLibrary();
  const panel = page.locator('.panel', { hasText: 'Ollama' });
  await waitForText(panel.locator('div[style*="font-weight: 600"]'), 'Ollama detected · 3 models, 2 adoptable');
  const qwen = row(page, 'qwen:7b');
  assert.match(await qwen.textContent(), /^qwen:7bollamaqwen2 · same volume ✓/);
  assert.equal(await qwen.locator('.mono.faint').last().textContent(), 'ready');
  const gone = row(page, 'gone:latest');
  assert.equal(await gone.locator('.mono.faint').last().textContent(), 'blob not found on disk');
  assert.equal(await gone.getByRole('button', { name: 'Adopt (hard link)' }).isDisabled(), true);
  const future = row(page, 'future:latest');
  assert.equal(await future.locator('.mono.faint').last().textContent(), 'needs newer runtime');
  assert.equal(await future.getByRole('button', { name: 'Adopt (hard link)' }).isDisabled(), false);

  await qwen.getByRole('button', { name: 'Adopt (hard link)' }).click();
  const adopted = page.locator('.libr').filter({ has: page.locator('.srcbadge.adopt', { hasText: /^adopted$/ }) });
  await waitFor(async () => (await adopted.filter({ hasText: 'qwen:7b' }).count()) === 1, { what: 'the adopted row' });

  assert.match(await adopted.filter({ hasText: 'qwen:7b' }).locator('.mono').first().textContent(), /qwen-7b\.gguf$/);
  await page.getByRole('button', { name: 'Manage adoption →' }).click();
  assert.equal(await page.locator('.navitem.on').getAttribute('title'), 'Privacy & network');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('delete from the keyboard: the focus goes on to the next row; each arm lasts its own 3 s, or until a press on it is over; a refusal says so', async () => {
  for (const m of (await varno.call('GET', '/api/library')).data) await varno.call('POST', `/api/library/delete/${m.id}`);
  // A folder with a file in it where a model file should be: the server cannot remove it.
  const stuck = path.join(varno.home, 'models', 'stuck.gguf');
  mkdirSync(stuck, { recursive: true });
  writeFileSync(path.join(stuck, 'inside'), 'x');
  const at = (s) => `2030-01-01T00:00:0${s}.000Z`;
  await seedInstalledModels(varno, [
    { id: 'k-stuck', modelId: 'org/k-stuck', quantLabel: 'Q4_K_M', path: stuck, installedAt: at(1) },
    { id: 'k-one', modelId: 'org/k-one', quantLabel: 'Q4_K_M', installedAt: at(2) },
    { id: 'k-two', modelId: 'org/k-two', quantLabel: 'Q4_K_M', installedAt: at(3) },
  ]);
  // The page's clock is the test's: it stands still while the arms are timed.
  const page = await openLibrary({ clock: true });
  await waitFor(async () => (await installedRows(page).count()) === 3, { what: 'three installed rows' });
  const deleteOf = (modelId) => row(page, modelId).locator('button').last();

  // Armed, armed elsewhere, armed again 1.5 s later: the first arm's time-out does not end the new arm,
  // which lasts its own 3 s.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1);
  await deleteOf('org/k-two').focus();
  await page.keyboard.press('Enter');
  await waitForText(deleteOf('org/k-two'), 'Confirm delete');
  await deleteOf('org/k-one').focus();
  await page.keyboard.press('Enter');
  await waitForText(deleteOf('org/k-one'), 'Confirm delete');
  assert.equal(await deleteOf('org/k-two').textContent(), 'Delete');
  await page.clock.runFor(1500);
  await deleteOf('org/k-two').focus();
  await page.keyboard.press('Enter');
  await waitForText(deleteOf('org/k-two'), 'Confirm delete');
  await page.clock.runFor(2999);
  assert.equal(await deleteOf('org/k-two').textContent(), 'Confirm delete');
  await page.clock.runFor(1);
  await waitForText(deleteOf('org/k-two'), 'Delete');

  // A press on "Confirm delete" that outlasts the arm holds it until the release (ended under the press,
  // the shorter "Delete" would leave the release beside the button, and the click would be lost).
  // Released elsewhere, it confirms nothing and the arm ends.
  const pressOutlastingTheArm = async (modelId) => {
    const button = deleteOf(modelId);
    await button.click();
    await waitForText(button, 'Confirm delete');
    const box = await button.boundingBox();
    await page.mouse.move(box.x + 3, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(3000);
    assert.equal(await button.textContent(), 'Confirm delete');
  };
  await pressOutlastingTheArm('org/k-one');
  await page.mouse.move(1, 1);
  await page.mouse.up();
  await page.clock.runFor(1);
  await waitForText(deleteOf('org/k-one'), 'Delete');
  await pressOutlastingTheArm('org/k-two');
  await page.mouse.up();
  await page.clock.resume();
  // Confirmed: the row goes, and the focus, with its ring, is on the Delete of the row in its place.
  await waitFor(async () => (await row(page, 'org/k-two').count()) === 0, { what: 'the deleted row to go' });
  await waitFor(() => focusedOn(deleteOf('org/k-one')), { what: 'the focus on the next row' });
  assert.equal(await ringShown(deleteOf('org/k-one')), true);

  // The last row deleted hands the focus to the row before it.
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await row(page, 'org/k-one').count()) === 0, { what: 'the second row to go' });
  await waitFor(() => focusedOn(deleteOf('org/k-stuck')), { what: 'the focus on the remaining row' });

  // A refused delete says why, as a refused load does; the row stays, with the focus on its Delete.
  const dialogs = answerDialogs(page);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await waitFor(() => dialogs.length === 1, { what: 'the alert' });
  assert.equal(dialogs[0], 'Failed: Directory not empty');
  await waitForText(deleteOf('org/k-stuck'), 'Delete');
  assert.equal(await focusedOn(deleteOf('org/k-stuck')), true);

  // With no row left, the focus goes to "+ Browse catalog", as the empty page suggests.
  rmSync(path.join(stuck, 'inside'));
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.locator('.panel', { hasText: 'No models yet' }).waitFor();
  const browse = page.getByRole('button', { name: '+ Browse catalog' });
  await waitFor(() => focusedOn(browse), { what: 'the focus on "+ Browse catalog"' });
  assert.equal(await ringShown(browse), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('figure rules: progress and rate, completions, adoption texts', async () => {
  const f = await importModule('src/views/library/libraryFigures.ts');
  const dl = (o) => ({ id: 'd', status: 'active', totalBytes: 0, receivedBytes: 0, throughputBps: 0, etaSeconds: null, ...o });
  // An unknown size shows no progress rather than NaN; an estimate of 0 s is still an estimate.
  assert.equal(f.downloadFraction(dl({ receivedBytes: 5 })), 0);
  assert.equal(f.downloadFraction(dl({ totalBytes: 8, receivedBytes: 2 })), 25);
  const rates = [
    [{ throughputBps: 1.25 * MIB, etaSeconds: null }, '1.3 MB/s'],
    [{ throughputBps: 0, etaSeconds: 0 }, '0.0 MB/s · 0s'],
    [{ throughputBps: 10 * MIB, etaSeconds: 42 }, '10.0 MB/s · 42s'],
  ];
  for (const [o, want] of rates) assert.equal(f.downloadRate(dl(o)), want, JSON.stringify(o));

  const list = ['active', 'queued', 'paused', 'completed', 'failed', 'cancelled', 'quarantined'].map((status, i) =>
    dl({ id: `d${i}`, status }),
  );
  assert.deepEqual(f.shownDownloads(list).map((d) => d.status), ['active', 'queued', 'paused']);
  assert.deepEqual([...f.completedIds(list)], ['d3']);
  assert.equal(f.newlyCompleted(new Set(['d3']), new Set(['d3'])), false);
  assert.equal(f.newlyCompleted(new Set(['d3', 'd9']), new Set(['d3'])), false, 'a record gone from the list');
  assert.equal(f.newlyCompleted(new Set(['d3']), new Set(['d3', 'd4'])), true);

  const o = (x) => ({ name: 'm', tag: 't', architecture: null, sameVolumeAsLibrary: true, adoptable: true, adoptReason: null, needsNewerRuntime: false, ...x });
  const states = [
    [{}, 'ready'],
    [{ adoptable: false, adoptReason: 'blob missing' }, 'blob missing'],
    [{ adoptable: false }, ''],
    [{ adoptable: false, adoptReason: 'unknown architecture', needsNewerRuntime: true }, 'needs newer runtime'],
  ];
  for (const [x, want] of states) assert.equal(f.adoptionState(o(x)), want, JSON.stringify(x));
  assert.equal(f.adoptionPlace(o({})), 'gguf · same volume ✓');
  assert.equal(f.adoptionPlace(o({ architecture: 'qwen2', sameVolumeAsLibrary: false })), 'qwen2 · cross-volume');
  assert.equal(f.ollamaHeadline([]), 'Ollama not detected');
  assert.equal(f.ollamaHeadline([o({}), o({ adoptable: false })]), 'Ollama detected · 2 models, 1 adoptable');
});
