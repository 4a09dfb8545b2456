// Byte counts as the interface shows them (multiples of 1024 under the unit texts "GB" and "MB"),
// and the test that a quant's checksum is pinned.

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

/** Bytes as GiB with exactly one decimal, an exact half rounded up; no unit. */
export function formatGb(bytes: number): string {
  return (Math.round((bytes / GIB) * 10) / 10).toFixed(1);
}

/** Whole MiB with " MB" below 1 GiB, else `formatGb` with " GB". */
export function formatSize(bytes: number): string {
  if (bytes < GIB) return `${Math.round(bytes / MIB)} MB`;
  return `${formatGb(bytes)} GB`;
}

/** True when the text, trimmed, is exactly 64 hexadecimal digits (either case). */
export function isPinnedSha256(sha256: string | null | undefined): boolean {
  return /^[0-9a-fA-F]{64}$/.test((sha256 ?? '').trim());
}
