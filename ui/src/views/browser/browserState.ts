// The model browser's state as one value, the one pure function that changes it, and `browserCache`,
// which keeps it while the interface is loaded. Every change is a named action. The last state is what
// the next visit of the page opens on: its data and choices at once, its visit's own fields fresh.
import type { Catalog, CatalogEntry, CatalogStatus, DownloadRecord, FitVerdict, InstalledModel } from '../../api/types';
import { quantKey } from '../../components/verdicts';

export interface CatalogMeta {
  source: string;
  verified?: string | null;
}

export interface BrowserState {
  /** The entries of the last good catalog answer. */
  entries: CatalogEntry[];
  catMeta: CatalogMeta;
  /** The newest catalog revision seen, by a catalog answer or by the status poll. */
  revision: number;
  /** The last good verdict list. */
  verdicts: FitVerdict[];
  /** The last good download list, newest first. */
  downloads: DownloadRecord[];
  /** The quant keys of the last good library answer. */
  installed: Set<string>;
  ctx: number;
  /** The q8_0 KV cache. */
  kv: boolean;
  // The visit's own: each opening of the page starts them afresh.
  /** The one open quant row of the page. */
  openQ: string | null;
  /** The quant whose download start waits for its answer. */
  busyKey: string | null;
  /** Catalog and verdicts are on their way to a page that has no entries to show. */
  loading: boolean;
  discovering: boolean;
  /** Goes up when the status poll sees a newer revision: catalog and verdicts are loaded again. */
  reload: number;
}

export const INITIAL_BROWSER_STATE: BrowserState = {
  entries: [],
  catMeta: { source: '' },
  revision: 0,
  verdicts: [],
  downloads: [],
  installed: new Set(),
  ctx: 4096,
  kv: false,
  openQ: null,
  busyKey: null,
  loading: true,
  discovering: false,
  reload: 0,
};

export type BrowserAction =
  /** Catalog and verdicts were asked for. */
  | { type: 'loadStarted' }
  /** Their answers, each null when it failed; each is applied on its own. */
  | { type: 'loadAnswered'; catalog: Catalog | null; verdicts: FitVerdict[] | null }
  | { type: 'downloadsLoaded'; downloads: DownloadRecord[] }
  | { type: 'libraryLoaded'; models: InstalledModel[] }
  | { type: 'statusLoaded'; status: Partial<CatalogStatus> }
  | { type: 'contextChosen'; ctx: number }
  | { type: 'kvToggled' }
  /** The row of `key` opens (any other open row closes); null closes the open row. */
  | { type: 'rowOpened'; key: string | null }
  /** A download start was sent: the page's one busy mark moves to its quant. */
  | { type: 'downloadStarting'; key: string }
  /**
   * A start's answer arrived: the mark is cleared, whichever start set it. The started record, when the
   * start was taken, is in flight: it joins the download list at once, so its progress shows and its end
   * is told however soon it comes.
   */
  | { type: 'downloadAnswered'; started?: DownloadRecord }
  /** The page was left: what only a visit has is fresh at the next one. */
  | { type: 'pageLeft' };

function sameKeys(a: Set<string>, b: Set<string>): boolean {
  if (a.size !== b.size) return false;
  for (const k of a) if (!b.has(k)) return false;
  return true;
}

/** The state after `action`; the same state when the action changes nothing. */
export function browserReducer(state: BrowserState, action: BrowserAction): BrowserState {
  switch (action.type) {
    case 'loadStarted':
      return state.entries.length === 0 && !state.loading ? { ...state, loading: true } : state;
    case 'loadAnswered': {
      const next = { ...state, loading: false };
      if (action.catalog) {
        next.entries = action.catalog.entries;
        next.catMeta = { source: action.catalog.source, verified: action.catalog.verifiedSignature };
        next.revision = action.catalog.revision;
      }
      if (action.verdicts) next.verdicts = action.verdicts;
      return next;
    }
    case 'downloadsLoaded':
      // A polled answer of the same text is the same value.
      return action.downloads === state.downloads ? state : { ...state, downloads: action.downloads };
    case 'libraryLoaded': {
      const installed = new Set(action.models.map((m) => quantKey(m.modelId, m.quantLabel)));
      return sameKeys(installed, state.installed) ? state : { ...state, installed };
    }
    case 'statusLoaded': {
      const discovering = action.status.discovering ?? false;
      const revision = action.status.revision;
      const newer = revision !== null && revision !== undefined && revision > state.revision;
      if (!newer) return discovering === state.discovering ? state : { ...state, discovering };
      return { ...state, discovering, revision, reload: state.reload + 1 };
    }
    case 'contextChosen':
      return action.ctx === state.ctx ? state : { ...state, ctx: action.ctx };
    case 'kvToggled':
      return { ...state, kv: !state.kv };
    case 'rowOpened':
      return action.key === state.openQ ? state : { ...state, openQ: action.key };
    case 'downloadStarting':
      return { ...state, busyKey: action.key };
    case 'downloadAnswered': {
      const { started } = action;
      if (!started) return state.busyKey === null ? state : { ...state, busyKey: null };
      const known = state.downloads.some((d) => d.id === started.id);
      const downloads = known
        ? state.downloads.map((d) => (d.id === started.id ? started : d))
        : [started, ...state.downloads];
      return { ...state, busyKey: null, downloads };
    }
    case 'pageLeft':
      return {
        ...state,
        openQ: null,
        busyKey: null,
        loading: state.entries.length === 0,
        discovering: false,
      };
  }
}

/**
 * The page's state while the interface is loaded, in memory only, never in storage. It outlives the page:
 * a reopened page shows its last data at once, and an answer that arrives after the page was left still
 * lands here. The view reads it with `useSyncExternalStore` and changes it only through `dispatch`.
 */
let kept = INITIAL_BROWSER_STATE;
const listeners = new Set<() => void>();

export const browserCache = {
  get: (): BrowserState => kept,
  dispatch(action: BrowserAction): void {
    const next = browserReducer(kept, action);
    if (next === kept) return;
    kept = next;
    for (const listener of listeners) listener();
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};
