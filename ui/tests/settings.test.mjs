// The settings page against the real program: the library folder and its relocation through the
// browser's prompt, and the catalog panel of the built-in catalog.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible, axeViolations } from './support/axe.mjs';
import { importModule } from './support/bundle.mjs';
import { scriptDialogs } from './support/dialogs.mjs';
import { browser, startProgram, stopProgram, varno } from './support/session.mjs';
import { openPage, seedInstalledModels, waitFor, waitForText } from './support/varno.mjs';

before(() => startProgram());
after(stopProgram);

test('the library folder moves through the prompt; cancelled or unchanged answers send nothing', async () => {
  const modelFile = path.join(varno.home, 'models', 'm1.gguf');
  mkdirSync(path.dirname(modelFile), { recursive: true });
  writeFileSync(modelFile, 'weights');
  await seedInstalledModels(varno, [{ id: 'm1', modelId: 'org/a', quantLabel: 'Q4_K_M', path: modelFile, bytes: 7 }]);
  const current = (await varno.call('GET', '/api/library/dir')).data;
  const target = path.join(varno.home, 'elsewhere', 'lib');
  const blocker = path.join(varno.home, 'blocker');
  writeFileSync(blocker, 'a file, not a folder');

  const page = await openPage(browser, { onboarded: true });
  const relocations = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/api/library/relocate')) relocations.push(JSON.parse(req.postData()));
  });
  const { alerts, prompts } = scriptDialogs(page, [null, current, '', path.join(blocker, 'sub'), target]);
  await page.locator('.navitem[title="Settings"]').click();
  const folder = page.locator('.panel').first().locator('.mono').first();
  await waitForText(folder, current);
  const relocate = page.locator('button', { hasText: 'Relocate…' });

  // Cancelled, unchanged, emptied: no request.
  for (let i = 0; i < 3; i++) await relocate.click();
  await waitFor(() => prompts.length === 3, { what: 'three prompts' });
  assert.deepEqual(prompts[0], [
    'Move the Varno library to this folder (e.g. on your Ollama drive for zero-copy adoption):',
    current,
  ]);

  // A folder that cannot be made: the server's text after the prefix, and the old folder stays.
  await relocate.click();
  await waitFor(() => alerts.length === 1, { what: 'the failure alert' });
  assert.match(alerts[0], /^Relocate failed: ./);
  assert.equal(await folder.textContent(), current);

  await relocate.click();
  await waitFor(() => alerts.length === 2, { what: 'the success alert' });
  assert.equal(alerts[1], `Library moved to ${target} (1 file(s) migrated).`);
  await waitForText(folder, target);
  assert.deepEqual(relocations, [{ path: path.join(blocker, 'sub') }, { path: target }]);
  assert.equal(readFileSync(path.join(target, 'm1.gguf'), 'utf8'), 'weights');
  assert.equal(existsSync(modelFile), false);
  assert.equal((await varno.call('GET', '/api/library/dir')).data, target);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the runtime and catalog panels', async () => {
  const catalog = (await varno.call('GET', '/api/catalog')).data;
  assert.equal(catalog.source, 'generated');
  const page = await openPage(browser, { onboarded: true });
  await page.locator('.navitem[title="Settings"]').click();
  const rows = (panel) =>
    page
      .locator('.panel')
      .nth(panel)
      .locator('.specr')
      .evaluateAll((els) => els.map((el) => [el.children[0].textContent, el.children[1].textContent]));
  await waitForText(page.locator('.specv').nth(3), `r${catalog.revision}`);
  assert.deepEqual(await rows(1), [
    ['llama-server', 'CUDA sidecar'],
    ['KV cache', 'f16 (default)'],
    ['Flash attention', 'auto'],
  ]);
  assert.deepEqual(await rows(2), [
    ['Revision', `r${catalog.revision}`],
    ['Source', 'bundled · ed25519 ✓'],
    ['Entries', `${catalog.entries.length} models`],
    ['Auto-update', 'live from Hugging Face'],
  ]);
  assert.equal(
    await page.locator('.specv', { hasText: 'bundled' }).getAttribute('title'),
    'Bundled catalog, ed25519-signed and verified against the baked key (CAT-5).',
  );
  assert.equal(await page.locator('.serif.ital').textContent(), 'No account. Ever.');
  await assertAccessible(page, 'the settings page');
  // The contrast check lets through the designed pairs alone: a grey of neither theme, as faint as
  // --faint and on the same page, is caught.
  await page.locator('.cinner').evaluate((el) => el.insertAdjacentHTML('beforeend', '<p id="stray" style="color: #5d5850">stray</p>'));
  assert.deepEqual(await axeViolations(page), ['color-contrast: #stray [#5d5850 on #15120d]']);
  await page.locator('#stray').evaluate((el) => el.remove());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the catalog source line', async () => {
  const { catalogSource } = await importModule('src/views/settings/SettingsView.tsx');
  const bundled = 'Bundled catalog, ed25519-signed and verified against the baked key (CAT-5).';
  const cases = [
    [{ source: 'generated', verifiedSignature: 'verified' }, 'bundled · ed25519 ✓', bundled],
    [{ source: 'generated', verifiedSignature: null }, 'bundled', bundled],
    [
      { source: 'huggingface', verifiedSignature: null },
      'Hugging Face · checksum-pinned',
      'Discovered live from Hugging Face; every quant checksum-pinned to HF’s published SHA-256 (CAT-7).',
    ],
    [null, 'bundled', bundled],
  ];
  for (const [catalog, value, tip] of cases) assert.deepEqual(catalogSource(catalog), { value, tip });
});
