// The page's one live region: what a screen reader should hear of a change the page shows, said politely
// (a call that waits for a decision, an answer that has ended, a loaded model, a finished or failed
// download). Every view speaks through `announce`.
import { useEffect, useState } from 'react';

let speak: ((text: string) => void) | null = null;

/** Says `text` in the page's live region; nothing while the region is not shown. */
export function announce(text: string): void {
  speak?.(text);
}

export function LiveRegion() {
  const [said, setSaid] = useState({ text: '', n: 0 });
  useEffect(() => {
    speak = (text) => setSaid((s) => ({ text, n: s.n + 1 }));
    return () => {
      speak = null;
    };
  }, []);
  // A new node for each message, so one said twice is heard twice.
  return (
    <div className="sronly" role="status">
      <span key={said.n}>{said.text}</span>
    </div>
  );
}
