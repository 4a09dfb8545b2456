// A page of one meter (`MeterFill` in a 300 px track) for the browser tests: `setPercent(p)` renders it
// again with another figure, the way the status poll does.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { MeterFill } from '../../src/shared/MeterFill';

export function mountMeter(container: HTMLElement, first: number) {
  const root = createRoot(container);
  const draw = (p: number) =>
    flushSync(() =>
      root.render(
        <div className="bar">
          <MeterFill className="barfill" percent={p} />
        </div>,
      ),
    );
  draw(first);
  return draw;
}
