// One quant of a model card: its size and verdict, and, opened, the byte breakdown for the chosen
// context against the VRAM available, with the quant's download action.
import { useEffect, useRef } from 'react';
import type { DownloadRecord, FitVerdict, Quant } from '../../api/types';
import { VerdictBadge } from '../../components/VerdictBadge';
import { firstControl, takeFocus } from '../../shared/focus';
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

  // The Download button is disabled as it is pressed, then its place is taken: a download started here
  // hands the lost focus to the progress controls that follow, and a download that ends under them (or
  // under the focus on nothing) hands it to the row.
  const row = useRef<HTMLDivElement>(null);
  const actions = useRef<HTMLDivElement>(null);
  const startedHere = useRef(false);
  const progressShown = useRef(false);
  const progress = open && dl !== undefined;
  useEffect(() => {
    if (progress) {
      if (startedHere.current) takeFocus(firstControl(actions.current));
      progressShown.current = true;
    } else if (progressShown.current) {
      progressShown.current = false;
      takeFocus(row.current);
    }
    // The start's answer clears the busy mark; a refused start leaves nothing to hand the focus to.
    if (!busy) startedHere.current = false;
  }, [progress, busy]);

  let action;
  if (dl) action = <QuantDownloadProgress d={dl} {...dlActions} />;
  else if (installed) action = <InLibraryButton goLibrary={goLibrary} />;
  else if (v?.verdict === 'EXCEEDS_MACHINE') action = <span className="faint">Won't fit on this machine.</span>;
  else if (isPinnedSha256(q.sha256))
    action = (
      <button
        type="button"
        className="btn btn-iris btn-sm"
        disabled={busy}
        onClick={() => {
          startedHere.current = true;
          onDownload();
        }}
      >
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
        ref={row}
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
          <div ref={actions} style={{ marginTop: 10 }} onClick={(e) => e.stopPropagation()}>
            {action}
          </div>
        </div>
      )}
    </>
  );
}
