// The library page: running downloads, the installed models with their local fit verdicts (load and
// chat, delete), and the models of the local Ollama store with their adoption.
import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../../api/client';
import type { DownloadRecord, FitVerdict, InstalledModel, OllamaModel } from '../../api/types';
import { useDownloadNews } from '../../shared/downloadNews';
import { firstControl, neighbour, takeFocus } from '../../shared/focus';
import { formatSize } from '../../shared/format';
import { frameDrawn } from '../../shared/frameDrawn';
import { usePolling } from '../../shared/usePolling';
import { AdoptionRow } from './AdoptionRow';
import { DownloadCard } from './DownloadCard';
import { InstalledRow } from './InstalledRow';
import {
  completedIds,
  copyQuestion,
  libraryBytes,
  newlyCompleted,
  ollamaHeadline,
  shownDownloads,
} from './libraryFigures';

export interface LibraryViewProps {
  goBrowser: () => void;
  goPrivacy: () => void;
  /** Asks the frame to refresh the library count (after a delete or an adoption). */
  onChange: () => void;
  goChat: () => void;
}

const POLL_MS = 1500;
const ARM_MS = 3000;
// The local verdicts and the load use a fixed context and an f16 KV cache.
const LOCAL_CTX = 4096;
const LOCAL_KV = 2;

export function LibraryView({ goBrowser, goPrivacy, onChange, goChat }: LibraryViewProps) {
  const [installed, setInstalled] = useState<InstalledModel[]>([]);
  const [downloads, setDownloads] = useState<DownloadRecord[]>([]);
  const [verdicts, setVerdicts] = useState<Record<string, FitVerdict>>({});
  const [ollama, setOllama] = useState<OllamaModel[]>([]);
  const [armed, setArmed] = useState<string | null>(null);
  const completed = useRef<Set<string>>(new Set());
  // Answers that arrive after the page was left are dropped.
  const alive = useRef(true);
  const armTimer = useRef<number | null>(null);

  const refreshInstalled = useCallback(async () => {
    const res = await api.library();
    if (!alive.current || !res.ok) return;
    setInstalled(res.data);
    for (const m of res.data) {
      void api.localVerdict(m.id, LOCAL_CTX, LOCAL_KV).then((v) => {
        if (alive.current && v.ok) {
          const verdict = v.data;
          setVerdicts((old) => ({ ...old, [m.id]: verdict }));
        }
      });
    }
  }, []);

  const refreshOllama = useCallback(async () => {
    const res = await api.ollamaModels();
    if (alive.current && res.ok) setOllama(res.data);
  }, []);

  const fullRefresh = useCallback(
    () => Promise.all([refreshInstalled(), refreshOllama()]),
    [refreshInstalled, refreshOllama],
  );

  const fetchDownloads = useCallback(async () => {
    const res = await api.downloads();
    if (!alive.current || !res.ok) return null;
    setDownloads(res.data);
    return res.data;
  }, []);

  useEffect(() => {
    alive.current = true;
    void fullRefresh();
    return () => {
      alive.current = false;
      if (armTimer.current !== null) window.clearTimeout(armTimer.current);
    };
  }, [fullRefresh]);

  // The downloads on opening, then every 1.5 s. The first answer is where completions are counted from.
  usePolling(({ first }) => {
    void fetchDownloads().then((list) => {
      if (!list) return;
      const now = completedIds(list);
      // A download finished while the page was open: its model is in the library now.
      if (!first && newlyCompleted(completed.current, now)) void refreshInstalled();
      completed.current = now;
    });
  }, POLL_MS);

  const downloadAction = (call: (id: string) => Promise<unknown>, id: string) => {
    void call(id).then(() => fetchDownloads());
  };

  const load = async (m: InstalledModel) => {
    const res = await api.runtimeLoad(m.id, LOCAL_CTX, LOCAL_KV);
    if (!alive.current) return;
    if (res.ok) goChat();
    else window.alert('Failed: ' + (res.error ?? ''));
  };

  // The armed row, also kept where a second click reads it before the page shows the first. Each arm
  // lasts its own 3 s: it replaces the timer of the one before.
  const armedRef = useRef<string | null>(null);
  // A press on "Confirm delete" holds the arm until the press is over. Ended under the press, the arm
  // would give the button back its shorter "Delete" between the press and the release, the release would
  // land beside it, and the click the user began on "Confirm delete" would be lost. An arm whose time
  // ran out during the press ends after it, unless the press confirmed.
  const pressing = useRef(false);
  const endAfterPress = useRef(false);
  const arm = (id: string | null) => {
    armedRef.current = id;
    setArmed(id);
    endAfterPress.current = false;
    if (armTimer.current !== null) window.clearTimeout(armTimer.current);
    const ended = () => {
      if (pressing.current) endAfterPress.current = true;
      else arm(null);
    };
    armTimer.current = id === null ? null : window.setTimeout(ended, ARM_MS);
  };
  const holdArm = () => {
    pressing.current = true;
    const over = () => {
      window.removeEventListener('pointerup', over, true);
      window.removeEventListener('pointercancel', over, true);
      pressing.current = false;
      // After the click the release may bring, which comes in the same task.
      window.setTimeout(() => {
        if (endAfterPress.current) arm(null);
      });
    };
    window.addEventListener('pointerup', over, true);
    window.addEventListener('pointercancel', over, true);
  };
  // A deleted row hands the focus on, once the list no longer shows it: to the Delete of the row that
  // takes its place, or to "+ Browse catalog" when no row is left.
  const root = useRef<HTMLDivElement>(null);
  const deleted = useRef<{ gone: string; next: string | null } | null>(null);
  const del = async (m: InstalledModel) => {
    if (armedRef.current !== m.id) {
      arm(m.id);
      return;
    }
    endAfterPress.current = false;
    const next = neighbour(installed, (x) => x.id === m.id);
    const res = await api.deleteModel(m.id);
    if (!alive.current) return;
    if (res.ok) {
      arm(null);
      deleted.current = { gone: m.id, next: next && next.id };
    } else {
      // The button shows "Delete" again, on screen, before the alert blocks the page.
      flushSync(() => arm(null));
      await frameDrawn();
      window.alert('Failed: ' + (res.error ?? ''));
    }
    onChange();
    void fullRefresh();
  };
  useEffect(() => {
    const d = deleted.current;
    if (d === null || installed.some((x) => x.id === d.gone)) return;
    deleted.current = null;
    const at = installed.findIndex((x) => x.id === d.next);
    const rows = root.current?.querySelectorAll<HTMLElement>('.libr');
    takeFocus(rows?.[at]?.querySelector<HTMLElement>('.btn:last-child') ?? firstControl(root.current));
  }, [installed]);
  useDownloadNews(downloads);

  const adopt = async (o: OllamaModel) => {
    let copy = false;
    if (!o.sameVolumeAsLibrary) {
      if (!window.confirm(copyQuestion(o))) return;
      copy = true;
    }
    const res = await api.ollamaAdopt(copy ? { name: o.name, tag: o.tag, mode: 'copy' } : { name: o.name, tag: o.tag });
    if (!alive.current) return;
    if (!res.ok) window.alert('Adopt failed: ' + (res.error ?? ''));
    onChange();
    void fullRefresh();
  };

  const visible = shownDownloads(downloads);
  const total = libraryBytes(installed);

  return (
    <div ref={root} className="cinner">
      <div className="pagehead">
        <div>
          <div className="eyebrow">Library · downloaded + adopted</div>
          <h1 className="ptitle">Your models</h1>
          <p className="psub">
            One place for everything installed — app downloads and Ollama models adopted in place by hard link. Zero bytes
            re-downloaded.
          </p>
        </div>
        <button type="button" className="btn btn-line btn-sm" onClick={goBrowser}>
          + Browse catalog
        </button>
      </div>

      {visible.map((d) => (
        <DownloadCard
          key={d.id}
          d={d}
          onPause={() => downloadAction(api.pauseDownload, d.id)}
          onResume={() => downloadAction(api.resumeDownload, d.id)}
          onCancel={() => downloadAction(api.cancelDownload, d.id)}
        />
      ))}

      <div
        className="mono"
        style={{ fontSize: 11, letterSpacing: '0.1em', textTransform: 'uppercase', color: 'var(--faint)', marginBottom: 10 }}
      >
        Installed · {installed.length} models · {formatSize(total)}
      </div>

      {installed.length === 0 && (
        <div className="panel" style={{ textAlign: 'center', color: 'var(--muted)' }}>
          No models yet. Browse the catalog or adopt from Ollama below.
        </div>
      )}

      {installed.map((m, i) => (
        <InstalledRow
          key={m.id}
          m={m}
          v={verdicts[m.id]}
          armed={armed === m.id}
          spaced={i > 0}
          onLoad={() => void load(m)}
          onDelete={() => void del(m)}
          onDeletePressed={holdArm}
        />
      ))}

      <div className="panel fx ac jb" style={{ marginTop: 26, flexWrap: 'wrap', gap: 20 }}>
        <div className="fx ac gap12">
          <svg width={26} height={26} viewBox="0 0 24 24" fill="none" stroke="var(--amber)" strokeWidth={1.8} aria-hidden="true">
            <circle cx="12" cy="12" r="9" />
            <path d="M12 8v8M8 12h8" />
          </svg>
          <div>
            <div style={{ fontWeight: 600 }}>{ollamaHeadline(ollama)}</div>
            <div className="mono faint" style={{ fontSize: 12, marginTop: 2 }}>
              ~/.ollama/models · hard-link ready
            </div>
          </div>
        </div>
        <button type="button" className="btn btn-line btn-sm" onClick={goPrivacy}>
          Manage adoption →
        </button>
      </div>

      {ollama.length > 0 && (
        <div style={{ marginTop: 16 }}>
          {ollama.map((o, i) => (
            <AdoptionRow key={`${o.name}:${o.tag}`} o={o} spaced={i > 0} onAdopt={() => void adopt(o)} />
          ))}
        </div>
      )}
    </div>
  );
}
