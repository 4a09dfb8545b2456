// The frame's figures, computed afresh from the latest snapshot on every draw.
import type { HardwareSnapshot, RuntimeStatus } from '../api/types';
import { formatGb } from '../shared/format';

/** The GPU name without "NVIDIA GeForce " and " Laptop GPU" (first occurrence each, any case). */
export function shortGpuName(machine: HardwareSnapshot | null): string {
  const gpu = machine?.gpus[0];
  if (!gpu) return 'No GPU';
  return gpu.name.replace(/NVIDIA GeForce /i, '').replace(/ Laptop GPU/i, '');
}

export interface VramFigures {
  used: string;
  total: string;
  percent: number;
}

export function vramFigures(machine: HardwareSnapshot | null): VramFigures {
  const gpu = machine?.gpus[0];
  if (!gpu) return { used: '0', total: '0', percent: 0 };
  const usedBytes = gpu.telemetry.vramUsedBytes;
  const total = gpu.totalVramBytes;
  return {
    used: formatGb(usedBytes),
    total: formatGb(total),
    percent: total > 0 ? (usedBytes / total) * 100 : 0,
  };
}

export function isRunning(runtime: RuntimeStatus | null): runtime is RuntimeStatus {
  return runtime !== null && runtime.kind === 'running';
}
