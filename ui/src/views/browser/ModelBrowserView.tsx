// The model browser page: every catalog model ranked by how well it fits this machine, each quant with
// its verdict and byte breakdown for the chosen context and KV cache, and the downloads started here.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../../api/client';
import type { CatalogEntry, DownloadRecord, FitVerdict, HardwareSnapshot, Quant } from '../../api/types';
import { VerdictBadge } from '../../components/VerdictBadge';
import { NoFitIcon } from '../../components/icons';
import { VERDICT_RANK, quantKey } from '../../components/verdicts';
import { formatGb, formatSize, isPinnedSha256 } from '../../shared/format';

export interface ModelBrowserViewProps {
  machine: HardwareSnapshot | null;
  /** Switches to the library page. */
  goLibrary: () => void;
}

export const CONTEXT_CHOICES = [2048, 4096, 8192, 16384, 32768];
const POLL_MS = 1200;
const GIB = 1024 ** 3;
const IN_FLIGHT = new Set(['active', 'queued', 'paused']);

interface CatalogMeta {
  source: string;
  verified?: string | null;
}

/** The page's last data, kept in memory while the interface is loaded so a reopened page is filled at once. */
export const browserCache = {
  catalog: [] as CatalogEntry[],
  catMeta: { source: '' } as CatalogMeta,
  revision: 0,
  verdicts: [] as FitVerdict[],
  downloads: [] as DownloadRecord[],
  installed: new Set<string>(),
  ctx: 4096,
  kv: false,
};

export type LeadTier = 'fits' | 'runs' | null;
type VerdictMap = Map<string, FitVerdict>;

/** "2k" for 2048; a context below 1024 is shown as its number. */
export function contextLabel(ctx: number): string {
  return ctx >= 1024 ? `${Math.floor(ctx / 1024)}k` : String(ctx);
}

/** Free VRAM less the display headroom (10 % of the total, at least 1 GiB), never below 0; "0" without a GPU. */
export function vramAvailText(machine: HardwareSnapshot | null): string {
  const gpu = machine?.gpus[0];
  if (!gpu) return '0';
  return formatGb(Math.max(0, gpu.telemetry.vramFreeBytes - Math.max(GIB, gpu.totalVramBytes * 0.1)));
}

export function downloadPercent(d: DownloadRecord): number {
  if (d.totalBytes === 0) return 0;
  return Math.min(100, Math.floor((d.receivedBytes / d.totalBytes) * 100));
}

// A quant's score is its verdict tier (99 − rank) and then its size; no verdict scores below every verdict.
// Kept as a pair: the tier times 10^15 plus the bytes would exceed a double's exact integers.
type Score = { tier: number; bytes: number } | null;

function quantScore(entry: CatalogEntry, q: Quant, vmap: VerdictMap): Score {
  const v = vmap.get(quantKey(entry.id, q.label));
  if (!v) return null;
  return { tier: 99 - (VERDICT_RANK[v.verdict] ?? 99), bytes: q.bytes };
}

function compareScores(a: Score, b: Score): number {
  if (a === null || b === null) return (a === null ? 0 : 1) - (b === null ? 0 : 1);
  return a.tier !== b.tier ? a.tier - b.tier : a.bytes - b.bytes;
}

function entryScore(entry: CatalogEntry, vmap: VerdictMap): Score {
  let best: Score = null;
  for (const q of entry.quants) {
    const s = quantScore(entry, q, vmap);
    if (compareScores(s, best) > 0) best = s;
  }
  return best;
}

function entryBestRank(entry: CatalogEntry, vmap: VerdictMap): number {
  let best = 99;
  for (const q of entry.quants) {
    const v = vmap.get(quantKey(entry.id, q.label));
    best = Math.min(best, v ? (VERDICT_RANK[v.verdict] ?? 99) : 99);
  }
  return best;
}

/** The entries ranked by fit (stable, so equal scores keep catalog order), the lead tier and the lead entry. */
export function rankEntries(entries: CatalogEntry[], vmap: VerdictMap) {
  const ranked = entries
    .map((entry) => ({ entry, score: entryScore(entry, vmap) }))
    .sort((a, b) => compareScores(b.score, a.score))
    .map((x) => x.entry);
  let tier: LeadTier = null;
  if (ranked.length > 0) {
    const r = entryBestRank(ranked[0], vmap);
    tier = r <= 1 ? 'fits' : r <= 3 ? 'runs' : null;
  }
  return tier ? { tier, lead: ranked[0], rest: ranked.slice(1) } : { tier, lead: null, rest: ranked };
}

/** The pinned quant with a verdict other than EXCEEDS_MACHINE and the lowest rank; the first on a tie. */
export function installPick(entry: CatalogEntry, vmap: VerdictMap): Quant | null {
  let pick: Quant | null = null;
  let pickRank = Infinity;
  for (const q of entry.quants) {
    if (!isPinnedSha256(q.sha256)) continue;
    const v = vmap.get(quantKey(entry.id, q.label));
    if (!v || v.verdict === 'EXCEEDS_MACHINE') continue;
    const rank = VERDICT_RANK[v.verdict] ?? 99;
    if (rank < pickRank) {
      pick = q;
      pickRank = rank;
    }
  }
  return pick;
}

interface DlActions {
  onPause: (id: string) => void;
  onResume: (id: string) => void;
  onCancel: (id: string) => void;
}

function QuantDownloadProgress({ d, onPause, onResume, onCancel }: { d: DownloadRecord } & DlActions) {
  const p = downloadPercent(d);
  const paused = d.status === 'paused';
  let text: string;
  if (paused) text = `paused · ${p}%`;
  else if (d.status === 'queued' || d.totalBytes === 0) text = 'Starting…';
  else {
    text = `${p}% · ${formatSize(d.receivedBytes)}/${formatSize(d.totalBytes)} · ${(d.throughputBps / 1024 ** 2).toFixed(1)} MB/s`;
    if (d.etaSeconds !== null && d.etaSeconds !== undefined) text += ` · ${d.etaSeconds}s`;
  }
  return (
    <div className="dlprog">
      <div className="dlbar mini">
        <div className="dlfill" style={{ width: `${p}%`, opacity: paused ? 0.5 : 1 }} />
      </div>
      <div className="dlprogrow">
        <span className="mono faint" style={{ fontSize: 11 }}>
          {text}
        </span>
        <div className="dlbtns">
          {paused ? (
            <button type="button" className="dlbtn" title="Resume" onClick={() => onResume(d.id)}>
              ▶
            </button>
          ) : (
            <button type="button" className="dlbtn" title="Pause" onClick={() => onPause(d.id)}>
              ⏸
            </button>
          )}
          <button type="button" className="dlbtn danger" title="Cancel" onClick={() => onCancel(d.id)}>
            ✕
          </button>
        </div>
      </div>
    </div>
  );
}

interface QuantFitRowProps {
  q: Quant;
  v: FitVerdict | undefined;
  ctxLabel: string;
  vramAvail: string;
  open: boolean;
  onToggle: () => void;
  onDownload: () => void;
  busy: boolean;
  dl: DownloadRecord | undefined;
  dlActions: DlActions;
  installed: boolean;
  goLibrary: () => void;
}

function QuantFitRow({ q, v, ctxLabel, vramAvail, open, onToggle, onDownload, busy, dl, dlActions, installed, goLibrary }: QuantFitRowProps) {
  const showLayers = v && v.verdict !== 'EXCEEDS_MACHINE' && v.verdict !== 'UNVERIFIED_ARCH';
  const b = v?.breakdown ?? null;
  const pct = (n: number) => (b && b.totalNeedBytes > 0 ? (n / b.totalNeedBytes) * 100 : 0);
  let action;
  if (dl) action = <QuantDownloadProgress d={dl} {...dlActions} />;
  else if (installed)
    action = (
      <button type="button" className="btn btn-line btn-sm" onClick={goLibrary}>
        In library ✓
      </button>
    );
  else if (v?.verdict === 'EXCEEDS_MACHINE') action = <span className="faint">Won't fit on this machine.</span>;
  else if (isPinnedSha256(q.sha256))
    action = (
      <button type="button" className="btn btn-iris btn-sm" disabled={busy} onClick={onDownload}>
        {busy ? 'Starting…' : `Download · ${formatSize(q.bytes)}`}
      </button>
    );
  else
    action = (
      <span className="faint" title="Checksum not yet pinned by the catalog generator (CAT-6).">
        Checksum pending — not yet downloadable.
      </span>
    );
  return (
    <>
      <div className="qrow" onClick={onToggle}>
        <span className="qname">{q.label}</span>
        <span className="qsize">{formatSize(q.bytes)}</span>
        <span>{v && <VerdictBadge v={v.verdict} />}</span>
        <span className="mono faint" style={{ fontSize: 12, textAlign: 'right' }}>
          {showLayers ? `${v.nGpuLayers} layers · ` : ''}
          {open ? '▾' : '▸'}
        </span>
      </div>
      {open && (
        <div className="breakdown">
          {b ? (
            <>
              <div className="bkbar">
                <div className="bkseg" style={{ width: `${pct(b.weightsBytes)}%`, background: 'var(--iris)' }} />
                <div className="bkseg" style={{ width: `${pct(b.kvBytes)}%`, background: 'var(--amber)' }} />
                <div
                  className="bkseg"
                  style={{ width: `${pct(b.computeBufferBytes + b.cudaOverheadBytes)}%`, background: 'var(--v-cpu)' }}
                />
              </div>
              <div>
                weights {formatGb(b.weightsBytes)} + KV@{ctxLabel} {formatGb(b.kvBytes)} + buffers{' '}
                {formatGb(b.computeBufferBytes + b.cudaOverheadBytes)} ={' '}
                <b style={{ color: 'var(--ink)' }}>{formatGb(b.totalNeedBytes)} GB</b> vs {vramAvail} GB available
              </div>
            </>
          ) : (
            v?.explainability && <div>{v.explainability}</div>
          )}
          <div style={{ marginTop: 10 }} onClick={(e) => e.stopPropagation()}>
            {action}
          </div>
        </div>
      )}
    </>
  );
}

interface ModelCardProps {
  entry: CatalogEntry;
  vmap: VerdictMap;
  ctxLabel: string;
  vramAvail: string;
  leadTier: LeadTier;
  openQ: string | null;
  setOpenQ: (key: string | null) => void;
  download: (entry: CatalogEntry, q: Quant) => void;
  busyKey: string | null;
  dlMap: Map<string, DownloadRecord>;
  dlActions: DlActions;
  installed: Set<string>;
  goLibrary: () => void;
}

function ModelCard(props: ModelCardProps) {
  const { entry, vmap, leadTier, dlMap, installed, busyKey } = props;
  const keys = entry.quants.map((q) => quantKey(entry.id, q.label));
  const pick = installPick(entry, vmap);
  const inFlight = keys.map((k) => dlMap.get(k)).find((d) => d !== undefined);
  let side;
  if (inFlight) side = <QuantDownloadProgress d={inFlight} {...props.dlActions} />;
  else if (pick && installed.has(quantKey(entry.id, pick.label)))
    side = (
      <button type="button" className="btn btn-line btn-sm" onClick={props.goLibrary}>
        In library ✓
      </button>
    );
  else if (pick) {
    const busy = busyKey !== null && keys.includes(busyKey);
    side = (
      <button
        type="button"
        className={leadTier ? 'btn btn-iris btn-sm' : 'btn btn-line btn-sm'}
        disabled={busy}
        onClick={() => props.download(entry, pick)}
      >
        {busy ? 'Starting…' : `Install · ${pick.label} · ${formatSize(pick.bytes)}`}
      </button>
    );
  } else if (entry.quants.some((q) => isPinnedSha256(q.sha256)))
    side = (
      <span className="mono faint" style={{ fontSize: 12, whiteSpace: 'nowrap' }}>
        won't fit
      </span>
    );
  else
    side = (
      <span
        className="tag"
        style={{ color: 'var(--v-unv)', borderColor: 'color-mix(in oklab, var(--v-unv) 40%, var(--line2))' }}
        title="The catalog generator (CAT-6) hasn't pinned a real SHA-256 for this model yet, so it isn't downloadable in this build."
      >
        checksum pending
      </span>
    );
  const caps = (['tools', 'reasoning', 'vision'] as const).filter((c) => entry.capabilities?.[c]);
  return (
    <div className={leadTier ? 'mcard lead' : 'mcard'}>
      {leadTier && (
        <div className="leadbanner">
          <svg className="vmk" viewBox="0 0 64 64" width={15} height={15} style={{ color: 'var(--iris)' }} aria-hidden="true">
            <path className="vo" d="M32 7 C23 18 18 24 18 34 C18 45 24 51 32 57 C40 51 46 45 46 34 C46 24 41 18 32 7 Z" />
          </svg>
          {leadTier === 'fits' ? (
            <span>
              <span className="iris" style={{ fontWeight: 600 }}>
                Best pick for your machine
              </span>{' '}
              <span className="muted">— the most capable model that fits, computed from real free VRAM.</span>
            </span>
          ) : (
            <span>
              <span className="iris" style={{ fontWeight: 600 }}>
                Best that runs on your machine
              </span>{' '}
              <span className="muted">
                — no model fully fits your GPU; this one runs with CPU offload (slower). Computed from real free VRAM.
              </span>
            </span>
          )}
        </div>
      )}
      <div className="mhead">
        <div>
          <div className="mname">{entry.id}</div>
          <div className="mmeta">
            <span className="tag mono">{entry.params}</span>
            <span className="tag mono">{entry.family}</span>
            {caps.map((c) => (
              <span key={c} className="tag">
                {c}
              </span>
            ))}
          </div>
        </div>
        <div>{side}</div>
      </div>
      <div className="qtable">
        {entry.quants.map((q, i) => {
          const key = keys[i];
          return (
            <QuantFitRow
              key={key}
              q={q}
              v={vmap.get(key)}
              ctxLabel={props.ctxLabel}
              vramAvail={props.vramAvail}
              open={props.openQ === key}
              onToggle={() => props.setOpenQ(props.openQ === key ? null : key)}
              onDownload={() => props.download(entry, q)}
              busy={busyKey === key}
              dl={dlMap.get(key)}
              dlActions={props.dlActions}
              installed={installed.has(key)}
              goLibrary={props.goLibrary}
            />
          );
        })}
      </div>
    </div>
  );
}

export function ModelBrowserView({ machine, goLibrary }: ModelBrowserViewProps) {
  const [entries, setEntries] = useState<CatalogEntry[]>(browserCache.catalog);
  const [catMeta, setCatMeta] = useState<CatalogMeta>(browserCache.catMeta);
  const [verdicts, setVerdicts] = useState<FitVerdict[]>(browserCache.verdicts);
  const [ctx, setCtx] = useState(browserCache.ctx);
  const [kv, setKv] = useState(browserCache.kv);
  const [downloads, setDownloads] = useState<DownloadRecord[]>(browserCache.downloads);
  const [installed, setInstalled] = useState<Set<string>>(browserCache.installed);
  const [openQ, setOpenQ] = useState<string | null>(null);
  const [busyKey, setBusyKey] = useState<string | null>(null);
  const [loading, setLoading] = useState(browserCache.catalog.length === 0);
  const [discovering, setDiscovering] = useState(false);
  const [reload, setReload] = useState(0);
  const lastRevision = useRef(browserCache.revision);
  const entryCount = useRef(entries.length);
  entryCount.current = entries.length;

  // Catalog and verdicts, together, for the current choices; each answer is applied on its own.
  useEffect(() => {
    browserCache.ctx = ctx;
    browserCache.kv = kv;
    if (entryCount.current === 0) setLoading(true);
    void Promise.all([api.catalog(), api.verdicts(ctx, kv ? 1 : 2)]).then(([cat, ver]) => {
      if (cat.ok && cat.data != null) {
        const meta = { source: cat.data.source, verified: cat.data.verifiedSignature };
        browserCache.catalog = cat.data.entries;
        browserCache.catMeta = meta;
        browserCache.revision = cat.data.revision;
        lastRevision.current = cat.data.revision;
        setEntries(cat.data.entries);
        setCatMeta(meta);
      }
      if (ver.ok && ver.data != null) {
        browserCache.verdicts = ver.data;
        setVerdicts(ver.data);
      }
      setLoading(false);
    });
  }, [ctx, kv, reload]);

  const fetchDownloads = useCallback(() => {
    void api.downloads().then((res) => {
      if (res.ok && res.data != null) {
        browserCache.downloads = res.data;
        setDownloads(res.data);
      }
    });
  }, []);

  // Downloads, library and catalog status on opening, then every 1200 ms while the page is open.
  useEffect(() => {
    const library = () =>
      void api.library().then((res) => {
        if (res.ok && res.data != null) {
          const keys = new Set(res.data.map((m) => quantKey(m.modelId, m.quantLabel)));
          browserCache.installed = keys;
          setInstalled(keys);
        }
      });
    const status = () =>
      void api.catalogStatus().then((res) => {
        if (!res.ok || res.data == null) return;
        setDiscovering(res.data.discovering ?? false);
        const revision = res.data.revision;
        if (revision !== null && revision !== undefined && revision > lastRevision.current) {
          lastRevision.current = revision;
          setReload((n) => n + 1);
        }
      });
    fetchDownloads();
    library();
    status();
    const timer = window.setInterval(() => {
      status();
      fetchDownloads();
      library();
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, [fetchDownloads]);

  const vmap = useMemo(() => {
    const m: VerdictMap = new Map();
    for (const v of verdicts) m.set(quantKey(v.modelId, v.quantLabel), v);
    return m;
  }, [verdicts]);
  const dlMap = useMemo(() => {
    const m = new Map<string, DownloadRecord>();
    for (const d of downloads) {
      const key = quantKey(d.modelId, d.quantLabel);
      if (IN_FLIGHT.has(d.status) && !m.has(key)) m.set(key, d);
    }
    return m;
  }, [downloads]);
  const { tier, lead, rest } = useMemo(() => rankEntries(entries, vmap), [entries, vmap]);

  const download = useCallback(
    (entry: CatalogEntry, q: Quant) => {
      setBusyKey(quantKey(entry.id, q.label));
      void api.startDownload({ modelId: entry.id, quantLabel: q.label }).then((res) => {
        // The button shows its label again before the alert blocks the page.
        flushSync(() => setBusyKey(null));
        if (!res.ok) {
          window.alert('Download refused: ' + (res.error || 'unknown'));
          return;
        }
        fetchDownloads();
      });
    },
    [fetchDownloads],
  );
  const dlActions = useMemo<DlActions>(() => {
    const act = (call: (id: string) => Promise<unknown>) => (id: string) => void call(id).then(fetchDownloads);
    return { onPause: act(api.pauseDownload), onResume: act(api.resumeDownload), onCancel: act(api.cancelDownload) };
  }, [fetchDownloads]);

  const ctxLabel = contextLabel(ctx);
  const vramAvail = vramAvailText(machine);
  const eyebrow =
    catMeta.source === 'huggingface'
      ? 'Catalog · live from Hugging Face · checksum-pinned'
      : catMeta.verified === 'verified'
        ? 'Catalog · bundled · signed & verified'
        : 'Catalog';
  const banner = discovering || (loading && entries.length === 0);
  const card = (entry: CatalogEntry, leadTier: LeadTier) => (
    <ModelCard
      key={entry.id}
      entry={entry}
      vmap={vmap}
      ctxLabel={ctxLabel}
      vramAvail={vramAvail}
      leadTier={leadTier}
      openQ={openQ}
      setOpenQ={setOpenQ}
      download={download}
      busyKey={busyKey}
      dlMap={dlMap}
      dlActions={dlActions}
      installed={installed}
      goLibrary={goLibrary}
    />
  );

  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <div className="eyebrow">{eyebrow}</div>
          <h1 className="ptitle">What actually fits</h1>
          <p className="psub">
            Every quant carries an honest verdict for <span className="iris">this</span> GPU — weights + KV cache +
            compute buffers vs. real free VRAM. Not <span className="mono">file_size &lt; VRAM</span>.
          </p>
        </div>
      </div>

      <div className="ctrlbar">
        <div className="ctrl">
          <span className="mono muted" style={{ fontSize: 12 }}>
            CONTEXT
          </span>
          <div className="seg">
            {CONTEXT_CHOICES.map((c) => (
              <button key={c} type="button" className={c === ctx ? 'segb on' : 'segb'} onClick={() => setCtx(c)}>
                {c / 1024}k
              </button>
            ))}
          </div>
        </div>
        <div className="ctrl">
          <span className="mono muted" style={{ fontSize: 12 }}>
            q8_0 KV CACHE
          </span>
          <button
            type="button"
            className={kv ? 'tgl on' : 'tgl'}
            aria-pressed={kv}
            aria-label="q8_0 KV cache"
            onClick={() => setKv((k) => !k)}
          />
          <span className="mono faint" style={{ fontSize: 11 }}>
            {kv ? 'halves KV' : 'f16 default'}
          </span>
        </div>
        <div style={{ flex: 1 }} />
        <span className="mono faint" style={{ fontSize: 11 }}>
          VRAM_avail {vramAvail} GB · headroom 1.0 GB
        </span>
      </div>

      {banner && (
        <div className="findbar">
          <span className="findspin" />
          {discovering
            ? 'Finding the best models for your GPU — discovering from Hugging Face…'
            : 'Computing fit for your GPU…'}
        </div>
      )}

      {!(loading && entries.length === 0) && (
        <>
          {lead
            ? card(lead, tier)
            : entries.length > 0 &&
              !discovering && (
                <div className="nofit">
                  <div className="nofit-head">
                    <NoFitIcon size={16} />
                    No model fits this machine
                  </div>
                  <p>
                    Your GPU has about <b>{vramAvail} GB</b> free after display headroom — not enough to run any model in
                    the catalog on the GPU. Everything below is still ranked by fit; a smaller model, a GPU+CPU split, or
                    CPU-only may run (slower). Nothing is downloaded until you choose.
                  </p>
                </div>
              )}
          {rest.length > 0 && <div style={{ marginTop: 22 }}>{rest.map((entry) => card(entry, null))}</div>}
        </>
      )}
    </div>
  );
}
