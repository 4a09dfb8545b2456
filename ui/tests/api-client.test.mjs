// apiFetch in the browser against a small local server of odd answers: what reaches the caller for
// JSON at any status, plain-text refusals, empty bodies, dropped connections and a server that is not
// there; the request it sends; and the API origin inside and outside the desktop window.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { bundleModule } from './support/bundle.mjs';
import { launchBrowser, portOpen } from './support/varno.mjs';

let server;
let origin;
let browser;
let page;
const seen = [];
// What the status route answers next.
const status = { body: '' };

before(async () => {
  const client = await bundleModule('src/api/client.ts');
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = req.url;
      if (url.startsWith('/api/')) seen.push({ method: req.method, url, headers: req.headers, body });
      const send = (status, type, text) => {
        res.writeHead(status, type ? { 'Content-Type': type } : {});
        res.end(text);
      };
      if (url === '/') return send(200, 'text/html', '<!doctype html><title>t</title>');
      if (url.split('?')[0] === '/client.mjs') return send(200, 'text/javascript', client);
      if (url === '/api/forbidden') return send(403, 'text/plain', 'disallowed origin');
      if (url === '/api/failed') return send(500, 'application/json', '{"ok":false,"data":null,"error":"boom"}');
      if (url === '/api/empty') return send(502, null, '');
      if (url === '/api/drop') return req.socket.destroy();
      if (url.startsWith('/api/echo')) return send(200, 'application/json', '{"ok":true,"data":[1,2],"error":null}');
      if (url === '/api/runtime/status') return send(200, 'application/json', status.body);
      if (url === '/api/set-status') {
        status.body = body;
        return send(204, null, '');
      }
      return send(404, 'text/plain', '');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await page.goto(origin + '/');
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve) ?? resolve());
});

/** Runs `api`'s or `apiFetch`'s call in the page with a fresh import of the client module. */
function inPage(fn, arg, { bridge = false } = {}) {
  return page.evaluate(
    async ({ src, arg, bridge, query }) => {
      if (bridge) window.__VARNO_BRIDGE__ = {};
      else delete window.__VARNO_BRIDGE__;
      const m = await import(`/client.mjs?${query}`);
      // eslint-disable-next-line no-new-func
      return new Function('m', 'arg', `return (${src})(m, arg);`)(m, arg);
    },
    { src: fn.toString(), arg, bridge, query: bridge ? 'bridge' : 'plain' },
  );
}

test('apiFetch resolves every answer and never rejects', async () => {
  const cases = [
    ['/api/failed', { ok: false, data: null, error: 'boom' }], // a 500 envelope unchanged
    ['/api/echo', { ok: true, data: [1, 2], error: null }],
    ['/api/forbidden', { ok: false, error: 'disallowed origin' }], // plain text becomes the error
    ['/api/empty', { ok: false, error: 'HTTP 502' }],
    ['/api/drop', { ok: false, error: 'Failed to fetch' }], // the browser's own message
  ];
  for (const [path, want] of cases) {
    const got = await inPage((m, p) => m.apiFetch(p), path);
    assert.deepEqual(got, want, path);
  }
});

test('requests carry the JSON content type, the caller\'s headers win, bodies leave out absent keys', async () => {
  seen.length = 0;
  await inPage(async (m) => {
    await m.apiFetch('/api/echo/get');
    await m.apiFetch('/api/echo/own', { headers: { 'content-type': 'text/plain', 'X-Extra': '1' } });
    await m.api.createChatSession({ title: 't', systemPrompt: 's', temperature: 0.7, topP: 0.95, maxTokens: 2048,
      modelId: null, workspace: undefined, webEnabled: false, autoApprove: true });
    await m.api.cancelDownload('d/1');
    await m.api.pauseDownload('d1');
    await m.api.runtimeLoad('m1', 0, 1);
    await m.api.verdicts();
  });
  const byUrl = Object.fromEntries(seen.map((r) => [r.url, r]));
  assert.equal(byUrl['/api/echo/get'].method, 'GET');
  assert.equal(byUrl['/api/echo/get'].headers['content-type'], 'application/json');
  assert.equal(byUrl['/api/echo/own'].headers['content-type'], 'text/plain');
  assert.equal(byUrl['/api/echo/own'].headers['x-extra'], '1');
  const create = byUrl['/api/chat/sessions'];
  assert.equal(create.method, 'POST');
  assert.equal(
    create.body,
    '{"title":"t","systemPrompt":"s","temperature":0.7,"topP":0.95,"maxTokens":2048,"modelId":null,"webEnabled":false,"autoApprove":true}',
  );
  // Ids go into the path as they are; a bodiless POST sends no body; DELETE keeps the content type.
  assert.equal(byUrl['/api/downloads/d/1/cancel'].method, 'DELETE');
  assert.equal(byUrl['/api/downloads/d/1/cancel'].headers['content-type'], 'application/json');
  assert.equal(byUrl['/api/downloads/d1/pause'].method, 'POST');
  assert.equal(byUrl['/api/downloads/d1/pause'].body, '');
  assert.equal(byUrl['/api/runtime/load/m1?kvTypeBytes=1'].method, 'POST');
  assert.ok(byUrl['/api/fit/verdicts'], 'no query without values');
});

test('inside the desktop window the API is the local server; a server that is not there is a failure value', async () => {
  assert.equal(await portOpen(9518), false, 'nothing may listen on 9518 for this test');
  const inside = await inPage(async (m) => ({
    base: m.apiBase,
    agent: m.api.agentUrl(),
    answer: await m.api.hardware(),
  }), null, { bridge: true });
  assert.deepEqual(inside, {
    base: 'http://127.0.0.1:9518',
    agent: 'http://127.0.0.1:9518/api/chat/agent',
    answer: { ok: false, error: 'Failed to fetch' },
  });
  const outside = await inPage((m) => ({ base: m.apiBase, agent: m.api.agentUrl() }), null);
  assert.deepEqual(outside, { base: '', agent: '/api/chat/agent' });
});

test('a polled route that answers the same text again resolves to the same value, unparsed', async () => {
  const running = '{"ok":true,"data":{"kind":"running","modelId":"org/m","port":41000},"error":null}';
  const stopped = '{"ok":true,"data":{"kind":"stopped","modelId":null,"port":null},"error":null}';
  const answers = [running, running, stopped, stopped, 'not json', 'not json', stopped];
  const got = await inPage(async (m, bodies) => {
    const out = [];
    for (const body of bodies) {
      await fetch('/api/set-status', { method: 'POST', body });
      out.push(await m.api.runtimeStatus());
    }
    const same = out.slice(1).map((v, i) => v === out[i]);
    // A plain call keeps nothing: each answer is parsed afresh.
    const plain = [await m.apiFetch('/api/runtime/status'), await m.apiFetch('/api/runtime/status')];
    return {
      same,
      values: out,
      afterFailures: out[6] === out[3],
      plainSame: plain[0] === plain[1],
      plainEqual: JSON.stringify(plain[0]) === JSON.stringify(plain[1]),
    };
  }, answers);
  // running, running (kept), stopped, stopped (kept), a failure, another (failures are never kept), and
  // stopped again: still the value kept before the failures.
  assert.deepEqual(got.same, [true, false, true, false, false, false]);
  assert.equal(got.afterFailures, true);
  assert.deepEqual(got.values[0], JSON.parse(running));
  assert.deepEqual(got.values[2], JSON.parse(stopped));
  assert.deepEqual(got.values[4], { ok: false, error: 'not json' });
  assert.equal(got.plainSame, false);
  assert.equal(got.plainEqual, true);
});
