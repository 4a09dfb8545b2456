// The one polling loop of the interface: a tick at once, then one every interval while the component is
// shown. A tick never waits for the answers of the one before.
import { useEffect, useRef } from 'react';

/** What a tick is told: whether it is the first of this showing, and whether the poll still runs. */
export interface PollTick {
  first: boolean;
  /** False once the component is gone: answers that arrive later are dropped. */
  live(): boolean;
}

/**
 * Calls `tick` when the component appears and then every `intervalMs` until it goes. The newest `tick`
 * of the component is called each time, so it may close over the render's values.
 */
export function usePolling(tick: (t: PollTick) => void, intervalMs: number): void {
  const latest = useRef(tick);
  useEffect(() => {
    latest.current = tick;
  });
  useEffect(() => {
    let alive = true;
    const live = () => alive;
    latest.current({ first: true, live });
    const timer = window.setInterval(() => latest.current({ first: false, live }), intervalMs);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [intervalMs]);
}
