// One installed model on the library page: its name, source, file, size and local verdict, with its
// load-and-chat action and the two-step delete.
import type { FitVerdict, InstalledModel } from '../../api/types';
import { VerdictBadge } from '../../components/VerdictBadge';
import { formatSize } from '../../shared/format';

export interface InstalledRowProps {
  m: InstalledModel;
  /** The model's local verdict; absent while it is asked for. */
  v: FitVerdict | undefined;
  /** True after the first click on Delete, until the confirmation or the time-out. */
  armed: boolean;
  /** Every row but the first stands apart from the one above. */
  spaced: boolean;
  onLoad: () => void;
  onDelete: () => void;
  /** The pointer went down on "Confirm delete". */
  onDeletePressed: () => void;
}

export function InstalledRow({ m, v, armed, spaced, onLoad, onDelete, onDeletePressed }: InstalledRowProps) {
  return (
    <div className="libr" style={spaced ? { marginTop: 12 } : undefined}>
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
          <button type="button" className="btn btn-sm btn-solid" onClick={onLoad}>
            Load &amp; chat
          </button>
        )}
        <button
          type="button"
          className={armed ? 'btn btn-sm btn-danger' : 'btn btn-sm btn-line'}
          onClick={onDelete}
          onPointerDown={armed ? onDeletePressed : undefined}
        >
          {armed ? 'Confirm delete' : 'Delete'}
        </button>
      </div>
    </div>
  );
}
