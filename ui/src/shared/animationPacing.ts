// Paces what moves on screen without the user doing anything: the style sheet's endless status
// animation and the transitions of the figures that the 1 s poll updates (meter fills, the VRAM ring).
// The same keyframes, durations and easing are drawn a few times a second instead of at the display's
// rate: every frame costs the web view a whole rendering pass, and a 7 px dot's ring or a meter that moves
// by a few pixels looks the same at 10 frames a second for a small fraction of the work. What the user
// moves (hover, the sidebar) keeps the display's rate. Nothing is drawn while the page is hidden (the
// window minimised); the time spent hidden is caught up in one step.

/** Endless animations that are paced, by name. */
export const PACED_ANIMATIONS = new Set(['pulse']);
/** Elements whose transitions are paced, by class: the figures the status poll moves. */
export const PACED_TRANSITIONS = ['barfill', 'mini-fill', 'ringused', 'dlfill'];
export const PACED_FPS = 10;

interface Paced {
  animation: Animation;
  base: number;
  since: number;
  end: number;
}

let paced: Paced[] = [];
let timer: number | undefined;

function frame() {
  const now = performance.now();
  paced = paced.filter((p) => {
    const target = (p.animation.effect as KeyframeEffect | null)?.target;
    if (p.animation.playState === 'idle' || !target?.isConnected) return false;
    const t = p.base + (now - p.since);
    if (t >= p.end) {
      p.animation.finish();
      return false;
    }
    p.animation.currentTime = t;
    return true;
  });
  if (paced.length === 0) stop();
}

function run() {
  if (timer === undefined && paced.length > 0 && document.visibilityState === 'visible') {
    timer = window.setInterval(frame, 1000 / PACED_FPS);
  }
}

function stop() {
  if (timer !== undefined) window.clearInterval(timer);
  timer = undefined;
}

function adopt(target: EventTarget | null, matches: (a: Animation) => boolean) {
  if (!(target instanceof Element)) return;
  for (const a of target.getAnimations()) {
    if (!matches(a) || paced.some((p) => p.animation === a)) continue;
    a.pause();
    const end = Number(a.effect?.getComputedTiming().endTime ?? Infinity);
    paced.push({ animation: a, base: Number(a.currentTime ?? 0), since: performance.now(), end });
  }
  run();
}

/** Starts pacing for the whole document; call once. */
export function startAnimationPacing() {
  document.addEventListener('animationstart', (e) => {
    if (!PACED_ANIMATIONS.has(e.animationName)) return;
    adopt(e.target, (a) => a instanceof CSSAnimation && a.animationName === e.animationName);
  });
  document.addEventListener('transitionrun', (e) => {
    const el = e.target;
    if (!(el instanceof Element) || !PACED_TRANSITIONS.some((c) => el.classList.contains(c))) return;
    adopt(el, (a) => a instanceof CSSTransition && a.transitionProperty === e.propertyName);
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') {
      stop();
      return;
    }
    frame();
    run();
  });
}
