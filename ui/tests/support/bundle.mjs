// Builds one source module of the interface (with what it imports) into a single ES module text,
// so a test can load it in Node or serve it to the browser on its own.
import path from 'node:path';
import { build } from 'vite';
import { UI_DIR } from './varno.mjs';

export async function bundleModule(entry) {
  const out = await build({
    configFile: false,
    root: UI_DIR,
    logLevel: 'silent',
    esbuild: { jsx: 'automatic' },
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      lib: { entry: path.join(UI_DIR, entry), formats: ['es'], fileName: 'module' },
      rollupOptions: { external: [] },
    },
  });
  const outputs = Array.isArray(out) ? out : [out];
  const chunk = outputs[0].output.find((o) => o.type === 'chunk' && o.isEntry);
  return chunk.code;
}

/** Imports a bundled source module into this Node process. */
export async function importModule(entry) {
  const code = await bundleModule(entry);
  return import('data:text/javascript;base64,' + Buffer.from(code).toString('base64'));
}
