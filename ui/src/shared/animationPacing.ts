// Paces what moves on screen without the user doing anything: the style sheet's endless status
// animation and the transitions of the figures that the 1 s poll updates (meter fills, the VRAM ring).
// The same keyframes, durations and easing are drawn a few times a second instead of at the display's
// rate: every frame costs the web view a whole rendering pass, and a 7 px dot's ring or a meter that moves
// by a few pixels looks the same at 10 frames a second for a small fraction of the work. What the user
// moves (hover, the sidebar) keeps the display's rate. Nothing is drawn while the page is hidden (the
// window minimised); the time spent hidden is caught up in one step.
//
// How: the style sheet's animation is held paused where it is, and a copy of its effect (the same
// keyframes and timing) on no timeline is moved by hand. Moving an animation of the document's timeline,
// even a paused one, keeps the web view's display-refresh callbacks running at the display's rate
// between our frames; an animation with no timeline is only a style change, drawn once. The copy is
// created by script, so it composites above the style sheet's paused one. When the style sheet drops its
// animation (the dot turned off, a new transition replacing the old), the copy goes with it.
//
// Copies that move in the same frame are drawn as one update covering the box around all of them (the
// sidebar's dot and the dashboard's meters make that most of the window), so each frame is drawn in
// slots, one for each group of neighbours: every copy still moves ten times a second, and each update
// is only as large as its group. The groups are worked out when what is paced changes, not at each frame.
//
// Where an animation draws nothing for a stretch of each iteration (the pulse's ring is transparent from
// 70% on), the first frame of the stretch is drawn and the others are not: they would draw the same empty
// ring again, each at the price of a whole rendering pass.
//
// A fill whose width moves by less than half a pixel (the memory in use changed by a few megabytes, a
// drive by a few blocks) looks the same at every frame of its transition: it is put at its end at once,
// one drawing instead of eight. A longer move draws a frame only where the fill has moved by half a pixel
// since the last one drawn (the curve's slow end moves a few tenths of a pixel a frame), and its end.

/** Endless animations that are paced, by name. */
export const PACED_ANIMATIONS = new Set(['pulse']);
/**
 * The stretches of each iteration, as fractions of it, in which a paced animation draws nothing; they
 * follow the style sheet's keyframes ("pulse": a transparent ring from 70% to the end).
 */
export const STILL_SPANS: Record<string, [number, number][]> = { pulse: [[0.7, 1]] };
/** Elements whose transitions are paced, by class: the figures the status poll moves. */
export const PACED_TRANSITIONS = ['barfill', 'mini-fill', 'ringused', 'dlfill'];
export const PACED_FPS = 10;
/** A width transition that moves a fill by less than this (CSS pixels) ends at once. */
export const UNSEEN_MOVE_PX = 0.5;

interface Paced {
  /** The style sheet's animation or transition, paused. */
  source: Animation;
  /** Its effect on no timeline, which is what is drawn. */
  copy: Animation;
  base: number;
  since: number;
  end: number;
  /** Where nothing is drawn, from STILL_SPANS (empty for transitions). */
  still: [number, number][];
  /** The time last drawn. */
  drawn: number;
  /** For a fill's width: where its edge is at a time of the transition (CSS pixels), else null. */
  edgeAt: ((t: number) => number) | null;
}

let paced: Paced[] = [];
/**
 * The groups of neighbours, worked out again only when what is paced changes: reading where the elements
 * are makes the page work out its style in the middle of the frame, and they seldom move. A group that is
 * out of date costs a larger or an extra update, nothing else.
 */
let grouped: Paced[][] | null = null;
let timer: number | undefined;

/** Two boxes are drawn in one update when the box around both is not much more than they are. */
const MERGE_SLACK_PX = 20_000;

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const area = (b: Box) => Math.max(0, b.right - b.left) * Math.max(0, b.bottom - b.top);
const union = (a: Box, b: Box): Box => ({
  left: Math.min(a.left, b.left),
  top: Math.min(a.top, b.top),
  right: Math.max(a.right, b.right),
  bottom: Math.max(a.bottom, b.bottom),
});

/** The element's box with room for what it draws around itself (the dot's ring). */
function boxOf(p: Paced): Box {
  const target = (p.source.effect as KeyframeEffect | null)?.target;
  const r = target?.getBoundingClientRect();
  if (!r) return { left: 0, top: 0, right: 0, bottom: 0 };
  return { left: r.left - 8, top: r.top - 8, right: r.right + 8, bottom: r.bottom + 8 };
}

/** The paced animations in groups of neighbours: each group is drawn as one update of its own. */
function groups(list: Paced[]): Paced[][] {
  const out: { box: Box; area: number; members: Paced[] }[] = [];
  for (const p of list) {
    const box = boxOf(p);
    const a = area(box);
    const near = out.find((g) => area(union(g.box, box)) <= 2 * (g.area + a) + MERGE_SLACK_PX);
    if (near) {
      near.box = union(near.box, box);
      near.area += a;
      near.members.push(p);
    } else {
      out.push({ box, area: a, members: [p] });
    }
  }
  return out.map((g) => g.members);
}

/** Which still stretch (iteration and span) the time falls into, or null when something is drawn there. */
function stillAt(p: Paced, t: number): string | null {
  if (p.still.length === 0) return null;
  const { duration, delay, direction } = p.copy.effect!.getTiming();
  if (typeof duration !== 'number' || duration <= 0 || direction !== 'normal') return null;
  const local = t - Number(delay ?? 0);
  if (local < 0) return null;
  const iteration = Math.floor(local / duration);
  const progress = local / duration - iteration;
  const span = p.still.findIndex(([from, to]) => progress >= from && progress < to);
  return span < 0 ? null : `${iteration}:${span}`;
}

/** Moves one paced animation to where it would be now; false once it is over. */
function advance(p: Paced, now: number): boolean {
  const target = (p.source.effect as KeyframeEffect | null)?.target;
  if (p.source.playState === 'idle' || !target?.isConnected) {
    p.copy.cancel();
    return false;
  }
  const t = p.base + (now - p.since);
  if (t >= p.end) {
    p.copy.cancel();
    p.source.finish();
    return false;
  }
  const still = stillAt(p, t);
  const moved = p.edgeAt === null || !(Math.abs(p.edgeAt(t) - p.edgeAt(p.drawn)) < UNSEEN_MOVE_PX);
  if ((still === null || still !== stillAt(p, p.drawn)) && moved) {
    p.copy.currentTime = t;
    p.drawn = t;
  }
  return true;
}

function move(group: Paced[]) {
  const now = performance.now();
  const over = group.filter((p) => paced.includes(p) && !advance(p, now));
  if (over.length > 0) {
    paced = paced.filter((p) => !over.includes(p));
    grouped = null;
  }
  if (paced.length === 0) stop();
}

/** One frame of every paced animation: each group of neighbours in its own slot of the frame. */
function frame() {
  grouped ??= groups(paced);
  grouped.forEach((group, i, all) => {
    if (i === 0) move(group);
    else window.setTimeout(() => move(group), (i * 1000) / PACED_FPS / all.length);
  });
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

function copyOf(source: Animation): Animation | null {
  const effect = source.effect;
  if (!(effect instanceof KeyframeEffect)) return null;
  const copy = new Animation(new KeyframeEffect(effect.target, effect.getKeyframes(), effect.getTiming()), null);
  copy.currentTime = Number(source.currentTime ?? 0);
  return copy;
}

/** A length of a width keyframe in CSS pixels: "12.5px", or a percentage of the box the fill sits in. */
function widthPx(value: unknown, container: Element | null): number {
  if (typeof value !== 'string') return NaN;
  const n = parseFloat(value);
  if (value.endsWith('px')) return n;
  if (value.endsWith('%') && container) return (n / 100) * container.clientWidth;
  return NaN;
}

/**
 * For a width transition: where the fill's edge is at a time of it, from where it is now (its start) to
 * its end keyframe along the transition's curve, worked out on an effect of no element. Null for anything
 * else, or when the lengths cannot be read.
 */
function edgeOf(a: Animation, target: Element): ((t: number) => number) | null {
  if (!(a instanceof CSSTransition) || a.transitionProperty !== 'width') return null;
  const effect = a.effect as KeyframeEffect | null;
  const frames = effect?.getKeyframes() ?? [];
  const from = target.getBoundingClientRect().width;
  const to = widthPx(frames[frames.length - 1]?.width, target.parentElement);
  if (!effect || !Number.isFinite(to)) return null;
  // A transition's curve is its keyframes' easing (or, elsewhere, the effect's).
  const timing = effect.getTiming();
  const easing = frames[0]?.easing && frames[0].easing !== 'linear' ? frames[0].easing : timing.easing;
  const curve = new Animation(new KeyframeEffect(null, null, { ...timing, easing }), null);
  return (t) => {
    curve.currentTime = t;
    const progress = curve.effect?.getComputedTiming().progress;
    return typeof progress === 'number' ? from + (to - from) * progress : to;
  };
}

function adopt(target: EventTarget | null, matches: (a: Animation) => boolean) {
  if (!(target instanceof Element)) return;
  for (const a of target.getAnimations()) {
    if (!matches(a) || paced.some((p) => p.source === a)) continue;
    const edgeAt = edgeOf(a, target);
    const end = Number(a.effect?.getComputedTiming().endTime ?? Infinity);
    if (edgeAt !== null && Math.abs(edgeAt(end) - edgeAt(Number(a.currentTime ?? 0))) < UNSEEN_MOVE_PX) {
      a.finish();
      continue;
    }
    a.pause();
    const copy = copyOf(a);
    if (!copy) {
      a.play();
      continue;
    }
    const base = Number(a.currentTime ?? 0);
    const still = (a instanceof CSSAnimation && STILL_SPANS[a.animationName]) || [];
    paced.push({ source: a, copy, base, since: performance.now(), end, still, drawn: base, edgeAt });
    grouped = null;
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
    move(paced);
    run();
  });
}
