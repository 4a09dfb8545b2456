// What a screen reader is told of the downloads a page shows: the ones that finished or failed.
import { useEffect, useRef } from 'react';
import type { DownloadRecord } from '../api/types';
import { announce } from './LiveRegion';

const IN_FLIGHT = new Set(['active', 'queued', 'paused']);
const ENDS: Record<string, string> = { completed: 'finished', failed: 'failed', quarantined: 'failed' };

/**
 * What `list` tells of the downloads in `inFlight` (the ids seen in flight so far): "Download finished: "
 * or "Download failed: " with the model and quant of each that has ended, as one text (empty when none
 * did), and the ids in flight after it. A record the list leaves out stays in flight; a cancelled one is
 * the user's own doing and is not told.
 */
export function downloadNews(
  inFlight: ReadonlySet<string>,
  list: readonly DownloadRecord[],
): { news: string; inFlight: Set<string> } {
  const next = new Set(inFlight);
  const told: string[] = [];
  for (const d of list) {
    if (IN_FLIGHT.has(d.status)) {
      next.add(d.id);
    } else if (next.delete(d.id) && d.status in ENDS) {
      told.push(`Download ${ENDS[d.status]}: ${d.modelId} · ${d.quantLabel}`);
    }
  }
  return { news: told.join('. '), inFlight: next };
}

/**
 * Announces the downloads that end while the page shows them: each list shown is read against the
 * downloads seen in flight in the lists before it, so an end is told however many lists lay between.
 */
export function useDownloadNews(downloads: DownloadRecord[]): void {
  const inFlight = useRef<ReadonlySet<string>>(new Set());
  useEffect(() => {
    const { news, inFlight: next } = downloadNews(inFlight.current, downloads);
    inFlight.current = next;
    if (news !== '') announce(news);
  }, [downloads]);
}
