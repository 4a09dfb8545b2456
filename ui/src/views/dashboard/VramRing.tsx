// The dashboard's VRAM panel: a ring of the memory used and the display headroom, the figure used in
// its middle, and the legend beside it; drawn again only when one of its figures changes.
import { memo } from 'react';
import { formatGb } from '../../shared/format';
import { RING_CIRCUMFERENCE, RING_RADIUS, vramLegend, type VramRingFigures } from './dashboardFigures';

export interface VramRingProps {
  ring: VramRingFigures;
}

function VramRingPanel({ ring }: VramRingProps) {
  return (
    <div className="panel">
      <div className="fx ac jb" style={{ marginBottom: 16 }}>
        <span className="mkey">VRAM · dedicated</span>
        <span className="mono faint" style={{ fontSize: 11 }}>
          NVML memory_info
        </span>
      </div>
      <div className="ringwrap">
        <div className="posrel" style={{ width: 160, height: 160 }}>
          <svg className="ring" width={160} height={160} viewBox="0 0 160 160">
            <circle className="ringtrack" cx={80} cy={80} r={RING_RADIUS} strokeWidth={14} />
            <circle
              className="ringrsv"
              cx={80}
              cy={80}
              r={RING_RADIUS}
              strokeWidth={14}
              strokeDasharray={`${ring.headroomArc} ${RING_CIRCUMFERENCE}`}
              strokeDashoffset={-ring.usedArc}
            />
            <circle
              className="ringused"
              cx={80}
              cy={80}
              r={RING_RADIUS}
              strokeWidth={14}
              strokeDasharray={`${ring.usedArc} ${RING_CIRCUMFERENCE}`}
            />
          </svg>
          <div
            style={{
              position: 'absolute',
              inset: 0,
              display: 'flex',
              flexDirection: 'column',
              alignItems: 'center',
              justifyContent: 'center',
            }}
          >
            <span className="mono faint" style={{ fontSize: 10 }}>
              USED
            </span>
            <span className="serif" style={{ fontSize: 38, lineHeight: 1 }}>
              {formatGb(ring.used)}
            </span>
            <span className="mono muted" style={{ fontSize: 11 }}>
              of {formatGb(ring.total)} GB
            </span>
          </div>
        </div>
        <div className="legend">
          {vramLegend(ring).map(([color, first, second]) => (
            <div key={second} className="legrow">
              <span className="legsw" style={{ background: color }} />
              <div>
                <div style={{ fontWeight: 600 }}>{first}</div>
                <div className="mono faint" style={{ fontSize: 11 }}>
                  {second}
                </div>
              </div>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

const sameRing = (a: VramRingProps, b: VramRingProps) =>
  (Object.keys(a.ring) as (keyof VramRingFigures)[]).every((k) => a.ring[k] === b.ring[k]);

export const VramRing = memo(VramRingPanel, sameRing);
