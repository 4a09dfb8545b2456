// `npm test`: runs every tests/*.test.mjs (or the files named) one after another with Node's test
// runner, since the files that start the program share port 9518. Exits non-zero if any file fails.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = process.argv.length > 2
  ? process.argv.slice(2)
  : readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
let failed = 0;
for (const file of files) {
  const run = spawnSync(process.execPath, ['--test', file], { stdio: 'inherit' });
  if (run.status !== 0) failed += 1;
}
console.log(`${files.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
