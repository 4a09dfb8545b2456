// One catalog model: the lead banner when it leads the ranking, its name, tags and install action,
// and the table of its quants.
import type { CatalogEntry, DownloadRecord, Quant } from '../../api/types';
import { quantKey } from '../../components/verdicts';
import { formatSize, isPinnedSha256 } from '../../shared/format';
import { installPick, type LeadTier, type VerdictMap } from './fitRanking';
import { InLibraryButton } from './InLibraryButton';
import { QuantDownloadProgress, type DlActions } from './QuantDownloadProgress';
import { QuantFitRow } from './QuantFitRow';

export interface ModelCardProps {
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

export function ModelCard(props: ModelCardProps) {
  const { entry, vmap, leadTier, dlMap, installed, busyKey } = props;
  const keys = entry.quants.map((q) => quantKey(entry.id, q.label));
  const pick = installPick(entry, vmap);
  const inFlight = keys.map((k) => dlMap.get(k)).find((d) => d !== undefined);
  let side;
  if (inFlight) side = <QuantDownloadProgress d={inFlight} {...props.dlActions} />;
  else if (pick && installed.has(quantKey(entry.id, pick.label))) side = <InLibraryButton goLibrary={props.goLibrary} />;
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
