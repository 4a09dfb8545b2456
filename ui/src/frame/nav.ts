// The pages of the frame and the six entries of its navigation.
import type { ComponentType } from 'react';
import { BrowserIcon, ChatIcon, DashboardIcon, LibraryIcon, PrivacyIcon, SettingsIcon } from './icons';

export type PageId = 'dashboard' | 'browser' | 'library' | 'chat' | 'privacy' | 'settings';

export interface NavItem {
  id: PageId;
  label: string;
  group: 'Workstation' | 'System';
  icon: ComponentType<{ className?: string }>;
}

export const NAV_ITEMS: NavItem[] = [
  { group: 'Workstation', id: 'dashboard', label: 'Dashboard', icon: DashboardIcon },
  { group: 'Workstation', id: 'browser', label: 'Model browser', icon: BrowserIcon },
  { group: 'Workstation', id: 'library', label: 'Library', icon: LibraryIcon },
  { group: 'Workstation', id: 'chat', label: 'Chat', icon: ChatIcon },
  { group: 'System', id: 'privacy', label: 'Privacy & network', icon: PrivacyIcon },
  { group: 'System', id: 'settings', label: 'Settings', icon: SettingsIcon },
];
