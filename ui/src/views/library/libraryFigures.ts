// The library page's figures: which downloads it shows and when one has just finished, a download's
// progress and rate texts, and the texts of an Ollama model's adoption row.
import type { DownloadRecord, InstalledModel, OllamaModel } from '../../api/types';
import { formatSize } from '../../shared/format';

const MIB = 1024 ** 2;
const SHOWN = new Set(['active', 'queued', 'paused']);

/** The downloads the page shows a card for: running, queued and paused ones, in the server's order. */
export function shownDownloads(list: DownloadRecord[]): DownloadRecord[] {
  return list.filter((d) => SHOWN.has(d.status));
}

/** The ids of the completed downloads of a list. */
export function completedIds(list: DownloadRecord[]): Set<string> {
  return new Set(list.filter((d) => d.status === 'completed').map((d) => d.id));
}

/** True when `now` holds a completed download that `before` did not: its model is in the library now. */
export function newlyCompleted(before: Set<string>, now: Set<string>): boolean {
  return [...now].some((id) => !before.has(id));
}

/** The received share in percent, unrounded (the bar's width); 0 while the size is unknown. */
export function downloadFraction(d: DownloadRecord): number {
  return d.totalBytes > 0 ? (d.receivedBytes / d.totalBytes) * 100 : 0;
}

/** A running download's rate in MiB/s with one decimal, then " · {eta}s" when an estimate is known. */
export function downloadRate(d: DownloadRecord): string {
  const rate = `${(d.throughputBps / MIB).toFixed(1)} MB/s`;
  return d.etaSeconds !== null && d.etaSeconds !== undefined ? `${rate} · ${d.etaSeconds}s` : rate;
}

/** The size of every installed model together. */
export function libraryBytes(installed: InstalledModel[]): number {
  return installed.reduce((sum, m) => sum + m.bytes, 0);
}

/** The Ollama panel's headline. */
export function ollamaHeadline(models: OllamaModel[]): string {
  if (models.length === 0) return 'Ollama not detected';
  return `Ollama detected · ${models.length} models, ${models.filter((o) => o.adoptable).length} adoptable`;
}

/** The second line of an adoption row: the architecture and whether the blob is on the library's volume. */
export function adoptionPlace(o: OllamaModel): string {
  return `${o.architecture ?? 'gguf'} · ${o.sameVolumeAsLibrary ? 'same volume ✓' : 'cross-volume'}`;
}

/** Whether the model can be adopted, or why not. */
export function adoptionState(o: OllamaModel): string {
  if (o.needsNewerRuntime) return 'needs newer runtime';
  return o.adoptable ? 'ready' : (o.adoptReason ?? '');
}

/** The question asked before a model on another drive is copied into the library. */
export function copyQuestion(o: OllamaModel): string {
  return `${o.name}:${o.tag} is on a different drive. Copy it into the library (${formatSize(o.sizeBytes)})?`;
}
