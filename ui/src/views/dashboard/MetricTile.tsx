// One live figure of the dashboard as a tile: its name and note, the value with its unit, and a bar.
import { memo } from 'react';
import { MeterFill } from '../../shared/MeterFill';

export interface MetricTileProps {
  name: string;
  note: string;
  value: string | number;
  unit: string;
  /** The bar's filled share in percent. */
  fill: number;
  color: string;
}

export const MetricTile = memo(function MetricTile({ name, note, value, unit, fill, color }: MetricTileProps) {
  return (
    <div className="metric">
      <div className="mtop">
        <span className="mkey">{name}</span>
        <span className="mono faint" style={{ fontSize: 11 }}>
          {note}
        </span>
      </div>
      <div>
        <span className="mbig">{value}</span>
        <span className="munit">{unit}</span>
      </div>
      <div className="bar">
        <MeterFill className="barfill" percent={fill} style={{ background: color }} />
      </div>
    </div>
  );
});
