// Waiting until what the page holds now is on screen, for a step that blocks the page (an alert): the
// change before it is then drawn, not left behind the dialog.

/** Longest wait, for a page hidden while it waits (a hidden page draws no frames). */
const LONGEST_WAIT_MS = 1000;

/**
 * Resolves once a frame with the page as it is now has been drawn: at the second animation-frame
 * callback from now (the first runs before that frame is drawn, the second only after it). A hidden page
 * draws nothing, so it resolves at once then.
 */
export function frameDrawn(): Promise<void> {
  return new Promise((resolve) => {
    if (document.visibilityState === 'hidden') {
      resolve();
      return;
    }
    const timer = window.setTimeout(resolve, LONGEST_WAIT_MS);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        window.clearTimeout(timer);
        resolve();
      }),
    );
  });
}
