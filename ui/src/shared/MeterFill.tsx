// The fill of a meter that the 1 s poll moves (the dashboard's bars, the sidebar's VRAM meter), `percent` %
// of its track. The figure behind it moves every second, mostly by less than a pixel of the track (memory
// in use by a few megabytes, a drive by a few blocks); writing such a width costs WebKit a repaint of most
// of the page on software rendering, for a fill that looks the same. So the element is made with the first
// width, and its width is written again only when the fill moves by half a pixel or more; a track that is
// not laid out (hidden) takes every new width.
import { useLayoutEffect, useRef, useState, type CSSProperties } from 'react';

/** A fill's width is written again only when it moves by this much of its track (CSS pixels) or more. */
export const FILL_STEP_PX = 0.5;

export function MeterFill({ className, percent, style }: { className: string; percent: number; style?: CSSProperties }) {
  const [initial] = useState(percent);
  const element = useRef<HTMLDivElement>(null);
  const written = useRef(percent);
  useLayoutEffect(() => {
    const el = element.current;
    if (!el || percent === written.current) return;
    const track = el.parentElement?.clientWidth ?? 0;
    if (track > 0 && (Math.abs(percent - written.current) * track) / 100 < FILL_STEP_PX) return;
    el.style.width = `${percent}%`;
    written.current = percent;
  }, [percent]);
  return <div ref={element} className={className} style={{ ...style, width: `${initial}%` }} />;
}
