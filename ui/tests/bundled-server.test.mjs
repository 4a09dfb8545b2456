// Load & chat in the interface on the bundled inference server (built beside the program) with the tiny
// random-weight model of the test support: the window's own request goes straight to the server, and
// the turn is stored. A page of another loopback origin gets nothing from that server or its key.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { catalogEntry, writeCatalog } from './support/models.mjs';
import { browser, startProgram, stopProgram, varno } from './support/session.mjs';
import { BASE_URL, openPage, seedInstalledModels, waitFor, waitForText } from './support/varno.mjs';

const program = process.env.VARNO_BUNDLED_BIN;
const writer = process.env.VARNO_TINY_MODEL;
const bundled = program ? path.join(path.dirname(program), 'binaries', 'llama', 'llama-server') : '';
const skip = program && writer && existsSync(bundled) ? false : 'built without the bundled inference server';

before(async () => {
  if (skip) return;
  await startProgram({ bundled: true, env: { VARNO_TEST_HEALTH_TIMINGS: '100,300,100,200,2,1000' } });
});
after(stopProgram);

test('Load & chat streams real tokens from the bundled server and stores the turn', { skip }, async () => {
  const models = path.join(varno.home, 'models');
  mkdirSync(models, { recursive: true });
  const file = path.join(models, 'tiny.gguf');
  const written = spawnSync(writer, [file], { encoding: 'utf8' });
  assert.equal(written.status, 0, written.stderr);
  // One thread: many threads on a model this small are slower by far on a busy machine.
  const quant = { label: 'F32', bytes: statSync(file).size, sha256: 'a'.repeat(64), source: 'http://127.0.0.1:9/never', runtimeArgs: ['-t', '1'] };
  writeCatalog(varno, [catalogEntry({ id: 'test/tiny-llama', quants: [quant] })]);
  await seedInstalledModels(varno, [
    { id: 'tiny', modelId: 'test/tiny-llama', quantLabel: 'F32', path: file, bytes: statSync(file).size },
  ]);

  const page = await openPage(browser, { onboarded: true });
  await page.locator('.navitem[title="Library"]').click();
  const row = page.locator('.libr').filter({ hasText: 'test/tiny-llama' });
  await row.getByRole('button', { name: 'Load & chat' }).click();
  await waitFor(async () => (await page.locator('.navitem.on').getAttribute('title')) === 'Chat', { what: 'the chat page' });
  const status = await waitFor(
    async () => {
      const s = (await varno.call('GET', '/api/runtime/status')).data;
      if (s.pid) varno.runtimePids.add(s.pid);
      return s.kind === 'running' || s.kind === 'error' ? s : null;
    },
    { what: 'the runtime to run' },
  );
  assert.equal(status.kind, 'running', status.message);
  assert.equal(status.supportsTools, false);
  await waitForText(page.locator('.chathead .tag').first(), 'No tools');

  const box = page.locator('.cinput');
  await waitFor(async () => box.isEnabled(), { what: 'the composer to open' });
  await box.fill('Say something.');
  await box.press('Enter');
  await waitFor(async () => (await box.inputValue()) === '' && (await box.isEnabled()), { what: 'the turn to end' });
  const answer = await page.locator('.msg:not(.user) .answer').last().textContent();
  assert.ok(answer.length > 0, 'an answer was streamed');
  assert.ok(!answer.includes('Error:'), answer);

  const sessions = (await varno.call('GET', '/api/chat/sessions')).data;
  assert.equal(sessions.length, 1);
  const stored = await waitFor(async () => {
    const d = (await varno.call('GET', `/api/chat/sessions/${sessions[0].id}`)).data;
    return d.messages.length === 2 ? d : null;
  });
  assert.deepEqual(
    stored.messages.map((m) => m.role),
    ['user', 'assistant'],
  );
  assert.equal(stored.messages[1].content, answer);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

/** A page of its own on `host` (any free port), as another program or site on the machine would serve it. */
async function foreignPage(host) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { server, url: `http://${host}:${server.address().port}/` };
}

test('a page of another loopback origin reads nothing of the inference server nor its key', { skip }, async () => {
  const status = (await varno.call('GET', '/api/runtime/status')).data;
  assert.equal(status.kind, 'running', 'the first test left the server running');
  for (const host of ['127.0.0.2', 'localhost']) {
    const { server, url } = await foreignPage(host);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(url);
      const tries = await page.evaluate(
        async ({ port, api }) => {
          const attempt = async (target, init) => {
            try {
              const res = await fetch(target, init);
              return `read ${res.status}: ${(await res.text()).slice(0, 80)}`;
            } catch (err) {
              return `blocked (${err.name})`;
            }
          };
          const server = `http://127.0.0.1:${port}`;
          return {
            health: await attempt(`${server}/health`),
            props: await attempt(`${server}/props`),
            models: await attempt(`${server}/v1/models`),
            chat: await attempt(`${server}/v1/chat/completions`, {
              method: 'POST',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify({ messages: [{ role: 'user', content: 'hi' }], max_tokens: 1 }),
            }),
            key: await attempt(`${api}/api/runtime/key`),
            status: await attempt(`${api}/api/runtime/status`),
          };
        },
        { port: status.port, api: BASE_URL },
      );
      for (const [what, outcome] of Object.entries(tries)) {
        assert.equal(outcome, 'blocked (TypeError)', `${host}: ${what}`);
      }
    } finally {
      await context.close();
      server.close();
    }
  }
  // The program's own page still reads the server with the key it gets from the API.
  const own = await openPage(browser, { onboarded: true });
  const props = await own.evaluate(async (port) => {
    const key = await (await fetch('/api/runtime/key')).json();
    const res = await fetch(`http://127.0.0.1:${port}/props`, { headers: { Authorization: `Bearer ${key.data}` } });
    return res.status;
  }, status.port);
  assert.equal(props, 200);
  await own.context().close();
});
