// The dashboard's figures: the display headroom, the VRAM ring's arcs and legend, the GPU's spec lines,
// the PCI address and the drive sizes, from the latest snapshot on every draw.
import type { GpuInfo, HardwareSnapshot } from '../../api/types';
import { formatGb } from '../../shared/format';

const GIB = 1024 ** 3;
const TIB = 1024 ** 4;
/** The VRAM ring's radius in its 160-unit box, and the length of its circle. */
export const RING_RADIUS = 66;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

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

/** A reading as text, "—" when the probe gave none. */
export function orDash(n: number | null | undefined, round = false): string {
  return n === null || n === undefined ? '—' : String(round ? Math.round(n) : n);
}

/** The VRAM ring of the first GPU: bytes used, free and in all, the headroom, and the two arcs' lengths. */
export interface VramRingFigures {
  total: number;
  used: number;
  free: number;
  headroom: number;
  usedArc: number;
  headroomArc: number;
}

export function vramRing(gpu: GpuInfo | undefined): VramRingFigures {
  const total = gpu?.totalVramBytes ?? 0;
  const used = gpu?.telemetry.vramUsedBytes ?? 0;
  const free = gpu?.telemetry.vramFreeBytes ?? 0;
  const headroom = headroomGib(total);
  return {
    total,
    used,
    free,
    headroom,
    usedArc: RING_CIRCUMFERENCE * (total > 0 ? used / total : 0),
    headroomArc: RING_CIRCUMFERENCE * (total > 0 ? (headroom * GIB) / total : 0),
  };
}

/** The ring's legend: colour, first line, second line. */
export function vramLegend(ring: VramRingFigures): [string, string, string][] {
  return [
    ['var(--iris)', `${formatGb(ring.used)} GB used`, 'model weights + KV'],
    ['var(--amber)', `${ring.headroom.toFixed(1)} GB reserved`, 'display headroom'],
    ['var(--line2)', `${formatGb(ring.free)} GB free`, 'available to allocate'],
  ];
}

/** The GPU card's spec lines: name, value. */
export function gpuSpecs(gpu: GpuInfo): [string, string][] {
  const t = gpu.telemetry;
  return [
    ['Architecture', `${gpu.architecture ?? '—'} · CC ${gpu.computeCapability ?? '?'}`],
    ['Driver / CUDA', `${gpu.driverVersion ?? '?'} · ${gpu.cudaVersion ?? '?'}`],
    ['Total VRAM', `${formatGb(gpu.totalVramBytes)} GB`],
    ['Temperature', `${orDash(t.temperatureC, true)} °C`],
    ['Power draw', `${orDash(t.powerWatts, true)} W`],
    ['Core / Mem clock', `${orDash(t.coreClockMhz)} · ${orDash(t.memClockMhz)} MHz`],
  ];
}

/** The system memory tile: GiB used and in all (one decimal), and the share used in percent. */
export function ramFigures(machine: HardwareSnapshot | null): { used: string; total: string; percent: number } {
  if (!machine) return { used: '0', total: '0', percent: 0 };
  const { usedBytes, totalBytes } = machine.ram;
  return {
    used: formatGb(usedBytes),
    total: formatGb(totalBytes),
    percent: totalBytes > 0 ? (usedBytes / totalBytes) * 100 : 0,
  };
}
