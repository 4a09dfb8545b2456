// Which keydowns are fresh presses: a key that went down just now, not the auto-repeat of a key held
// down since before (a held key repeats its keydown, and a web view need not mark the repeats). A control
// whose key must never come from an earlier press, such as a confirmation's buttons, acts on fresh
// presses only. The keys held down are followed from the page's start, so a key that went down before a
// control was shown is known to be held when it reaches that control.

const held = new Set<string>();
const fresh = new WeakSet<KeyboardEvent>();
let following = false;

const keyOf = (e: KeyboardEvent) => e.code || e.key;

/** Starts following the keys held down, once for the page (before anything else hears a key). */
export function followKeyPresses(): void {
  if (following) return;
  following = true;
  window.addEventListener(
    'keydown',
    (e) => {
      if (!e.repeat && !held.has(keyOf(e))) fresh.add(e);
      held.add(keyOf(e));
    },
    true,
  );
  window.addEventListener('keyup', (e) => held.delete(keyOf(e)), true);
  // Keys released while the window had no focus send no keyup here.
  window.addEventListener('blur', () => held.clear());
}

/** True for the keydown of a key that was up until now: not a repeat, not a key held since before. */
export function freshPress(e: KeyboardEvent): boolean {
  return fresh.has(e);
}
