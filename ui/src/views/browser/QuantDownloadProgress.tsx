// A download in flight, shown in place of a quant's or a model's action: the bar, the progress text
// and the pause/resume and cancel buttons.
import type { DownloadRecord } from '../../api/types';
import { formatSize } from '../../shared/format';
import { downloadPercent } from './browserFigures';

export interface DlActions {
  onPause: (id: string) => void;
  onResume: (id: string) => void;
  onCancel: (id: string) => void;
}

export function QuantDownloadProgress({ d, onPause, onResume, onCancel }: { d: DownloadRecord } & DlActions) {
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
            <button type="button" className="dlbtn" title="Resume" aria-label="Resume" onClick={() => onResume(d.id)}>
              ▶
            </button>
          ) : (
            <button type="button" className="dlbtn" title="Pause" aria-label="Pause" onClick={() => onPause(d.id)}>
              ⏸
            </button>
          )}
          <button type="button" className="dlbtn danger" title="Cancel" aria-label="Cancel" onClick={() => onCancel(d.id)}>
            ✕
          </button>
        </div>
      </div>
    </div>
  );
}
