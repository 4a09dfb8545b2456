// Shared support of the interface's browser tests: the real `varno` program on a temporary HOME,
// serving the built interface, with stand-ins for the GPU tool and the inference server, and a
// headless Debian Chromium driven by playwright-core.
//
//   const varno = await startVarno({ gpu: fakeGpu({ name: 'NVIDIA GeForce RTX 4070' }) });
//   const browser = await launchBrowser();
//   const page = await openPage(browser, { onboarded: true });
//   ...
//   await browser.close(); await varno.stop();
//
// The program is named by VARNO_BIN (CTest passes the built program's copy without an inference server
// beside it) or VARNO_BUNDLED_BIN (the program itself, with the bundled one); the interface folder by
// VARNO_UI_DIST, else ui/dist. Every test that starts the program shares port 9518.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const REPO_DIR = path.resolve(UI_DIR, '..');
export const DIST_DIR = process.env.VARNO_UI_DIST || path.join(UI_DIR, 'dist');
export const BASE_URL = 'http://127.0.0.1:9518';
export const STANDIN_LLAMA_SERVER = path.join(REPO_DIR, 'tests', 'standins', 'llama_server_standin.py');
const FAKE_SMI = path.join(REPO_DIR, 'tests', 'fakes', 'nvidia-smi');
const MIB = 1024 * 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Every child this module started and has not stopped yet: killed if the test process ends early. */
const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

/** Polls `check` (sync or async) until it gives a truthy value, which it returns; throws after `limitMs`. */
export async function waitFor(check, { limitMs = 15000, stepMs = 25, what = 'condition' } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

export function portOpen(port = 9518) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** One line of the GPU tool's CSV answer, in the order the probe asks for its fields. */
export function smiLine({
  name = 'NVIDIA GeForce RTX 4070 Laptop GPU',
  totalMiB = 8188,
  freeMiB = 6140,
  usedMiB = 2048,
  utilization = 12,
  temperature = 51,
  power = 35.5,
  coreClock = 1605,
  memClock = 8001,
  driver = '551.86',
  computeCap = '8.9',
} = {}) {
  return (
    [name, totalMiB, freeMiB, usedMiB, utilization, temperature, power, coreClock, memClock, driver, computeCap].join(
      ', ',
    ) + '\n'
  );
}

/**
 * The stand-in `nvidia-smi`, alone in a folder of its own, answering `smiLine(card)`. Hand it to
 * `startVarno({ gpu })`; `set(card)` changes what the next probe reads.
 */
export function fakeGpu(card = {}) {
  const dir = tempDir('varno-ui-smi-');
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  copyFileSync(FAKE_SMI, path.join(bin, 'nvidia-smi'));
  chmodSync(path.join(bin, 'nvidia-smi'), 0o755);
  const output = path.join(dir, 'output.csv');
  const gpu = {
    bin,
    env: { VARNO_FAKE_SMI_OUTPUT: output, VARNO_FAKE_SMI_ARGS: path.join(dir, 'args.txt') },
    set(next) {
      // Written aside and renamed, so a probe never reads half a line.
      writeFileSync(output + '.new', smiLine(next));
      renameSync(output + '.new', output);
    },
    cleanup() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
  gpu.set(card);
  return gpu;
}

/** No GPU tool at all: PATH holds only an empty folder beside the system's own. */
function pathWithout() {
  return ['/usr/local/bin', '/usr/bin', '/bin'].join(':');
}

/**
 * Starts the real program on a fresh temporary HOME and waits until the API listens.
 * Options: `env` (extra variables), `gpu` (a `fakeGpu`), `llama` (true: the stand-in inference server),
 * `bundled` (true: the program with the bundled inference server beside it, VARNO_BUNDLED_BIN),
 * `uiDir` (the interface folder; default the built dist).
 * Resolves to { home, dataDir, stderr(), call(), stop() }.
 */
export async function startVarno({ env = {}, gpu = null, llama = false, bundled = false, uiDir = DIST_DIR } = {}) {
  const bin = bundled ? process.env.VARNO_BUNDLED_BIN : process.env.VARNO_BIN;
  if (!bin) throw new Error('VARNO_BIN (and VARNO_BUNDLED_BIN) must name the varno program under test');
  if (!existsSync(path.join(uiDir, 'index.html'))) throw new Error(`no built interface in ${uiDir}`);
  await waitFor(async () => !(await portOpen()), { limitMs: 5000, what: 'port 9518 to be free' });

  const home = tempDir('varno-ui-home-');
  const childEnv = {
    ...process.env,
    HOME: home,
    VARNO_UI_DIR: uiDir,
    VARNO_LOG: 'info',
    // Never the real model hub: the refresh at start fails at once on an unusable address.
    VARNO_HUB_BASE_URL: 'none',
    VARNO_NVML_LIBRARY: '/nonexistent/libnvidia-ml.so.1',
    PATH: gpu ? `${gpu.bin}:${pathWithout()}` : pathWithout(),
    ...(gpu ? gpu.env : {}),
    ...(llama ? { VARNO_LLAMA_SERVER: STANDIN_LLAMA_SERVER, STANDIN_HEALTHY_AFTER_MS: '0' } : {}),
    ...env,
  };
  const child = spawn(bin, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  live.add(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  let exited = false;
  const exit = new Promise((resolve) =>
    child.once('exit', () => {
      exited = true;
      live.delete(child);
      resolve();
    }),
  );

  const runtimePids = new Set();
  const handle = {
    runtimePids,
    home,
    dataDir: path.join(home, '.varno'),
    stderr: () => stderr,
    /** A request from outside the browser (no Origin unless `headers` names one); resolves to the parsed envelope. */
    async call(method, target, body, headers = {}) {
      const res = await fetch(BASE_URL + target, {
        method,
        headers: { ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      try {
        return JSON.parse(text);
      } catch {
        throw new Error(`${method} ${target}: ${res.status} ${text}`);
      }
    },
    /** SIGTERM to the program's process group (the inference server too), SIGKILL after 5 s. */
    async stop() {
      if (!exited) {
        try {
          process.kill(-child.pid, 'SIGTERM');
        } catch {
          // already gone
        }
        const killed = await Promise.race([exit.then(() => false), sleep(5000).then(() => true)]);
        if (killed) {
          try {
            process.kill(-child.pid, 'SIGKILL');
          } catch {
            // already gone
          }
          await exit;
        }
      }
      // The inference server runs in a process group of its own: make sure it went with the program.
      for (const pid of runtimePids) {
        try {
          process.kill(-pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await waitFor(async () => !(await portOpen()), { limitMs: 5000, what: 'port 9518 to close' });
      rmSync(home, { recursive: true, force: true });
    },
  };

  try {
    await waitFor(
      async () => {
        if (exited) throw new Error(`varno ended at start: ${stderr}`);
        return portOpen();
      },
      { limitMs: 10000, stepMs: 10, what: `varno to listen (stderr: ${stderr})` },
    );
  } catch (err) {
    await handle.stop();
    throw err;
  }
  return handle;
}

/**
 * Rows written straight into the program's database (the API has no route that adds one).
 * Each row: { id, modelId, quantLabel, path?, bytes?, sha256?, source?, architecture? }.
 */
export async function seedInstalledModels(varno, rows) {
  const db = path.join(varno.dataDir, 'varno.db');
  await waitFor(() => existsSync(db), { what: 'the database file' });
  const script = `
import json, sqlite3, sys
rows = json.loads(sys.argv[2])
con = sqlite3.connect(sys.argv[1], timeout=10)
with con:
    for r in rows:
        con.execute(
            "INSERT INTO installed_models (id, model_id, quant_label, path, bytes, sha256, source, installed_at,"
            " ollama_tag, ollama_digest, architecture) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, ?9)",
            (r["id"], r["modelId"], r["quantLabel"], r["path"], r["bytes"], r["sha256"], r["source"],
             r["installedAt"], r["architecture"]))
con.close()
`;
  const full = rows.map((r, i) => ({
    path: path.join(varno.home, 'models', `${r.id}.gguf`),
    bytes: 1024 * MIB,
    sha256: '0'.repeat(64),
    source: 'downloaded',
    installedAt: new Date(Date.UTC(2025, 0, 1, 0, 0, i)).toISOString(),
    architecture: 'llama',
    ...r,
  }));
  const res = spawnSync('/usr/bin/python3', ['-c', script, db, JSON.stringify(full)], { encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`seeding installed models failed: ${res.stderr}`);
}

/**
 * Runs SQL statements in the program's database from outside it, for a state the API cannot make (a
 * trigger that refuses a change, say).
 */
export async function execSql(varno, sql) {
  const db = path.join(varno.dataDir, 'varno.db');
  await waitFor(() => existsSync(db), { what: 'the database file' });
  const script = 'import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=10)\ncon.executescript(sys.argv[2])\ncon.close()\n';
  const res = spawnSync('/usr/bin/python3', ['-c', script, db, sql], { encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`SQL in the program's database failed: ${res.stderr}`);
}

/**
 * Starts the stand-in inference server through the runtime (the program must run with `llama: true`)
 * and waits until the runtime reports "running". Resolves to the runtime status. The start comes from
 * `origin` as the interface's own would: the server then lets that origin's pages read its answers.
 */
export async function startRuntime(
  varno,
  { modelId = 'org/model', quantLabel = 'Q4_K_M', modelPath, origin = BASE_URL } = {},
) {
  const body = {
    modelPath: modelPath ?? path.join(varno.home, 'nowhere.gguf'),
    modelId,
    quantLabel,
    nGpuLayers: 0,
    contextLength: 4096,
  };
  const started = await varno.call('POST', '/api/runtime/start', body, { Origin: origin });
  if (!started.ok) throw new Error(`runtime start refused: ${started.error}`);
  if (started.data?.pid) varno.runtimePids.add(started.data.pid);
  return waitFor(
    async () => {
      const status = await varno.call('GET', '/api/runtime/status');
      return status.data?.kind === 'running' ? status.data : null;
    },
    { what: 'the runtime to run' },
  );
}

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

/** Debian's Chromium, headless, on a fresh profile of its own. Never downloads a browser. */
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
}

/**
 * A new page in a context of its own (fresh local storage), opened at `url` (default the program's own
 * address). `onboarded`: true stores the onboarding flag "true" before the interface starts, a text
 * stores that text, undefined leaves the key absent. `bridge`: defines the desktop window's bridge object.
 * `before(page)` runs before the page is opened (to listen to its requests from the start).
 * Uncaught page errors are collected in `page.errors`.
 */
export async function openPage(browser, { url = BASE_URL + '/', onboarded, bridge = false, viewport, before } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1320, height: 900 } });
  const flag = onboarded === true ? 'true' : onboarded;
  if (flag !== undefined) {
    await context.addInitScript((value) => {
      if (!sessionStorage.getItem('__flag_set')) {
        localStorage.setItem('varno_onboarded', value);
        sessionStorage.setItem('__flag_set', '1');
      }
    }, flag);
  }
  if (bridge) {
    await context.addInitScript(() => {
      window.__VARNO_BRIDGE__ = {};
    });
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err));
  if (before) await before(page);
  await page.goto(url);
  return page;
}

/** Waits until the locator's text content equals `text` (or matches it, for a RegExp); returns the text. */
export async function waitForText(locator, text, { limitMs = 15000 } = {}) {
  let last = null;
  try {
    return await waitFor(
      async () => {
        last = (await locator.count()) > 0 ? await locator.first().textContent() : null;
        const ok = text instanceof RegExp ? text.test(last ?? '') : last === text;
        return ok ? last ?? '' : null;
      },
      { limitMs, what: `text ${text}` },
    );
  } catch {
    throw new Error(`expected text ${JSON.stringify(String(text))}, last seen ${JSON.stringify(last)}`);
  }
}

/** Records the URLs of the page's requests whose path starts with /api/. */
export function recordApiRequests(page) {
  const urls = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname.startsWith('/api/')) urls.push(req.url());
  });
  return urls;
}

/**
 * Where a live dot sits in its row: its `position`, the room between it and what comes before it (the
 * previous element's right edge, or the row's own left edge), the room to the element after it, and how far
 * its centre lies from the row's middle. A dot out of the row's flow must show the same figures as one in it.
 */
export function liveDotPlace(dot) {
  return dot.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const row = el.parentElement.getBoundingClientRect();
    const prev = el.previousElementSibling?.getBoundingClientRect();
    const next = el.nextElementSibling.getBoundingClientRect();
    const round = (v) => Math.round(v * 2) / 2;
    return {
      position: getComputedStyle(el).position,
      before: round(box.left - (prev ? prev.right : row.left)),
      after: round(next.left - box.right),
      offCentre: round(box.top + box.height / 2 - (row.top + row.height / 2)),
    };
  });
}

/**
 * Records what the page's live region says from now on; resolves to a function that gives the texts said
 * so far, in order.
 */
export async function recordAnnouncements(page) {
  await page.getByRole('status').evaluate((region) => {
    window.__said = [];
    new MutationObserver(() => {
      if (region.textContent !== '') window.__said.push(region.textContent);
    }).observe(region, { childList: true, subtree: true, characterData: true });
  });
  return () => page.evaluate(() => window.__said);
}

/** Whether `locator` (one element) has the keyboard's focus. */
export function focusedOn(locator) {
  return locator.evaluate((el) => el === document.activeElement);
}

/**
 * Whether `locator` (one element) draws the interface's own focus ring: a solid outline of 2 px or more
 * in its theme's accent colour, not a ring of the web view's own guess (such as Chromium's "auto" one).
 * Read once the element's transitions have run (a button's take its outline along).
 */
export function ringShown(locator) {
  return locator.evaluate(async (el) => {
    await Promise.all(el.getAnimations().map((a) => a.finished.catch(() => {})));
    const look = getComputedStyle(el);
    const swatch = document.createElement('i');
    swatch.style.color = 'var(--iris)';
    (el.closest('.vrn') ?? el).append(swatch);
    const accent = getComputedStyle(swatch).color;
    swatch.remove();
    return look.outlineStyle === 'solid' && parseFloat(look.outlineWidth) >= 2 && look.outlineColor === accent;
  });
}
