// What a screen reader is told of the downloads a page shows: the ones that finished or failed.
import { useEffect, useRef } from 'react';
import type { DownloadRecord } from '../api/types';
import { announce } from './LiveRegion';

const IN_FLIGHT = new Set(['active', 'queued', 'paused']);

/**
 * The downloads in flight in `before` that have ended in `after`, as one text: "Download finished: "
 * or "Download failed: " with the model and quant of each; empty when none ended.
 */
export function downloadNews(before: DownloadRecord[], after: DownloadRecord[]): string {
  const running = new Set(before.filter((d) => IN_FLIGHT.has(d.status)).map((d) => d.id));
  return after
    .filter((d) => running.has(d.id) && (d.status === 'completed' || d.status === 'failed' || d.status === 'quarantined'))
    .map((d) => `Download ${d.status === 'completed' ? 'finished' : 'failed'}: ${d.modelId} · ${d.quantLabel}`)
    .join('. ');
}

/** Announces the downloads that end between one list the page shows and the next. */
export function useDownloadNews(downloads: DownloadRecord[]): void {
  const shown = useRef<DownloadRecord[] | null>(null);
  useEffect(() => {
    const news = shown.current ? downloadNews(shown.current, downloads) : '';
    shown.current = downloads;
    if (news !== '') announce(news);
  }, [downloads]);
}
