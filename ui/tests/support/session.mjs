// The start-up the browser tests share: `startProgram` starts the stand-in GPU tool (for `card`), the
// program, the local file server (with `files: true`) and the browser; `stopProgram` closes the browser,
// asks the runtime's inference server to stop, stops the program (with any inference server it started)
// and the file server, and removes the GPU tool. What was started is read through the bindings below,
// which `startProgram` sets:
//
//   import { browser, startProgram, stopProgram, varno } from './support/session.mjs';
//   before(() => startProgram({ card: CARD, llama: true }));
//   after(stopProgram);
//   test('...', async () => {
//     const page = await openPage(browser, { onboarded: true });
//
// A file that prepares more does it in the same hooks, before or after these calls: the test runner may
// run two `before` hooks of a file at once.
import { startFileServer } from './models.mjs';
import { fakeGpu, launchBrowser, startVarno } from './varno.mjs';

/** The stand-in GPU tool (`fakeGpu`), when a card was given. */
export let gpu;
/** The program (`startVarno`'s handle). */
export let varno;
/** The local file server (`startFileServer`), with `files: true`. */
export let files;
/** The browser (`launchBrowser`). */
export let browser;

/**
 * `card`: the stand-in GPU tool's card (none: no GPU tool on PATH). `files`: start the local file server.
 * Other options (`env`, `llama`, `bundled`, `uiDir`) go to `startVarno`.
 */
export async function startProgram({ card, files: withFiles = false, ...options } = {}) {
  if (card) gpu = fakeGpu(card);
  varno = await startVarno({ ...options, gpu: gpu ?? null });
  if (withFiles) files = await startFileServer();
  browser = await launchBrowser();
}

/** Stops what `startProgram` started, also when it started only part of it. */
export async function stopProgram() {
  await browser?.close();
  if (varno) {
    // A server the runtime started outside `startRuntime` is ended with the program too.
    const status = await varno.call('GET', '/api/runtime/status').catch(() => null);
    if (status?.data?.pid) varno.runtimePids.add(status.data.pid);
    await varno.call('POST', '/api/runtime/stop').catch(() => {});
    await varno.stop();
  }
  files?.stop();
  gpu?.cleanup();
}
