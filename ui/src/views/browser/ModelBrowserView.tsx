// The model browser page: every catalog model ranked by how well it fits this machine, each quant with
// its verdict and byte breakdown for the chosen context and KV cache, and the downloads started here.
import { useEffect, useId, useMemo, useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../../api/client';
import type { CatalogEntry, DownloadRecord, HardwareSnapshot, Quant } from '../../api/types';
import { NoFitIcon } from '../../components/icons';
import { quantKey } from '../../components/verdicts';
import { useDownloadNews } from '../../shared/downloadNews';
import { frameDrawn } from '../../shared/frameDrawn';
import { usePolling } from '../../shared/usePolling';
import { CONTEXT_CHOICES, contextLabel, vramAvailText } from './browserFigures';
import { browserCache } from './browserState';
import { rankEntries, type LeadTier, type VerdictMap } from './fitRanking';
import { ModelCard } from './ModelCard';
import type { DlActions } from './QuantDownloadProgress';

export interface ModelBrowserViewProps {
  machine: HardwareSnapshot | null;
  /** Switches to the library page. */
  goLibrary: () => void;
}

const POLL_MS = 1200;
const IN_FLIGHT = new Set(['active', 'queued', 'paused']);
const { dispatch } = browserCache;
const setOpenQ = (key: string | null) => dispatch({ type: 'rowOpened', key });

function fetchDownloads() {
  void api.downloads().then((res) => {
    if (res.ok) dispatch({ type: 'downloadsLoaded', downloads: res.data });
  });
}

// Pause, resume and cancel: the request, then the download list again.
const act = (call: (id: string) => Promise<unknown>) => (id: string) => void call(id).then(fetchDownloads);
const DL_ACTIONS: DlActions = {
  onPause: act(api.pauseDownload),
  onResume: act(api.resumeDownload),
  onCancel: act(api.cancelDownload),
};

/**
 * Starts a quant's download: the busy mark, the request, then the refusal's alert, or the started record
 * in the list and the list again.
 */
function download(entry: CatalogEntry, q: Quant) {
  dispatch({ type: 'downloadStarting', key: quantKey(entry.id, q.label) });
  void api.startDownload({ modelId: entry.id, quantLabel: q.label }).then(async (res) => {
    // A refused start's button shows its label again, on screen, before the alert blocks the page.
    flushSync(() => dispatch({ type: 'downloadAnswered', started: res.ok ? res.data : undefined }));
    if (!res.ok) {
      await frameDrawn();
      window.alert('Download refused: ' + (res.error || 'unknown'));
      return;
    }
    fetchDownloads();
  });
}

export function ModelBrowserView({ machine, goLibrary }: ModelBrowserViewProps) {
  // The page's state outlives the page (browserState.ts): it opens on the last visit's data and choices.
  const state = useSyncExternalStore(browserCache.subscribe, browserCache.get);
  const { entries, catMeta, verdicts, ctx, kv, downloads, installed, openQ, busyKey, loading, discovering } = state;
  useEffect(() => () => dispatch({ type: 'pageLeft' }), []);
  useDownloadNews(downloads);

  // Catalog and verdicts, together, for the current choices; each answer is applied on its own.
  useEffect(() => {
    dispatch({ type: 'loadStarted' });
    void Promise.all([api.catalog(), api.verdicts(ctx, kv ? 1 : 2)]).then(([cat, ver]) => {
      dispatch({ type: 'loadAnswered', catalog: cat.ok ? cat.data : null, verdicts: ver.ok ? ver.data : null });
    });
  }, [ctx, kv, state.reload]);

  // Downloads, library and catalog status on opening, then status, downloads and library every 1200 ms
  // while the page is open. A status answer that arrives after the page was left is dropped: discovering
  // and the reload belong to the visit.
  usePolling(({ first, live }) => {
    const library = () =>
      void api.library().then((res) => {
        if (res.ok) dispatch({ type: 'libraryLoaded', models: res.data });
      });
    const status = () =>
      void api.catalogStatus().then((res) => {
        if (res.ok && live()) dispatch({ type: 'statusLoaded', status: res.data });
      });
    if (first) {
      fetchDownloads();
      library();
      status();
    } else {
      status();
      fetchDownloads();
      library();
    }
  }, POLL_MS);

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

  const contextId = useId();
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
      dlActions={DL_ACTIONS}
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
          <span id={contextId} className="mono muted" style={{ fontSize: 12 }}>
            CONTEXT
          </span>
          <div className="seg" role="group" aria-labelledby={contextId}>
            {CONTEXT_CHOICES.map((c) => (
              <button
                key={c}
                type="button"
                className={c === ctx ? 'segb on' : 'segb'}
                aria-pressed={c === ctx}
                onClick={() => dispatch({ type: 'contextChosen', ctx: c })}
              >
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
            onClick={() => dispatch({ type: 'kvToggled' })}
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
