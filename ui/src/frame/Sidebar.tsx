// The sidebar: navigation in two groups, a spacer and the active-model card.
import type { HardwareSnapshot, RuntimeStatus } from '../api/types';
import { isRunning, vramFigures } from './figures';
import { NAV_ITEMS, type NavItem, type PageId } from './nav';

function NavButton({ item, current, badge, onSelect }: {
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
      onClick={() => onSelect(item.id)}
    >
      <Icon className="nico" />
      <span className="nlabel">{item.label}</span>
      {item.id === 'library' && badge > 0 && <span className="nbadge">{badge}</span>}
    </button>
  );
}

function ActiveModelCard({ machine, runtime }: { machine: HardwareSnapshot | null; runtime: RuntimeStatus | null }) {
  const running = isRunning(runtime);
  const vram = vramFigures(machine);
  return (
    <div className="sidecard">
      <div className="sc-top">
        <span className={running ? 'livedot' : 'livedot off'} />
        <span className="mono" style={{ fontSize: 11, color: 'var(--muted)' }}>
          ACTIVE MODEL
        </span>
      </div>
      <div style={{ fontWeight: 600, fontSize: 13.5 }}>{running ? (runtime.modelId ?? '') : 'None loaded'}</div>
      <div className="mono" style={{ fontSize: 11, color: 'var(--faint)' }}>
        {running ? `${runtime.quantLabel ?? ''} · :${runtime.port ?? ''}` : 'load one from Library'}
      </div>
      <div
        className="mono"
        style={{ fontSize: 10, color: 'var(--muted)', marginTop: 12, display: 'flex', justifyContent: 'space-between' }}
      >
        <span>VRAM</span>
        <span>
          {vram.used} / {vram.total} GB
        </span>
      </div>
      <div className="mini-meter">
        <div className="mini-fill" style={{ width: `${vram.percent}%` }} />
      </div>
      <div className="mono sfoot" style={{ fontSize: 10, color: 'var(--faint)', textAlign: 'center', marginTop: 12 }}>
        Varno 1.3.2 · private by construction
      </div>
    </div>
  );
}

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
  return (
    <aside className={props.collapsed ? 'side mini' : 'side'}>
      {group('Workstation')}
      {group('System')}
      <div className="sspacer" />
      <ActiveModelCard machine={props.machine} runtime={props.runtime} />
    </aside>
  );
}
