// The dashboard's speed benchmark: the loaded quant, the last run's generation and prompt-evaluation
// rates, and the button that runs it again.
import { memo } from 'react';
import type { BenchmarkRun, RuntimeStatus } from '../../api/types';

export interface BenchmarkPanelProps {
  runtime: RuntimeStatus | null;
  result: BenchmarkRun | null;
  running: boolean;
  onRun: () => void;
}

export const BenchmarkPanel = memo(function BenchmarkPanel({ runtime, result, running, onRun }: BenchmarkPanelProps) {
  return (
    <div className="panel">
      <div className="fx ac jb" style={{ marginBottom: 16 }}>
        <span className="mkey">Speed benchmark · warm run</span>
        {runtime?.kind === 'running' && (
          <span className="tag">
            <span className="dotc" style={{ background: 'var(--ok)' }} />
            {runtime.quantLabel}
          </span>
        )}
      </div>
      <div className="fx gap24" style={{ alignItems: 'flex-end', flexWrap: 'wrap' }}>
        <div>
          <div className="mono faint" style={{ fontSize: 10.5 }}>
            GENERATION
          </div>
          <span className="mbig iris">{result ? Math.round(result.genTokPerS) : '—'}</span>
          <span className="munit">tok/s</span>
        </div>
        <div>
          <div className="mono faint" style={{ fontSize: 10.5 }}>
            PROMPT EVAL
          </div>
          <span className="mbig">{result ? Math.round(result.promptEvalTokPerS) : '—'}</span>
          <span className="munit">tok/s</span>
        </div>
        <div style={{ minWidth: 140, flex: 1 }}>
          <div className="mono faint" style={{ fontSize: 10.5, marginBottom: 8 }}>
            @ 4096 ctx · fixed prompt
          </div>
          <button type="button" className="btn btn-line btn-sm" disabled={running} onClick={onRun}>
            {running ? 'Running…' : '↻ Re-run benchmark'}
          </button>
        </div>
      </div>
    </div>
  );
});
