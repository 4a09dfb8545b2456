// One drive on the dashboard: its mount and role, the free space, and a bar of the space used.
import { memo } from 'react';
import { MeterFill } from '../../shared/MeterFill';
import { diskFreeText } from './dashboardFigures';

export interface DiskBarProps {
  mount: string;
  kind: string;
  free: number;
  total: number;
  color: string;
}

export const DiskBar = memo(function DiskBar({ mount, kind, free, total, color }: DiskBarProps) {
  const used = total > 0 ? ((total - free) / total) * 100 : 0;
  return (
    <div>
      <div className="specr" style={{ borderTop: 'none', paddingTop: 0 }}>
        <span className="speck">
          {mount} · {kind}
        </span>
        <span className="specv">{diskFreeText(free, total)}</span>
      </div>
      <div className="bar" style={{ marginTop: 0, marginBottom: 12 }}>
        <MeterFill className="barfill" percent={used} style={{ background: color }} />
      </div>
    </div>
  );
});
