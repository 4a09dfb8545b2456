// A fit verdict's badge: a swatch and the label, in the verdict's colour on a 15 % tint of it.
import type { FitVerdictKind } from '../api/types';
import { VERDICT_STYLES } from './verdicts';

export function VerdictBadge({ v }: { v: FitVerdictKind }) {
  const style = VERDICT_STYLES[v] ?? { label: String(v), c: 'var(--v-unv)' };
  return (
    <span className="verdict" style={{ color: style.c, background: `color-mix(in oklab, ${style.c} 15%, transparent)` }}>
      <span className="vsw" style={{ background: style.c }} />
      {style.label}
    </span>
  );
}
