// The dashboard page: the machine as an instrument cluster, following the frame's 1 s poll, with the
// loaded model's speed benchmark run on request.
import { useState } from 'react';
import { api } from '../../api/client';
import type { BenchmarkRun, HardwareSnapshot, RuntimeStatus } from '../../api/types';
import { formatGb } from '../../shared/format';

export interface DashboardViewProps {
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
  /** Shows the onboarding screen again. */
  onReonboard: () => void;
}

const GIB = 1024 ** 3;
const TIB = 1024 ** 4;
const RADIUS = 66;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;
const BENCH_CTX = 4096;
const DISK_COLORS = ['var(--v-cpu)', 'var(--iris)', 'var(--amber)'];

/** The display headroom in GiB: 10 % of the total video memory, at least 1. */
export function headroomGib(totalBytes: number): number {
  return Math.max(1, (totalBytes / GIB) * 0.1);
}

/** "PCI " and the address without its first colon-separated group; empty without an address. */
export function pciText(pciId: string | null | undefined): string {
  if (!pciId) return '';
  const i = pciId.indexOf(':');
  return 'PCI ' + (i < 0 ? pciId : pciId.slice(i + 1));
}

export function diskFreeText(free: number, total: number): string {
  if (total >= TIB) return `${(free / TIB).toFixed(1)} / ${(total / TIB).toFixed(1)} TB free`;
  return `${formatGb(free)} / ${formatGb(total)} GB free`;
}

export function DiskBar({ mount, kind, free, total, color }: {
  mount: string;
  kind: string;
  free: number;
  total: number;
  color: string;
}) {
  const used = total > 0 ? ((total - free) / total) * 100 : 0;
  return (
    <div>
      <div className="specr" style={{ borderTop: 'none', paddingTop: 0 }}>
        <span className="speck">
          {mount} · {kind}
        </span>
        <span className="specv">{diskFreeText(free, total)}</span>
      </div>
      <div className="bar" style={{ marginTop: 0, marginBottom: 12 }}>
        <div className="barfill" style={{ width: `${used}%`, background: color }} />
      </div>
    </div>
  );
}

function Metric({ name, note, value, unit, fill, color }: {
  name: string;
  note: string;
  value: string | number;
  unit: string;
  fill: number;
  color: string;
}) {
  return (
    <div className="metric">
      <div className="mtop">
        <span className="mkey">{name}</span>
        <span className="mono faint" style={{ fontSize: 11 }}>
          {note}
        </span>
      </div>
      <div>
        <span className="mbig">{value}</span>
        <span className="munit">{unit}</span>
      </div>
      <div className="bar">
        <div className="barfill" style={{ width: `${fill}%`, background: color }} />
      </div>
    </div>
  );
}

const orDash = (n: number | null | undefined, round = false) =>
  n === null || n === undefined ? '—' : String(round ? Math.round(n) : n);

export function DashboardView({ machine, runtime, onReonboard }: DashboardViewProps) {
  const [result, setResult] = useState<BenchmarkRun | null>(null);
  const [running, setRunning] = useState(false);

  const gpu = machine?.gpus[0];
  const t = gpu?.telemetry;
  const total = gpu?.totalVramBytes ?? 0;
  const used = t?.vramUsedBytes ?? 0;
  const free = t?.vramFreeBytes ?? 0;
  const usedFraction = total > 0 ? used / total : 0;
  const headroom = headroomGib(total);
  const headroomFraction = total > 0 ? (headroom * GIB) / total : 0;
  const usedArc = CIRCUMFERENCE * usedFraction;
  const headroomArc = CIRCUMFERENCE * headroomFraction;
  const cpuPercent = machine ? Math.round(machine.cpu.usagePercent) : 0;
  const ramUsed = machine ? formatGb(machine.ram.usedBytes) : '0';
  const ramTotal = machine ? formatGb(machine.ram.totalBytes) : '0';
  const ramPercent = machine && machine.ram.totalBytes > 0 ? (machine.ram.usedBytes / machine.ram.totalBytes) * 100 : 0;
  const isRunning = runtime?.kind === 'running';

  const runBenchmark = () => {
    if (!runtime || runtime.kind !== 'running') {
      window.alert('Load a model first (Library → Load & Chat).');
      return;
    }
    setRunning(true);
    void api
      .benchmark({ modelId: runtime.modelId ?? '', quantLabel: runtime.quantLabel ?? '', contextLength: BENCH_CTX })
      .then((res) => {
        setRunning(false);
        if (res.ok && res.data != null) setResult(res.data);
      });
  };

  const legend: [string, string, string][] = [
    ['var(--iris)', `${formatGb(used)} GB used`, 'model weights + KV'],
    ['var(--amber)', `${headroom.toFixed(1)} GB reserved`, 'display headroom'],
    ['var(--line2)', `${formatGb(free)} GB free`, 'available to allocate'],
  ];
  const specs: [string, string][] = gpu
    ? [
        ['Architecture', `${gpu.architecture ?? '—'} · CC ${gpu.computeCapability ?? '?'}`],
        ['Driver / CUDA', `${gpu.driverVersion ?? '?'} · ${gpu.cudaVersion ?? '?'}`],
        ['Total VRAM', `${formatGb(total)} GB`],
        ['Temperature', `${orDash(t?.temperatureC, true)} °C`],
        ['Power draw', `${orDash(t?.powerWatts, true)} W`],
        ['Core / Mem clock', `${orDash(t?.coreClockMhz)} · ${orDash(t?.memClockMhz)} MHz`],
      ]
    : [];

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
        <div className="panel gpucard">
          {gpu ? (
            <>
              <div className="fx ac jb">
                <span className="tag">
                  <span className="dotc" />
                  NVIDIA · detected
                </span>
                <span className="mono faint" style={{ fontSize: 11 }}>
                  {pciText(gpu.pciId)}
                </span>
              </div>
              <div className="gpuname">{gpu.name.replace(/NVIDIA /i, '')}</div>
              <div className="speclist">
                {specs.map(([k, v]) => (
                  <div key={k} className="specr">
                    <span className="speck">{k}</span>
                    <span className="specv">{v}</span>
                  </div>
                ))}
              </div>
            </>
          ) : (
            <div style={{ padding: '20px 0' }}>
              <div className="gpuname">No supported GPU</div>
              <div className="psub" style={{ marginTop: 10 }}>
                NVML found no NVIDIA GPU (or compute capability &lt; 5.0). Verdicts fall back to system RAM.
              </div>
            </div>
          )}
        </div>

        <div className="panel">
          <div className="fx ac jb" style={{ marginBottom: 16 }}>
            <span className="mkey">VRAM · dedicated</span>
            <span className="mono faint" style={{ fontSize: 11 }}>
              NVML memory_info
            </span>
          </div>
          <div className="ringwrap">
            <div className="posrel" style={{ width: 160, height: 160 }}>
              <svg className="ring" width={160} height={160} viewBox="0 0 160 160">
                <circle className="ringtrack" cx={80} cy={80} r={RADIUS} strokeWidth={14} />
                <circle
                  className="ringrsv"
                  cx={80}
                  cy={80}
                  r={RADIUS}
                  strokeWidth={14}
                  strokeDasharray={`${headroomArc} ${CIRCUMFERENCE}`}
                  strokeDashoffset={-usedArc}
                />
                <circle
                  className="ringused"
                  cx={80}
                  cy={80}
                  r={RADIUS}
                  strokeWidth={14}
                  strokeDasharray={`${usedArc} ${CIRCUMFERENCE}`}
                />
              </svg>
              <div
                style={{
                  position: 'absolute',
                  inset: 0,
                  display: 'flex',
                  flexDirection: 'column',
                  alignItems: 'center',
                  justifyContent: 'center',
                }}
              >
                <span className="mono faint" style={{ fontSize: 10 }}>
                  USED
                </span>
                <span className="serif" style={{ fontSize: 38, lineHeight: 1 }}>
                  {formatGb(used)}
                </span>
                <span className="mono muted" style={{ fontSize: 11 }}>
                  of {formatGb(total)} GB
                </span>
              </div>
            </div>
            <div className="legend">
              {legend.map(([color, first, second]) => (
                <div key={second} className="legrow">
                  <span className="legsw" style={{ background: color }} />
                  <div>
                    <div style={{ fontWeight: 600 }}>{first}</div>
                    <div className="mono faint" style={{ fontSize: 11 }}>
                      {second}
                    </div>
                  </div>
                </div>
              ))}
            </div>
          </div>
        </div>
      </div>

      <div className="g3" style={{ marginBottom: 20 }}>
        <Metric
          name="GPU util"
          note="core"
          value={t ? Math.round(t.utilizationPercent) : 0}
          unit="%"
          fill={t ? t.utilizationPercent : 0}
          color="var(--iris)"
        />
        <Metric
          name="CPU"
          note={machine ? `${machine.cpu.coreCount}c · ${machine.cpu.threadCount}T` : ''}
          value={cpuPercent}
          unit="%"
          fill={cpuPercent}
          color="var(--v-cpu)"
        />
        <Metric name="System RAM" note={`of ${ramTotal} GB`} value={ramUsed} unit="GB" fill={ramPercent} color="var(--amber)" />
      </div>

      <div className="g2">
        <div className="panel">
          <div className="fx ac jb" style={{ marginBottom: 16 }}>
            <span className="mkey">Speed benchmark · warm run</span>
            {isRunning && (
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
              <button type="button" className="btn btn-line btn-sm" disabled={running} onClick={runBenchmark}>
                {running ? 'Running…' : '↻ Re-run benchmark'}
              </button>
            </div>
          </div>
        </div>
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
