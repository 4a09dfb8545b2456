// Small line icons of the views: 24-unit view box, no fill, stroke in the current text colour.
import type { ReactNode } from 'react';

export interface LineIconProps {
  size?: number;
  className?: string;
  strokeWidth?: number;
}

export function LineIcon({ size = 14, className, strokeWidth = 2, children }: LineIconProps & { children: ReactNode }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      style={{ flexShrink: 0 }}
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const GlobeIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <circle cx="12" cy="12" r="9" />
    <line x1="3" y1="12" x2="21" y2="12" />
    <path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z" />
  </LineIcon>
);

export const FolderIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </LineIcon>
);

export const BoltIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <path d="M13 2 4 14h7l-1 8 9-12h-7z" />
  </LineIcon>
);

export const WarningIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
    <line x1="12" y1="9" x2="12" y2="13" />
    <line x1="12" y1="17" x2="12.01" y2="17" />
  </LineIcon>
);

export const PaperclipIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <path d="M21.4 11.1 12.2 20.3a6 6 0 0 1-8.5-8.5l9.2-9.2a4 4 0 0 1 5.7 5.7l-9.2 9.2a2 2 0 0 1-2.8-2.8l8.5-8.5" />
  </LineIcon>
);

export const FileIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
    <path d="M14 2v6h6" />
  </LineIcon>
);

/** A circle with an X inside: the heading icon of the no-fit notice. */
export const NoFitIcon = (p: LineIconProps) => (
  <LineIcon {...p}>
    <circle cx="12" cy="12" r="9" />
    <path d="m15 9-6 6M9 9l6 6" />
  </LineIcon>
);

/** A tick, drawn 18 px square in the "ok" colour by its class. */
export function CheckMark() {
  return (
    <svg className="checkmk" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2.5} aria-hidden="true">
      <path d="M20 6L9 17l-5-5" />
    </svg>
  );
}
