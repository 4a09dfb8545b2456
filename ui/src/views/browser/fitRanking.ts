// The model browser's order and pick rules: catalog entries ranked by how well their quants fit this
// machine, the lead tier of the first, and the quant an entry's install button offers.
import type { CatalogEntry, FitVerdict, Quant } from '../../api/types';
import { VERDICT_RANK, quantKey } from '../../components/verdicts';
import { isPinnedSha256 } from '../../shared/format';

export type LeadTier = 'fits' | 'runs' | null;
export type VerdictMap = Map<string, FitVerdict>;

// A quant's score is its verdict tier (99 − rank) and then its size; no verdict scores below every verdict.
// Kept as a pair: the tier times 10^15 plus the bytes would exceed a double's exact integers.
type Score = { tier: number; bytes: number } | null;

function quantScore(entry: CatalogEntry, q: Quant, vmap: VerdictMap): Score {
  const v = vmap.get(quantKey(entry.id, q.label));
  if (!v) return null;
  return { tier: 99 - (VERDICT_RANK[v.verdict] ?? 99), bytes: q.bytes };
}

function compareScores(a: Score, b: Score): number {
  if (a === null || b === null) return (a === null ? 0 : 1) - (b === null ? 0 : 1);
  return a.tier !== b.tier ? a.tier - b.tier : a.bytes - b.bytes;
}

function entryScore(entry: CatalogEntry, vmap: VerdictMap): Score {
  let best: Score = null;
  for (const q of entry.quants) {
    const s = quantScore(entry, q, vmap);
    if (compareScores(s, best) > 0) best = s;
  }
  return best;
}

function entryBestRank(entry: CatalogEntry, vmap: VerdictMap): number {
  let best = 99;
  for (const q of entry.quants) {
    const v = vmap.get(quantKey(entry.id, q.label));
    best = Math.min(best, v ? (VERDICT_RANK[v.verdict] ?? 99) : 99);
  }
  return best;
}

/** The entries ranked by fit (stable, so equal scores keep catalog order), the lead tier and the lead entry. */
export function rankEntries(entries: CatalogEntry[], vmap: VerdictMap) {
  const ranked = entries
    .map((entry) => ({ entry, score: entryScore(entry, vmap) }))
    .sort((a, b) => compareScores(b.score, a.score))
    .map((x) => x.entry);
  let tier: LeadTier = null;
  if (ranked.length > 0) {
    const r = entryBestRank(ranked[0], vmap);
    tier = r <= 1 ? 'fits' : r <= 3 ? 'runs' : null;
  }
  return tier ? { tier, lead: ranked[0], rest: ranked.slice(1) } : { tier, lead: null, rest: ranked };
}

/** The pinned quant with a verdict other than EXCEEDS_MACHINE and the lowest rank; the first on a tie. */
export function installPick(entry: CatalogEntry, vmap: VerdictMap): Quant | null {
  let pick: Quant | null = null;
  let pickRank = Infinity;
  for (const q of entry.quants) {
    if (!isPinnedSha256(q.sha256)) continue;
    const v = vmap.get(quantKey(entry.id, q.label));
    if (!v || v.verdict === 'EXCEEDS_MACHINE') continue;
    const rank = VERDICT_RANK[v.verdict] ?? 99;
    if (rank < pickRank) {
      pick = q;
      pickRank = rank;
    }
  }
  return pick;
}
