// The privacy page against the real program: the network log as the database holds it, and the
// telemetry switch that shows the literal payload before anything is stored.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from './support/axe.mjs';
import { browser, startProgram, stopProgram, varno } from './support/session.mjs';
import { openPage, waitFor, waitForText } from './support/varno.mjs';

before(() => startProgram());
after(stopProgram);

/** Rows written straight into the program's network log, oldest first. */
async function seedNetLog(rows) {
  const db = path.join(varno.dataDir, 'varno.db');
  await waitFor(() => existsSync(db), { what: 'the database file' });
  const script = `
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=10)
with con:
    for r in json.loads(sys.argv[2]):
        con.execute("INSERT INTO net_log (ts, method, url, purpose, bytes_out, bytes_in, status, note)"
                    " VALUES (?, 'GET', ?, ?, 0, ?, ?, ?)",
                    (r["ts"], r["url"], r["purpose"], r["bytesIn"], r.get("status"), r.get("note")))
con.close()
`;
  const res = spawnSync('/usr/bin/python3', ['-c', script, db, JSON.stringify(rows)], { encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`seeding the network log failed: ${res.stderr}`);
}

const LONG_URL = `https://files.example.org/models/${'very-long-path-segment/'.repeat(12)}model-Q4_K_M.gguf`;

test('the network log shows the newest 40 entries and counts them all', async () => {
  const purposes = ['catalog', 'download', 'tool:search', 'tool:fetch_url'];
  const rows = Array.from({ length: 42 }, (_, i) => ({
    ts: new Date(Date.UTC(2025, 4, 1, 8, 0, i)).toISOString(),
    url: `https://example.org/r/${i}`,
    purpose: purposes[i % 4],
    bytesIn: 100,
    status: 200,
  }));
  rows.push(
    { ts: '2025-05-01T09:00:00Z', url: 'https://example.org/half', purpose: 'catalog', bytesIn: 500, status: 200 },
    { ts: '2025-05-01T09:00:01Z', url: 'https://example.org/failed', purpose: 'tool:fetch_url', bytesIn: 0, note: 'failed: refused' },
    { ts: '2025-05-01T09:00:02Z', url: LONG_URL, purpose: 'download', bytesIn: 1536, status: 200 },
  );
  await seedNetLog(rows);
  const log = (await varno.call('GET', '/api/privacy/network-log')).data;

  const page = await openPage(browser, { onboarded: true });
  await page.locator('.navitem[title="Privacy & network"]').click();
  await waitForText(page.locator('.content .mono.faint', { hasText: 'requests' }), `${log.length} requests · 0 telemetry`);
  const table = page.locator('.netlog .nlrow');
  assert.equal(await table.count(), 40);
  assert.deepEqual(await page.locator('.nlhead span').allTextContents(), ['Time', 'Method', 'URL', 'Purpose', 'Bytes']);

  // Newest first, as the service sends them.
  const cells = (i) => table.nth(i).locator('> span').allTextContents();
  const newest = log[0];
  const time = await page.evaluate((ts) => new Date(ts).toLocaleTimeString(), newest.ts);
  assert.deepEqual(await cells(0), [time, 'GET', LONG_URL, 'download', '2k']);
  assert.deepEqual((await cells(1)).slice(2), ['https://example.org/failed', 'tool:fetch_url', '—']);
  assert.deepEqual((await cells(2)).slice(2), ['https://example.org/half', 'catalog', '0k']);
  assert.equal(await table.nth(39).locator('> span').nth(2).textContent(), log[39].url);

  // A long address stays on one line, cut at the column's end.
  const url = table.nth(0).locator('> span').nth(2);
  const [scrollWidth, clientWidth, height] = await url.evaluate((el) => [el.scrollWidth, el.clientWidth, el.offsetHeight]);
  assert.ok(scrollWidth > clientWidth, 'the long URL overflows its column');
  assert.equal(await url.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis');
  assert.ok(height < 24, 'the long URL does not wrap');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('telemetry is turned on only after the literal payload was shown and confirmed', async () => {
  const page = await openPage(browser, { onboarded: true });
  await page.locator('.navitem[title="Privacy & network"]').click();
  const toggle = page.locator('.tgl');
  const state = page.locator('.panel .mono.faint').first();
  await waitForText(state, 'off by default · nothing leaves the machine');
  assert.equal(await toggle.getAttribute('class'), 'tgl');

  // The switch shows the payload the service built, exactly as it stored it, and stores nothing yet.
  await toggle.click();
  const payload = page.locator('.payload');
  await payload.waitFor();
  const status = (await varno.call('GET', '/api/privacy/telemetry/status')).data;
  assert.equal(await payload.textContent(), status.lastPreviewPayload);
  assert.deepEqual(Object.keys(JSON.parse(status.lastPreviewPayload)), ['app', 'event', 'timestamp', 'version']);
  assert.equal(status.enabled, false);
  assert.equal(await toggle.getAttribute('class'), 'tgl on');
  assert.equal(await page.locator('.panel .tag').textContent(), 'held — not sent');
  assert.equal(
    await page.locator('.panel .mkey').textContent(),
    'Literal payload · this is exactly what would be sent',
  );
  await assertAccessible(page, 'the privacy page with the payload shown');

  await page.locator('button', { hasText: 'Keep it off' }).click();
  assert.equal(await payload.count(), 0);
  assert.equal(await toggle.getAttribute('class'), 'tgl');
  assert.equal((await varno.call('GET', '/api/privacy/telemetry/status')).data.enabled, false);

  await toggle.click();
  await page.locator('button', { hasText: 'Confirm & enable telemetry' }).click();
  await waitForText(state, 'enabled — sends session events');
  assert.equal(await payload.count(), 0);
  assert.equal(await toggle.getAttribute('class'), 'tgl on');
  assert.equal((await varno.call('GET', '/api/privacy/telemetry/status')).data.enabled, true);

  // Turning it off needs no confirmation.
  await toggle.click();
  await waitForText(state, 'off by default · nothing leaves the machine');
  assert.equal(await payload.count(), 0);
  assert.equal((await varno.call('GET', '/api/privacy/telemetry/status')).data.enabled, false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
