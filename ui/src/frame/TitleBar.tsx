// The title bar: menu button, brand, short GPU name and the theme button. Drawn again only when one of
// them changes, not on every status poll.
import { memo } from 'react';
import { BrandMark } from '../shared/BrandMark';
import { MenuIcon, MoonIcon, SunIcon } from './icons';

export type Theme = 'dark' | 'light';

export const TitleBar = memo(function TitleBar(props: {
  gpuName: string;
  theme: Theme;
  onToggleMenu: () => void;
  onToggleTheme: () => void;
}) {
  return (
    <div className="tbar">
      <button type="button" className="tmenu" title="Collapse menu" onClick={props.onToggleMenu}>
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
    </div>
  );
});
