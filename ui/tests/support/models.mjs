// Model fixtures for the interface's browser tests: small GGUF files, a catalog placed in the program's
// discovery cache (which it reads on every request), the local file server in place of the model hub,
// and a small Ollama store.
//
//   const files = await startFileServer();
//   const model = files.add('tiny.gguf', ggufFile());
//   writeCatalog(varno, [catalogEntry({ id: 'test/tiny', quants: [model.quant('Q4_K_M')] })]);
//   ...
//   files.stop();
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { REPO_DIR } from './varno.mjs';

export const GIB = 1024 ** 3;
export const MIB = 1024 ** 2;
const FILE_SERVER = path.join(REPO_DIR, 'tests', 'fixtures', 'file_server.py');

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

/** A deterministic run of bytes (not all zeros, so no layer compresses it away). */
export function patternBytes(n, seed = 1) {
  const out = Buffer.alloc(n);
  let x = (seed * 2654435761) >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 16;
  }
  return out;
}

function u32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v);
  return b;
}
function u64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(v));
  return b;
}
function str(s) {
  const bytes = Buffer.from(s, 'utf8');
  return Buffer.concat([u64(bytes.length), bytes]);
}

/**
 * A well-formed GGUF (version 3) model file: `architecture` with its geometry as u32 metadata, and one
 * F32 layer tensor of 64 × `rows` with its data, so the local fit reads real weights (`rows` sets the
 * file's size: 256 bytes a row). `chatTemplate` adds `tokenizer.chat_template` (one naming "tools" makes
 * the runtime report tool support).
 */
export function ggufFile({
  architecture = 'llama',
  blockCount = 2,
  headCount = 1,
  headCountKv = 1,
  embeddingLength = 64,
  rows = 64,
  chatTemplate,
} = {}) {
  const kvs = [
    Buffer.concat([str('general.architecture'), u32(8), str(architecture)]),
    ...[
      ['block_count', blockCount],
      ['attention.head_count', headCount],
      ['attention.head_count_kv', headCountKv],
      ['embedding_length', embeddingLength],
    ].map(([k, v]) => Buffer.concat([str(`${architecture}.${k}`), u32(4), u32(v)])),
    ...(chatTemplate === undefined ? [] : [Buffer.concat([str('tokenizer.chat_template'), u32(8), str(chatTemplate)])]),
  ];
  const tensor = Buffer.concat([str('blk.0.attn_q.weight'), u32(2), u64(64), u64(rows), u32(0), u64(0)]);
  const head = Buffer.concat([Buffer.from('GGUF'), u32(3), u64(1), u64(kvs.length), ...kvs, tensor]);
  const pad = Buffer.alloc((32 - (head.length % 32)) % 32);
  return Buffer.concat([head, pad, patternBytes(64 * rows * 4, 7)]);
}

/**
 * The local file server (tests/fixtures/file_server.py) over a fresh folder. `add(name, bytes)` stores a
 * file and returns { url, bytes, sha256, quant(label, query) } where `quant` is a pinned catalog quant
 * served from it (`query` shapes the answer, for example "rate=400000").
 */
export async function startFileServer() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'varno-ui-files-'));
  const child = spawn('/usr/bin/python3', [FILE_SERVER, root], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(Number(out.slice(0, nl).trim()));
    });
    child.once('exit', (code) => reject(new Error(`file server ended (${code})`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    add(name, bytes) {
      writeFileSync(path.join(root, name), bytes);
      const digest = sha256(bytes);
      return {
        url: `${base}/${name}`,
        bytes: bytes.length,
        sha256: digest,
        quant: (label, query = '') => ({
          label,
          bytes: bytes.length,
          sha256: digest,
          source: `${base}/${name}${query ? `?${query}` : ''}`,
          runtimeArgs: [],
        }),
      };
    },
    stop() {
      child.kill('SIGKILL');
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** A quant that is never fetched: `bytes` as given, pinned unless `sha256` says otherwise. */
export function paperQuant(label, bytes, sha = 'a'.repeat(64)) {
  return { label, bytes: Math.round(bytes), sha256: sha, source: 'http://127.0.0.1:9/never', runtimeArgs: [] };
}

/** One catalog entry in the document's form. */
export function catalogEntry({
  id,
  family = 'Test',
  params = '1B',
  capabilities = {},
  architecture = 'llama',
  blockCount = 2,
  headCount = 1,
  headCountKv = 1,
  embeddingLength = 64,
  quants,
}) {
  return {
    id,
    family,
    params,
    license: 'test',
    capabilities: { tools: false, reasoning: false, vision: false, ...capabilities },
    arch: {
      architecture,
      blockCount,
      headCount,
      headCountKv,
      embeddingLength,
      contextLength: 4096,
      keyLength: null,
      valueLength: null,
      attentionType: null,
      runtimeMinVersion: null,
    },
    quants,
  };
}

/**
 * Places `entries` as the discovered catalog of the running program (source "huggingface"), replacing
 * the file by a rename so a request never reads half of it. The revision must stay at least 6 (the
 * built-in document's) for the program to prefer it.
 */
export function writeCatalog(varno, entries, { revision = 1000 } = {}) {
  const dir = path.join(varno.dataDir, 'catalog');
  mkdirSync(dir, { recursive: true });
  const doc = {
    schemaVersion: 1,
    revision,
    generatedAt: '2025-01-01T00:00:00Z',
    entries,
    source: 'huggingface',
    verifiedSignature: null,
  };
  const file = path.join(dir, 'discovered.json');
  writeFileSync(file + '.new', JSON.stringify(doc, null, 2));
  renameSync(file + '.new', file);
}

/**
 * A small Ollama store (manifests of the default registry, blobs named by digest) in a fresh folder:
 * hand `root` to the program as OLLAMA_MODELS. `model(name, tag, bytes)` writes its blob and manifest;
 * `missing(name, tag)` writes a manifest whose blob is absent.
 */
export function ollamaStore() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'varno-ui-ollama-'));
  const manifest = (name, tag, digest, size) => {
    const dir = path.join(root, 'manifests', 'registry.ollama.ai', 'library', name);
    mkdirSync(dir, { recursive: true });
    const layers = [
      { mediaType: 'application/vnd.ollama.image.template', digest: 'sha256:' + '0'.repeat(64) },
      { mediaType: 'application/vnd.ollama.image.model', digest: 'sha256:' + digest, size },
    ];
    writeFileSync(path.join(dir, tag), JSON.stringify({ schemaVersion: 2, layers }));
  };
  mkdirSync(path.join(root, 'blobs'), { recursive: true });
  return {
    root,
    model(name, tag, bytes) {
      const digest = sha256(bytes);
      writeFileSync(path.join(root, 'blobs', `sha256-${digest}`), bytes);
      manifest(name, tag, digest, bytes.length);
    },
    missing(name, tag) {
      manifest(name, tag, 'e'.repeat(64), 5);
    },
    cleanup() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}
