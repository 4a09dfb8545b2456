// The settings page: the library folder with its one action (moving the library), a fixed description
// of the inference runtime, the state of the model catalog, and the statement that there is no account.
import { useEffect, useState } from 'react';
import { api } from '../../api/client';
import type { Catalog } from '../../api/types';

const BUNDLED_TIP = 'Bundled catalog, ed25519-signed and verified against the baked key (CAT-5).';
const HUB_TIP =
  'Discovered live from Hugging Face; every quant checksum-pinned to HF’s published SHA-256 (CAT-7).';

/** The catalog panel's "Source" value and its tooltip. */
export function catalogSource(catalog: Catalog | null): { value: string; tip: string } {
  if (catalog?.source === 'huggingface') return { value: 'Hugging Face · checksum-pinned', tip: HUB_TIP };
  if (catalog?.verifiedSignature === 'verified') return { value: 'bundled · ed25519 ✓', tip: BUNDLED_TIP };
  return { value: 'bundled', tip: BUNDLED_TIP };
}

function SpecRow({ k, v, tip, first }: { k: string; v: string; tip?: string; first?: boolean }) {
  return (
    <div className="specr" style={first ? { borderTop: 'none', paddingTop: 0 } : undefined}>
      <span className="speck">{k}</span>
      <span className="specv" title={tip}>
        {v}
      </span>
    </div>
  );
}

export function SettingsView() {
  const [libraryDir, setLibraryDir] = useState('');
  const [catalog, setCatalog] = useState<Catalog | null>(null);

  useEffect(() => {
    let alive = true;
    void api.libraryDir().then((res) => {
      if (alive && res.ok && res.data !== '') setLibraryDir(res.data);
    });
    void api.catalog().then((res) => {
      if (alive && res.ok) setCatalog(res.data);
    });
    return () => {
      alive = false;
    };
  }, []);

  const relocate = async () => {
    const prefilled = libraryDir;
    const answer = window.prompt(
      'Move the Varno library to this folder (e.g. on your Ollama drive for zero-copy adoption):',
      prefilled,
    );
    if (answer === null || answer === '' || answer === prefilled) return;
    const res = await api.relocateLibrary(answer);
    if (!res.ok) {
      window.alert(`Relocate failed: ${res.error}`);
      return;
    }
    window.alert(`Library moved to ${res.data.libraryDir} (${res.data.movedFiles} file(s) migrated).`);
    setLibraryDir(res.data.libraryDir);
  };

  const source = catalogSource(catalog);
  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <div className="eyebrow">Preferences</div>
          <h1 className="ptitle">Settings</h1>
          <p className="psub">Local, transactional, and yours — stored in a single SQLite file under your profile.</p>
        </div>
      </div>
      <div className="g2">
        <div className="panel">
          <div className="mkey">Library directory</div>
          <div
            className="mono"
            style={{
              fontSize: 13,
              color: 'var(--ink)',
              margin: '12px 0',
              whiteSpace: 'nowrap',
              overflow: 'hidden',
              textOverflow: 'ellipsis',
            }}
            title={libraryDir === '' ? undefined : libraryDir}
          >
            {libraryDir === '' ? '…' : libraryDir}
          </div>
          <div className="fx ac gap8">
            <button className="btn btn-line btn-sm" onClick={() => void relocate()}>
              Relocate…
            </button>
            <span className="mono faint" style={{ fontSize: 11 }}>
              move-in-place migration
            </span>
          </div>
        </div>
        <div className="panel">
          <div className="mkey">Runtime</div>
          <div className="speclist" style={{ marginTop: 8 }}>
            <SpecRow first k="llama-server" v="CUDA sidecar" />
            <SpecRow k="KV cache" v="f16 (default)" />
            <SpecRow k="Flash attention" v="auto" />
          </div>
        </div>
        <div className="panel">
          <div className="mkey">Catalog</div>
          <div className="speclist" style={{ marginTop: 8 }}>
            <SpecRow first k="Revision" v={`r${catalog === null ? '?' : catalog.revision}`} />
            <SpecRow k="Source" v={source.value} tip={source.tip} />
            <SpecRow k="Entries" v={`${catalog === null ? 0 : catalog.entries.length} models`} />
            <SpecRow k="Auto-update" v="live from Hugging Face" />
          </div>
        </div>
        <div className="panel">
          <div className="mkey">Account</div>
          <div style={{ margin: '12px 0' }}>
            <div className="serif ital" style={{ fontSize: 24, color: 'var(--muted)' }}>
              No account. Ever.
            </div>
            <div className="mono faint" style={{ fontSize: 12, lineHeight: 1.6, marginTop: 8 }}>
              There is no login surface in Varno. Nothing to sign into, nothing stored elsewhere.
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
