// One running, queued or paused download on the library page: its model and quant, progress and rate,
// and its pause or resume and cancel actions.
import type { DownloadRecord } from '../../api/types';
import { formatSize } from '../../shared/format';
import { downloadFraction, downloadRate } from './libraryFigures';

export interface DownloadCardProps {
  d: DownloadRecord;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
}

export function DownloadCard({ d, onPause, onResume, onCancel }: DownloadCardProps) {
  const paused = d.status === 'paused';
  const fraction = downloadFraction(d);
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
              {paused ? `${formatSize(d.receivedBytes)} / ${formatSize(d.totalBytes)}` : downloadRate(d)}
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
