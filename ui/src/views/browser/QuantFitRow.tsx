// One quant of a model card: its size and verdict, and, opened, the byte breakdown for the chosen
// context against the VRAM available, with the quant's download action.
import type { DownloadRecord, FitVerdict, Quant } from '../../api/types';
import { VerdictBadge } from '../../components/VerdictBadge';
import { formatGb, formatSize, isPinnedSha256 } from '../../shared/format';
import { InLibraryButton } from './InLibraryButton';
import { QuantDownloadProgress, type DlActions } from './QuantDownloadProgress';

export interface QuantFitRowProps {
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

export function QuantFitRow({ q, v, ctxLabel, vramAvail, open, onToggle, onDownload, busy, dl, dlActions, installed, goLibrary }: QuantFitRowProps) {
  const showLayers = v && v.verdict !== 'EXCEEDS_MACHINE' && v.verdict !== 'UNVERIFIED_ARCH';
  const b = v?.breakdown ?? null;
  const pct = (n: number) => (b && b.totalNeedBytes > 0 ? (n / b.totalNeedBytes) * 100 : 0);
  let action;
  if (dl) action = <QuantDownloadProgress d={dl} {...dlActions} />;
  else if (installed) action = <InLibraryButton goLibrary={goLibrary} />;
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
      <div
        className="qrow"
        role="button"
        tabIndex={0}
        aria-expanded={open}
        onClick={onToggle}
        onKeyDown={(e) => {
          // Enter and Space toggle the row as a click does (Space without scrolling the page).
          if (e.key !== 'Enter' && e.key !== ' ') return;
          e.preventDefault();
          if (!e.repeat) onToggle();
        }}
      >
        <span className="qname">{q.label}</span>
        <span className="qsize">{formatSize(q.bytes)}</span>
        <span>{v && <VerdictBadge v={v.verdict} />}</span>
        <span className="mono faint" style={{ fontSize: 12, textAlign: 'right' }}>
          {showLayers ? `${v.nGpuLayers} layers · ` : ''}
          <span aria-hidden="true">{open ? '▾' : '▸'}</span>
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
