// The dashboard page: the machine as an instrument cluster, following the frame's 1 s poll, with the
// loaded model's speed benchmark run on request.
import { useCallback, useState } from 'react';
import { api } from '../../api/client';
import type { BenchmarkRun, HardwareSnapshot, RuntimeStatus } from '../../api/types';
import { BenchmarkPanel } from './BenchmarkPanel';
import { ramFigures, vramRing } from './dashboardFigures';
import { DiskBar } from './DiskBar';
import { GpuCard } from './GpuCard';
import { MetricTile } from './MetricTile';
import { VramRing } from './VramRing';

export interface DashboardViewProps {
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
  /** Shows the onboarding screen again. */
  onReonboard: () => void;
}

const BENCH_CTX = 4096;
const DISK_COLORS = ['var(--v-cpu)', 'var(--iris)', 'var(--amber)'];

export function DashboardView({ machine, runtime, onReonboard }: DashboardViewProps) {
  const [result, setResult] = useState<BenchmarkRun | null>(null);
  const [running, setRunning] = useState(false);

  const gpu = machine?.gpus[0];
  const t = gpu?.telemetry;
  const cpuPercent = machine ? Math.round(machine.cpu.usagePercent) : 0;
  const ram = ramFigures(machine);

  const runBenchmark = useCallback(() => {
    if (!runtime || runtime.kind !== 'running') {
      window.alert('Load a model first (Library → Load & Chat).');
      return;
    }
    setRunning(true);
    void api
      .benchmark({ modelId: runtime.modelId ?? '', quantLabel: runtime.quantLabel ?? '', contextLength: BENCH_CTX })
      .then((res) => {
        setRunning(false);
        if (res.ok) setResult(res.data);
      });
  }, [runtime]);

  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <div className="eyebrow">Hardware · live at 1{'\u00a0'}Hz</div>
          <h1 className="ptitle">Instrument cluster</h1>
          <p className="psub">
            Everything your machine is, and everything it can run — measured directly from NVML, not guessed.
          </p>
        </div>
        <button type="button" className="btn btn-line btn-sm" onClick={onReonboard}>
          <span className="mono" style={{ fontSize: 12 }}>
            ↻
          </span>{' '}
          Re-run first-run
        </button>
      </div>

      <div className="grid-dash" style={{ marginBottom: 20 }}>
        <GpuCard gpu={gpu} />
        <VramRing ring={vramRing(gpu)} />
      </div>

      <div className="g3" style={{ marginBottom: 20 }}>
        <MetricTile
          name="GPU util"
          note="core"
          value={t ? Math.round(t.utilizationPercent) : 0}
          unit="%"
          fill={t ? t.utilizationPercent : 0}
          color="var(--iris)"
        />
        <MetricTile
          name="CPU"
          note={machine ? `${machine.cpu.coreCount}c · ${machine.cpu.threadCount}T` : ''}
          value={cpuPercent}
          unit="%"
          fill={cpuPercent}
          color="var(--v-cpu)"
        />
        <MetricTile
          name="System RAM"
          note={`of ${ram.total} GB`}
          value={ram.used}
          unit="GB"
          fill={ram.percent}
          color="var(--amber)"
        />
      </div>

      <div className="g2">
        <BenchmarkPanel runtime={runtime} result={result} running={running} onRun={runBenchmark} />
        <div className="panel">
          <div className="mkey" style={{ marginBottom: 16 }}>
            Per-drive disk
          </div>
          {(machine?.disks ?? []).slice(0, 3).map((d, i) => (
            <DiskBar
              key={d.mount}
              mount={d.mount}
              kind={i === 0 ? 'system' : 'storage'}
              free={d.freeBytes}
              total={d.totalBytes}
              color={DISK_COLORS[i]}
            />
          ))}
        </div>
      </div>
    </div>
  );
}
