// The first-run screen over the whole window: what the probe found, the one catalog quant that fits
// this machine best with its install button, and the way to skip with no model at all.
import { useEffect, useId, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../../api/client';
import type { CatalogEntry, FitVerdict, FitVerdictKind, HardwareSnapshot, Quant } from '../../api/types';
import { CheckMark } from '../../components/icons';
import { quantKey } from '../../components/verdicts';
import { BrandMark } from '../../shared/BrandMark';
import { firstControl, takeFocus } from '../../shared/focus';
import { formatGb, formatSize, isPinnedSha256 } from '../../shared/format';
import { frameDrawn } from '../../shared/frameDrawn';

export interface OnboardingViewProps {
  machine: HardwareSnapshot | null;
  /** Stores the onboarding flag and hides the screen. */
  onFinish: () => void;
  /** Does what `onFinish` does, then switches to the model browser. */
  goBrowser: () => void;
}

/** The verdicts a pick may have, best first; the others are never picked. */
export const PICK_RANK: Partial<Record<FitVerdictKind, number>> = {
  FITS_FULLY: 4,
  FITS_TIGHT: 3,
  GPU_CPU_SPLIT: 2,
  CPU_ONLY: 1,
};

export interface BestPick {
  entry: CatalogEntry;
  quant: Quant;
  verdict: FitVerdict;
}

/**
 * The pinned quant with the best verdict and, among equal verdicts, the largest file; on a full tie the
 * earlier in catalog order.
 */
export function bestPick(entries: CatalogEntry[], verdicts: FitVerdict[]): BestPick | null {
  const byKey = new Map<string, FitVerdict>();
  for (const v of verdicts) byKey.set(quantKey(v.modelId, v.quantLabel), v);
  let best: BestPick | null = null;
  let bestRank = 0;
  for (const entry of entries) {
    for (const quant of entry.quants) {
      const verdict = byKey.get(quantKey(entry.id, quant.label));
      if (!verdict) continue;
      const rank = PICK_RANK[verdict.verdict];
      if (rank === undefined || !isPinnedSha256(quant.sha256)) continue;
      // Compared as a pair: rank × 10^15 + bytes is beyond a double's exact integers for large files.
      if (!best || rank > bestRank || (rank === bestRank && quant.bytes > best.quant.bytes)) {
        best = { entry, quant, verdict };
        bestRank = rank;
      }
    }
  }
  return best;
}

const spaced = (v: string) => v.replace(/_/g, ' ');
const INSTALL_TO_BROWSER_MS = 700;

export function OnboardingView({ machine, onFinish, goBrowser }: OnboardingViewProps) {
  // Undefined until both opening answers are in.
  const [pick, setPick] = useState<BestPick | null>();
  const [starting, setStarting] = useState(false);
  const [started, setStarted] = useState(false);
  const titleId = useId();
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    void Promise.all([api.catalog(), api.verdicts(4096, 2)]).then(([cat, ver]) => {
      if (alive) setPick(cat.ok && ver.ok ? bestPick(cat.data.entries, ver.data) : null);
    });
    return () => {
      alive = false;
    };
  }, []);

  // The focus moves into the screen once its buttons are there: to the first of them.
  const answered = pick !== undefined;
  useEffect(() => {
    if (answered) takeFocus(firstControl(dialog.current));
  }, [answered]);

  // Escape skips, as a modal dialog's Escape closes it.
  useEffect(() => {
    const skip = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onFinish();
    };
    window.addEventListener('keydown', skip);
    return () => window.removeEventListener('keydown', skip);
  }, [onFinish]);

  const install = () => {
    if (!pick) return;
    setStarting(true);
    void api.startDownload({ modelId: pick.entry.id, quantLabel: pick.quant.label }).then(async (res) => {
      if (res.ok) {
        setStarting(false);
        setStarted(true);
        // Not cancelled when the screen closes earlier: the page still moves to the browser.
        window.setTimeout(goBrowser, INSTALL_TO_BROWSER_MS);
      } else {
        // The button shows its label again, on screen, before the alert blocks the page.
        flushSync(() => setStarting(false));
        await frameDrawn();
        window.alert('Could not start: ' + (res.error || 'unknown'));
      }
    });
  };

  const gpu = machine?.gpus[0];
  const gpuRow = gpu
    ? `${gpu.name} — ${gpu.architecture ?? ''}, ${formatGb(gpu.totalVramBytes)} GB VRAM`
    : 'No supported NVIDIA GPU — verdicts fall back to RAM';
  const cpuRow = machine
    ? `${machine.cpu.brand} · ${machine.cpu.threadCount} threads · ${formatGb(machine.ram.totalBytes)} GB RAM`
    : 'Probing CPU…';
  const runtimeRow = gpu
    ? `Driver ${gpu.driverVersion ?? '?'} · CUDA ${gpu.cudaVersion ?? '?'} · llama-server ready`
    : 'Runtime ready';

  return (
    // A modal dialog over the whole window, named by its title; App makes the frame beneath it inert.
    <div ref={dialog} className="onb" role="dialog" aria-modal="true" aria-labelledby={titleId}>
      <div className="onbinner">
        <div className="fx ac gap12" style={{ marginBottom: 26 }}>
          <BrandMark size={34} />
          <span className="vword" style={{ fontSize: 26 }}>
            Varno<span className="vdot">.</span>
          </span>
        </div>
        <div className="stepdots">
          <span className="stepdot on" />
          <span className="stepdot on" />
          <span className="stepdot" />
        </div>
        <h1 id={titleId} className="ptitle" style={{ fontSize: 44 }}>
          Your machine, measured.
        </h1>
        <p className="psub" style={{ fontSize: 16, marginTop: 6 }}>
          Varno probed your hardware directly. Here's the honest picture — and the one model that fits it best.
        </p>
        <div className="probe">
          {[gpuRow, cpuRow, runtimeRow].map((text, i) => (
            <div key={i} className="prober">
              <CheckMark />
              <span>{text}</span>
            </div>
          ))}
        </div>
        <div className="bestpick">
          <span
            className="tag"
            style={{ color: 'var(--iris)', borderColor: 'color-mix(in oklab, var(--iris) 45%, var(--line2))', marginBottom: 10 }}
          >
            <span className="dotc" />
            Computed best pick — not a hardcoded default
          </span>
          {pick ? (
            <div className="fx ac jb" style={{ gap: 16, flexWrap: 'wrap' }}>
              <div>
                <div className="serif" style={{ fontSize: 28 }}>
                  {pick.entry.id} · {pick.quant.label}
                </div>
                <div className="mono muted" style={{ fontSize: 12.5, marginTop: 4 }}>
                  {formatSize(pick.quant.bytes)} · {spaced(pick.verdict.verdict)} · {pick.verdict.nGpuLayers} GPU layers
                </div>
              </div>
              <span
                className="verdict"
                style={{ color: 'var(--v-full)', background: 'color-mix(in oklab, var(--v-full) 16%, transparent)' }}
              >
                <span className="vsw" style={{ background: 'var(--v-full)' }} />
                {spaced(pick.verdict.verdict)}
              </span>
            </div>
          ) : (
            <div className="mono muted" style={{ fontSize: 13 }}>
              No downloadable catalog model fits yet — you can still explore with zero models.
            </div>
          )}
        </div>
        <div className="fx gap12" style={{ flexWrap: 'wrap' }}>
          {pick && (
            <button type="button" className="btn btn-iris" disabled={starting || started} onClick={install}>
              {started ? 'Install started ✓' : starting ? 'Starting…' : `Install this model · ${formatSize(pick.quant.bytes)}`}
            </button>
          )}
          <button type="button" className="btn btn-line" onClick={onFinish}>
            Skip — explore with zero models
          </button>
        </div>
        <div className="mono faint" style={{ fontSize: 11, marginTop: 18, lineHeight: 1.6 }}>
          Nothing downloads until you confirm. The dashboard, browser, and Ollama adoption all work with no models
          installed.
        </div>
      </div>
    </div>
  );
}
