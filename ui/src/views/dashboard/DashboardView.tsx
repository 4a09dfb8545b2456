// The dashboard page: the machine as an instrument cluster. (Placeholder until the page is built.)
import type { HardwareSnapshot, RuntimeStatus } from '../../api/types';

export interface DashboardViewProps {
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
  /** Shows the onboarding screen again. */
  onReonboard: () => void;
}

export function DashboardView({ onReonboard }: DashboardViewProps) {
  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <h1 className="ptitle">Instrument cluster</h1>
        </div>
        <button type="button" className="btn btn-line btn-sm" onClick={onReonboard}>
          <span className="mono" style={{ fontSize: 12 }}>
            ↻
          </span>{' '}
          Re-run first-run
        </button>
      </div>
    </div>
  );
}
