// The title bar: menu button, brand, short GPU name and the theme button. Drawn again only when one of
// them changes, not on every status poll.
import { memo } from 'react';
import { BrandMark } from '../shared/BrandMark';
import { MenuIcon, MoonIcon, SunIcon } from './icons';

export type Theme = 'dark' | 'light';

export type TitleBarProps = {
  gpuName: string;
  theme: Theme;
  /** The sidebar is collapsed: the menu button says so as its expanded state. */
  collapsed: boolean;
  /** Beneath the first-run screen: no focus, pointer or reading. */
  inert: boolean;
  onToggleMenu: () => void;
  onToggleTheme: () => void;
};

/** The page's banner. */
export const TitleBar = memo(function TitleBar(props: TitleBarProps) {
  return (
    <header className="tbar" inert={props.inert}>
      <button
        type="button"
        className="tmenu"
        title="Collapse menu"
        aria-expanded={!props.collapsed}
        onClick={props.onToggleMenu}
      >
        <MenuIcon />
      </button>
      <div className="tcenter">
        <BrandMark size={20} />
        <span className="vword">
          Varno<span className="vdot">.</span>
        </span>
      </div>
      <div className="tright">
        <span className="mono" style={{ fontSize: 11, color: 'var(--muted)' }}>
          {props.gpuName}
        </span>
        <button type="button" className="ticon" title="Toggle theme" onClick={props.onToggleTheme}>
          {props.theme === 'dark' ? <SunIcon /> : <MoonIcon />}
        </button>
      </div>
    </header>
  );
});
