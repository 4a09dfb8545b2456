// One model of the local Ollama store on the library page: its name, place and size, whether it can be
// adopted, and the adopt action.
import type { OllamaModel } from '../../api/types';
import { formatSize } from '../../shared/format';
import { adoptionPlace, adoptionState } from './libraryFigures';

export interface AdoptionRowProps {
  o: OllamaModel;
  /** Every row but the first stands apart from the one above. */
  spaced: boolean;
  onAdopt: () => void;
}

export function AdoptionRow({ o, spaced, onAdopt }: AdoptionRowProps) {
  return (
    <div className="libr" style={spaced ? { marginTop: 12 } : undefined}>
      <div style={{ minWidth: 0 }}>
        <div className="fx ac" style={{ gap: 10, fontWeight: 600, fontSize: 15 }}>
          {o.name}:{o.tag}
          <span className="srcbadge adopt">ollama</span>
        </div>
        <div className="mono faint" style={{ fontSize: 11.5, marginTop: 4 }}>
          {adoptionPlace(o)}
        </div>
      </div>
      <div className="mono muted" style={{ fontSize: 12.5 }}>
        {formatSize(o.sizeBytes)}
      </div>
      <div className="mono faint" style={{ fontSize: 11 }}>
        {adoptionState(o)}
      </div>
      <div>
        <button type="button" className="btn btn-sm btn-line" disabled={!o.adoptable} onClick={onAdopt}>
          Adopt (hard link)
        </button>
      </div>
    </div>
  );
}
