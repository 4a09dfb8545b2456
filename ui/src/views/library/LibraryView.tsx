// The library page: running downloads, the installed models with their local fit verdicts (load and
// chat, delete), and the models of the local Ollama store with their adoption.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../api/client';
import type { DownloadRecord, FitVerdict, InstalledModel, OllamaModel } from '../../api/types';
import { VerdictBadge } from '../../components/VerdictBadge';
import { formatSize } from '../../shared/format';

export interface LibraryViewProps {
  goBrowser: () => void;
  goPrivacy: () => void;
  /** Asks the frame to refresh the library count (after a delete or an adoption). */
  onChange: () => void;
  goChat: () => void;
}

const POLL_MS = 1500;
const ARM_MS = 3000;
// The local verdicts and the load use a fixed context and an f16 KV cache.
const LOCAL_CTX = 4096;
const LOCAL_KV = 2;
const VISIBLE = new Set(['active', 'queued', 'paused']);

function completedIds(list: DownloadRecord[]): Set<string> {
  return new Set(list.filter((d) => d.status === 'completed').map((d) => d.id));
}

function DownloadCard({ d, onPause, onResume, onCancel }: {
  d: DownloadRecord;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
}) {
  const paused = d.status === 'paused';
  const fraction = d.totalBytes > 0 ? (d.receivedBytes / d.totalBytes) * 100 : 0;
  let rate = `${(d.throughputBps / 1024 ** 2).toFixed(1)} MB/s`;
  if (d.etaSeconds !== null && d.etaSeconds !== undefined) rate += ` · ${d.etaSeconds}s`;
  return (
    <div className="dlcard">
      <div className="fx ac jb gap12">
        <div className="fx ac gap12">
          <span
            className="livedot"
            style={paused ? { background: 'var(--faint)', animation: 'none', boxShadow: 'none' } : { background: 'var(--iris)' }}
          />
          <div>
            <div style={{ fontWeight: 600, fontSize: 14.5 }}>
              {d.modelId} · {d.quantLabel}
            </div>
            <div className="mono faint" style={{ fontSize: 11.5, marginTop: 2 }}>
              {paused
                ? 'paused · resumable · partial kept on disk'
                : 'downloading · resumable · SHA-256 verified on completion'}
            </div>
          </div>
        </div>
        <div className="fx ac gap12">
          <div style={{ textAlign: 'right' }}>
            <div className="mono" style={{ fontSize: 13, color: paused ? 'var(--muted)' : 'var(--iris)' }}>
              {Math.round(fraction)}%
            </div>
            <div className="mono faint" style={{ fontSize: 11 }}>
              {paused ? `${formatSize(d.receivedBytes)} / ${formatSize(d.totalBytes)}` : rate}
            </div>
          </div>
          <div className="fx gap8">
            {paused ? (
              <button type="button" className="btn btn-sm btn-line" onClick={onResume}>
                Resume
              </button>
            ) : (
              <button type="button" className="btn btn-sm btn-line" onClick={onPause}>
                Pause
              </button>
            )}
            <button type="button" className="btn btn-sm btn-line" onClick={onCancel}>
              Cancel
            </button>
          </div>
        </div>
      </div>
      <div className="dlbar">
        <div className="dlfill" style={{ width: `${fraction}%`, opacity: paused ? 0.5 : 1 }} />
      </div>
    </div>
  );
}

export function LibraryView({ goBrowser, goPrivacy, onChange, goChat }: LibraryViewProps) {
  const [installed, setInstalled] = useState<InstalledModel[]>([]);
  const [downloads, setDownloads] = useState<DownloadRecord[]>([]);
  const [verdicts, setVerdicts] = useState<Record<string, FitVerdict>>({});
  const [ollama, setOllama] = useState<OllamaModel[]>([]);
  const [armed, setArmed] = useState<string | null>(null);
  const completed = useRef<Set<string>>(new Set());
  // Answers that arrive after the page was left are dropped.
  const alive = useRef(true);
  const armTimer = useRef<number | null>(null);

  const refreshInstalled = useCallback(async () => {
    const res = await api.library();
    if (!alive.current || !res.ok || res.data == null) return;
    setInstalled(res.data);
    for (const m of res.data) {
      void api.localVerdict(m.id, LOCAL_CTX, LOCAL_KV).then((v) => {
        if (alive.current && v.ok && v.data != null) {
          const verdict = v.data;
          setVerdicts((old) => ({ ...old, [m.id]: verdict }));
        }
      });
    }
  }, []);

  const refreshOllama = useCallback(async () => {
    const res = await api.ollamaModels();
    if (alive.current && res.ok && res.data != null) setOllama(res.data);
  }, []);

  const fullRefresh = useCallback(
    () => Promise.all([refreshInstalled(), refreshOllama()]),
    [refreshInstalled, refreshOllama],
  );

  const fetchDownloads = useCallback(async () => {
    const res = await api.downloads();
    if (!alive.current || !res.ok || res.data == null) return null;
    setDownloads(res.data);
    return res.data;
  }, []);

  useEffect(() => {
    alive.current = true;
    void fullRefresh();
    void fetchDownloads().then((list) => {
      if (list) completed.current = completedIds(list);
    });
    const timer = window.setInterval(() => {
      void fetchDownloads().then((list) => {
        if (!list) return;
        const now = completedIds(list);
        // A download finished while the page was open: its model is in the library now.
        if ([...now].some((id) => !completed.current.has(id))) void refreshInstalled();
        completed.current = now;
      });
    }, POLL_MS);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
      if (armTimer.current !== null) window.clearTimeout(armTimer.current);
    };
  }, [fullRefresh, fetchDownloads, refreshInstalled]);

  const downloadAction = (call: (id: string) => Promise<unknown>, id: string) => {
    void call(id).then(() => fetchDownloads());
  };

  const load = async (m: InstalledModel) => {
    const res = await api.runtimeLoad(m.id, LOCAL_CTX, LOCAL_KV);
    if (!alive.current) return;
    if (res.ok) goChat();
    else window.alert('Failed: ' + (res.error ?? ''));
  };

  const armedRef = useRef<string | null>(null);
  armedRef.current = armed;
  const del = async (m: InstalledModel) => {
    if (armedRef.current !== m.id) {
      setArmed(m.id);
      armedRef.current = m.id;
      armTimer.current = window.setTimeout(() => {
        setArmed((now) => (now === m.id ? null : now));
      }, ARM_MS);
      return;
    }
    await api.deleteModel(m.id);
    if (!alive.current) return;
    setArmed(null);
    armedRef.current = null;
    onChange();
    void fullRefresh();
  };

  const adopt = async (o: OllamaModel) => {
    let copy = false;
    if (!o.sameVolumeAsLibrary) {
      const ok = window.confirm(
        `${o.name}:${o.tag} is on a different drive. Copy it into the library (${formatSize(o.sizeBytes)})?`,
      );
      if (!ok) return;
      copy = true;
    }
    const res = await api.ollamaAdopt(copy ? { name: o.name, tag: o.tag, mode: 'copy' } : { name: o.name, tag: o.tag });
    if (!alive.current) return;
    if (!res.ok) window.alert('Adopt failed: ' + (res.error ?? ''));
    onChange();
    void fullRefresh();
  };

  const visible = downloads.filter((d) => VISIBLE.has(d.status));
  const total = installed.reduce((sum, m) => sum + m.bytes, 0);
  const adoptable = ollama.filter((o) => o.adoptable).length;

  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <div className="eyebrow">Library · downloaded + adopted</div>
          <h1 className="ptitle">Your models</h1>
          <p className="psub">
            One place for everything installed — app downloads and Ollama models adopted in place by hard link. Zero bytes
            re-downloaded.
          </p>
        </div>
        <button type="button" className="btn btn-line btn-sm" onClick={goBrowser}>
          + Browse catalog
        </button>
      </div>

      {visible.map((d) => (
        <DownloadCard
          key={d.id}
          d={d}
          onPause={() => downloadAction(api.pauseDownload, d.id)}
          onResume={() => downloadAction(api.resumeDownload, d.id)}
          onCancel={() => downloadAction(api.cancelDownload, d.id)}
        />
      ))}

      <div
        className="mono"
        style={{ fontSize: 11, letterSpacing: '0.1em', textTransform: 'uppercase', color: 'var(--faint)', marginBottom: 10 }}
      >
        Installed · {installed.length} models · {formatSize(total)}
      </div>

      {installed.length === 0 && (
        <div className="panel" style={{ textAlign: 'center', color: 'var(--muted)' }}>
          No models yet. Browse the catalog or adopt from Ollama below.
        </div>
      )}

      {installed.map((m, i) => {
        const v = verdicts[m.id];
        return (
          <div key={m.id} className="libr" style={i > 0 ? { marginTop: 12 } : undefined}>
            <div style={{ minWidth: 0 }}>
              <div className="fx ac" style={{ gap: 10, fontWeight: 600, fontSize: 15 }}>
                {m.modelId}
                <span className={m.source === 'adopted' ? 'srcbadge adopt' : 'srcbadge'}>{m.source}</span>
              </div>
              <div
                className="mono faint"
                style={{ fontSize: 11.5, marginTop: 4, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
              >
                {m.path}
              </div>
            </div>
            <div className="mono muted" style={{ fontSize: 12.5 }}>
              {m.quantLabel} · {formatSize(m.bytes)}
            </div>
            <div>
              {v ? (
                <VerdictBadge v={v.verdict} />
              ) : (
                <span className="mono faint" style={{ fontSize: 12 }}>
                  …
                </span>
              )}
            </div>
            <div className="fx gap8">
              {m.needsNewerRuntime ? (
                <button type="button" className="btn btn-sm btn-line" disabled style={{ opacity: 0.5 }}>
                  Needs newer runtime
                </button>
              ) : (
                <button type="button" className="btn btn-sm btn-solid" onClick={() => void load(m)}>
                  Load &amp; chat
                </button>
              )}
              <button
                type="button"
                className={armed === m.id ? 'btn btn-sm btn-danger' : 'btn btn-sm btn-line'}
                onClick={() => void del(m)}
              >
                {armed === m.id ? 'Confirm delete' : 'Delete'}
              </button>
            </div>
          </div>
        );
      })}

      <div className="panel fx ac jb" style={{ marginTop: 26, flexWrap: 'wrap', gap: 20 }}>
        <div className="fx ac gap12">
          <svg width={26} height={26} viewBox="0 0 24 24" fill="none" stroke="var(--amber)" strokeWidth={1.8} aria-hidden="true">
            <circle cx="12" cy="12" r="9" />
            <path d="M12 8v8M8 12h8" />
          </svg>
          <div>
            <div style={{ fontWeight: 600 }}>
              {ollama.length > 0
                ? `Ollama detected · ${ollama.length} models, ${adoptable} adoptable`
                : 'Ollama not detected'}
            </div>
            <div className="mono faint" style={{ fontSize: 12, marginTop: 2 }}>
              ~/.ollama/models · hard-link ready
            </div>
          </div>
        </div>
        <button type="button" className="btn btn-line btn-sm" onClick={goPrivacy}>
          Manage adoption →
        </button>
      </div>

      {ollama.length > 0 && (
        <div style={{ marginTop: 16 }}>
          {ollama.map((o, i) => (
            <div key={`${o.name}:${o.tag}`} className="libr" style={i > 0 ? { marginTop: 12 } : undefined}>
              <div style={{ minWidth: 0 }}>
                <div className="fx ac" style={{ gap: 10, fontWeight: 600, fontSize: 15 }}>
                  {o.name}:{o.tag}
                  <span className="srcbadge adopt">ollama</span>
                </div>
                <div className="mono faint" style={{ fontSize: 11.5, marginTop: 4 }}>
                  {o.architecture ?? 'gguf'} · {o.sameVolumeAsLibrary ? 'same volume ✓' : 'cross-volume'}
                </div>
              </div>
              <div className="mono muted" style={{ fontSize: 12.5 }}>
                {formatSize(o.sizeBytes)}
              </div>
              <div className="mono faint" style={{ fontSize: 11 }}>
                {o.needsNewerRuntime ? 'needs newer runtime' : o.adoptable ? 'ready' : (o.adoptReason ?? '')}
              </div>
              <div>
                <button type="button" className="btn btn-sm btn-line" disabled={!o.adoptable} onClick={() => void adopt(o)}>
                  Adopt (hard link)
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
