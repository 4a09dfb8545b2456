// Line icons of the frame: 24-unit view box, no fill, stroke in the current text colour.
import { LineIcon as Icon } from '../components/icons';

type IconProps = { size?: number; className?: string; strokeWidth?: number };

export const DashboardIcon = ({ size = 17, className }: IconProps) => (
  <Icon size={size} className={className}>
    <rect x="3" y="3" width="7" height="7" rx="1.5" />
    <rect x="3" y="14" width="7" height="7" rx="1.5" />
    <rect x="14" y="3" width="7" height="5" rx="1.5" />
    <rect x="14" y="11" width="7" height="10" rx="1.5" />
  </Icon>
);

export const BrowserIcon = ({ size = 17, className }: IconProps) => (
  <Icon size={size} className={className}>
    <circle cx="11" cy="11" r="7" />
    <line x1="21" y1="21" x2="16.2" y2="16.2" />
  </Icon>
);

export const LibraryIcon = ({ size = 17, className }: IconProps) => (
  <Icon size={size} className={className}>
    <rect x="3" y="4" width="4" height="16" rx="1" />
    <rect x="8.5" y="4" width="4" height="16" rx="1" />
    <path d="M14.6 6.1 18.4 5 22 19.4 18.2 20.4Z" />
  </Icon>
);

export const ChatIcon = ({ size = 17, className }: IconProps) => (
  <Icon size={size} className={className}>
    <path d="M21 15a2 2 0 0 1-2 2H8l-5 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z" />
  </Icon>
);

export const PrivacyIcon = ({ size = 17, className, strokeWidth }: IconProps) => (
  <Icon size={size} className={className} strokeWidth={strokeWidth}>
    <path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z" />
  </Icon>
);

export const SettingsIcon = ({ size = 17, className }: IconProps) => (
  <Icon size={size} className={className}>
    <circle cx="12" cy="12" r="3" />
    <path d="M10.3 3h3.4l.5 2.4 1.6.9 2.3-.8 1.7 2.9-1.8 1.6v1.9l1.8 1.6-1.7 2.9-2.3-.8-1.6.9-.5 2.4h-3.4l-.5-2.4-1.6-.9-2.3.8-1.7-2.9 1.8-1.6v-1.9L4.2 8.4l1.7-2.9 2.3.8 1.6-.9z" />
  </Icon>
);

/** The menu button's icon: a rounded panel with a divider near its left edge. */
export const MenuIcon = () => (
  <Icon size={16}>
    <rect x="3" y="4" width="18" height="16" rx="2.5" />
    <line x1="9" y1="4" x2="9" y2="20" />
  </Icon>
);

/** Shown in the dark theme: a circle with eight short rays. */
export const SunIcon = () => (
  <Icon size={15}>
    <circle cx="12" cy="12" r="4" />
    <path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
  </Icon>
);

/** Shown in the light theme: a crescent moon. */
export const MoonIcon = () => (
  <Icon size={15}>
    <path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" />
  </Icon>
);
