// The dashboard's GPU card: the first GPU's name, PCI address and spec lines, or the note that there
// is no supported GPU.
import type { GpuInfo } from '../../api/types';
import { gpuSpecs, pciText } from './dashboardFigures';

export interface GpuCardProps {
  gpu: GpuInfo | undefined;
}

export function GpuCard({ gpu }: GpuCardProps) {
  return (
    <div className="panel gpucard">
      {gpu ? (
        <>
          <div className="fx ac jb">
            <span className="tag">
              <span className="dotc" />
              NVIDIA · detected
            </span>
            <span className="mono faint" style={{ fontSize: 11 }}>
              {pciText(gpu.pciId)}
            </span>
          </div>
          <div className="gpuname">{gpu.name.replace(/NVIDIA /i, '')}</div>
          <div className="speclist">
            {gpuSpecs(gpu).map(([k, v]) => (
              <div key={k} className="specr">
                <span className="speck">{k}</span>
                <span className="specv">{v}</span>
              </div>
            ))}
          </div>
        </>
      ) : (
        <div style={{ padding: '20px 0' }}>
          <div className="gpuname">No supported GPU</div>
          <div className="psub" style={{ marginTop: 10 }}>
            NVML found no NVIDIA GPU (or compute capability &lt; 5.0). Verdicts fall back to system RAM.
          </div>
        </div>
      )}
    </div>
  );
}
