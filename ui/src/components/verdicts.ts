// The fit verdicts as the interface shows them: label and colour of each kind, the ordering rank, and
// the key that ties a catalog quant to its verdict, download and installed copy.
import type { FitVerdictKind } from '../api/types';

export interface VerdictStyle {
  label: string;
  /** A colour variable of the style sheet. */
  c: string;
}

export const VERDICT_STYLES: Record<FitVerdictKind, VerdictStyle> = {
  FITS_FULLY: { label: 'FITS FULLY', c: 'var(--v-full)' },
  FITS_TIGHT: { label: 'FITS TIGHT', c: 'var(--v-tight)' },
  GPU_CPU_SPLIT: { label: 'GPU + CPU SPLIT', c: 'var(--v-split)' },
  CPU_ONLY: { label: 'CPU ONLY', c: 'var(--v-cpu)' },
  EXCEEDS_MACHINE: { label: 'EXCEEDS MACHINE', c: 'var(--v-exceed)' },
  UNVERIFIED_ARCH: { label: 'UNVERIFIED ARCH', c: 'var(--v-unv)' },
};

/** Order of every ranking: an unverified architecture ranks ahead of one that exceeds the machine. */
export const VERDICT_RANK: Record<FitVerdictKind, number> = {
  FITS_FULLY: 0,
  FITS_TIGHT: 1,
  GPU_CPU_SPLIT: 2,
  CPU_ONLY: 3,
  UNVERIFIED_ARCH: 4,
  EXCEEDS_MACHINE: 5,
};

/** The model id and the quant label joined by "|". */
export function quantKey(modelId: string, quantLabel: string): string {
  return `${modelId}|${quantLabel}`;
}
