// The one rule for moving the keyboard's focus: a view moves it only when it is nowhere the user put it,
// so a change never takes it from where the user is.
import { type RefObject, useEffect, useRef } from 'react';

/**
 * True when the focus is lost: on the page itself, or on a control that can no longer hold it (gone
 * from the page, disabled, or under an inert frame). `free` names more places the caller knows the
 * user did not choose (where the focus was when a wait began, a box the caller owns).
 */
export function focusLost(...free: (Element | null | undefined)[]): boolean {
  const at = document.activeElement;
  if (at === null || at === document.body || !at.isConnected || at.matches(':disabled') || at.closest('[inert]')) {
    return true;
  }
  return free.some((place) => place != null && place !== document.body && place.contains(at));
}

/** Marks a focus the program moved: the style sheet rings it until it leaves, whatever the web view guesses. */
const MOVED_FOCUS = 'data-focus-moved';

/**
 * Gives `target` the focus, marked as moved by the program (see `MOVED_FOCUS`); true when it has it then.
 * A web view draws its own ring for a focus moved by a script only when it guesses the keyboard is in use,
 * and not at all after the focus was lost to a control that went or was disabled.
 */
export function moveFocus(target: HTMLElement): boolean {
  target.setAttribute(MOVED_FOCUS, '');
  target.focus();
  if (document.activeElement !== target) {
    target.removeAttribute(MOVED_FOCUS);
    return false;
  }
  target.addEventListener('blur', () => target.removeAttribute(MOVED_FOCUS), { once: true });
  return true;
}

/** Gives `target` the focus when the focus is lost (see `focusLost`); true when it has it then. */
export function takeFocus(target: HTMLElement | null | undefined, ...free: (Element | null | undefined)[]): boolean {
  if (!target || !focusLost(...free)) return false;
  return moveFocus(target);
}

/** The first control of `box` that Tab reaches. */
export function firstControl(box: Element | null | undefined): HTMLElement | null {
  return (
    box?.querySelector<HTMLElement>(
      'a[href], button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex="0"]',
    ) ?? null
  );
}

/** Which item takes a removed one's place in a list: the one after it, else the one before; none when alone. */
export function neighbour<T>(list: readonly T[], gone: (item: T) => boolean): T | null {
  const i = list.findIndex(gone);
  if (i < 0) return null;
  return list[i + 1] ?? list[i - 1] ?? null;
}

/** When `open` turns false (a field or an edit that held the focus is gone), a lost focus goes to `target`. */
export function useFocusWhenClosed(open: boolean, target: RefObject<HTMLElement | null>): void {
  const wasOpen = useRef(open);
  useEffect(() => {
    if (wasOpen.current && !open) takeFocus(target.current);
    wasOpen.current = open;
  }, [open, target]);
}
