// The sidebar: navigation in two groups, a spacer and the active-model card. Its pieces take the texts and
// figures they show, so a status poll that changes none of them draws none of them again.
import { memo } from 'react';
import { MeterFill } from '../shared/MeterFill';
import type { HardwareSnapshot, RuntimeStatus } from '../api/types';
import { isRunning, vramFigures } from './figures';
import { NAV_ITEMS, type NavItem, type PageId } from './nav';

const NavButton = memo(function NavButton({ item, current, badge, onSelect }: {
  item: NavItem;
  current: boolean;
  badge: number;
  onSelect: (id: PageId) => void;
}) {
  const Icon = item.icon;
  return (
    <button
      type="button"
      className={current ? 'navitem on' : 'navitem'}
      title={item.label}
      aria-current={current ? 'page' : undefined}
      onClick={() => onSelect(item.id)}
    >
      <Icon className="nico" />
      <span className="nlabel">{item.label}</span>
      {item.id === 'library' && badge > 0 && <span className="nbadge">{badge}</span>}
    </button>
  );
});

const ActiveModelCard = memo(function ActiveModelCard({ running, model, line, vramUsed, vramTotal, vramPercent }: {
  running: boolean;
  model: string;
  line: string;
  vramUsed: string;
  vramTotal: string;
  vramPercent: number;
}) {
  return (
    <div className="sidecard">
      <div className="sc-top">
        <span className={running ? 'livedot' : 'livedot off'} />
        <span className="mono" style={{ fontSize: 11, color: 'var(--muted)' }}>
          ACTIVE MODEL
        </span>
      </div>
      <div style={{ fontWeight: 600, fontSize: 13.5 }}>{model}</div>
      <div className="mono" style={{ fontSize: 11, color: 'var(--faint)' }}>
        {line}
      </div>
      <div
        className="mono"
        style={{ fontSize: 10, color: 'var(--muted)', marginTop: 12, display: 'flex', justifyContent: 'space-between' }}
      >
        <span>VRAM</span>
        <span>
          {vramUsed} / {vramTotal} GB
        </span>
      </div>
      <div className="mini-meter">
        <MeterFill className="mini-fill" percent={vramPercent} />
      </div>
      <div className="mono sfoot" style={{ fontSize: 10, color: 'var(--faint)', textAlign: 'center', marginTop: 12 }}>
        Varno 1.3.2 · private by construction
      </div>
    </div>
  );
});

export function Sidebar(props: {
  collapsed: boolean;
  page: PageId;
  libraryCount: number;
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
  onSelect: (id: PageId) => void;
}) {
  const group = (name: NavItem['group']) => (
    <>
      <div className="slabel">{name}</div>
      {NAV_ITEMS.filter((item) => item.group === name).map((item) => (
        <NavButton
          key={item.id}
          item={item}
          current={item.id === props.page}
          badge={props.libraryCount}
          onSelect={props.onSelect}
        />
      ))}
    </>
  );
  const { runtime } = props;
  const running = isRunning(runtime);
  const vram = vramFigures(props.machine);
  return (
    <aside className={props.collapsed ? 'side mini' : 'side'}>
      {group('Workstation')}
      {group('System')}
      <div className="sspacer" />
      <ActiveModelCard
        running={running}
        model={running ? (runtime.modelId ?? '') : 'None loaded'}
        line={running ? `${runtime.quantLabel ?? ''} · :${runtime.port ?? ''}` : 'load one from Library'}
        vramUsed={vram.used}
        vramTotal={vram.total}
        vramPercent={vram.percent}
      />
    </aside>
  );
}
