// The model browser's figures: the context choices and their labels, the VRAM available after the
// display headroom, and a download's percentage.
import type { DownloadRecord, HardwareSnapshot } from '../../api/types';
import { formatGb } from '../../shared/format';

export const CONTEXT_CHOICES = [2048, 4096, 8192, 16384, 32768];
const GIB = 1024 ** 3;

/** "2k" for 2048; a context below 1024 is shown as its number. */
export function contextLabel(ctx: number): string {
  return ctx >= 1024 ? `${Math.floor(ctx / 1024)}k` : String(ctx);
}

/** Free VRAM less the display headroom (10 % of the total, at least 1 GiB), never below 0; "0" without a GPU. */
export function vramAvailText(machine: HardwareSnapshot | null): string {
  const gpu = machine?.gpus[0];
  if (!gpu) return '0';
  return formatGb(Math.max(0, gpu.telemetry.vramFreeBytes - Math.max(GIB, gpu.totalVramBytes * 0.1)));
}

export function downloadPercent(d: DownloadRecord): number {
  if (d.totalBytes === 0) return 0;
  return Math.min(100, Math.floor((d.receivedBytes / d.totalBytes) * 100));
}
