// The root view: the window frame, the state every page shares, the 1 s status poll and the
// onboarding gate. Pages switch through view state, never through the URL.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api } from './api/client';
import type { HardwareSnapshot, RuntimeStatus } from './api/types';
import { shortGpuName, vramFigures } from './frame/figures';
import type { PageId } from './frame/nav';
import { Sidebar } from './frame/Sidebar';
import { TitleBar, type Theme } from './frame/TitleBar';
import { firstControl, takeFocus } from './shared/focus';
import { LiveRegion, announce } from './shared/LiveRegion';
import { usePolling } from './shared/usePolling';
import { ChatView } from './views/chat/ChatView';
import { DashboardView } from './views/dashboard/DashboardView';
import { LibraryView } from './views/library/LibraryView';
import { ModelBrowserView } from './views/browser/ModelBrowserView';
import { OnboardingView } from './views/onboarding/OnboardingView';
import { PrivacyView } from './views/privacy/PrivacyView';
import { SettingsView } from './views/settings/SettingsView';

// The pages that show nothing the status poll brings: drawn again for their own state and props only,
// not on each poll's render of the frame (a page of the poll's figures, such as the dashboard, takes
// them as props and is drawn with them).
const LibraryPage = memo(LibraryView);
const PrivacyPage = memo(PrivacyView);
const SettingsPage = memo(SettingsView);

// The pages drawn from the hardware snapshot itself; the others show only the frame's figures of it.
const SNAPSHOT_PAGES: ReadonlySet<PageId> = new Set<PageId>(['dashboard', 'browser', 'chat']);

/** What the frame draws of a snapshot: the GPU's short name and the VRAM row and meter. */
function sameFrameFigures(a: HardwareSnapshot | null, b: HardwareSnapshot | null): boolean {
  const x = vramFigures(a);
  const y = vramFigures(b);
  return shortGpuName(a) === shortGpuName(b) && x.used === y.used && x.total === y.total && x.percent === y.percent;
}

/** A model has come up since the last status: the one the poll found running, or another one. */
function modelLoaded(was: RuntimeStatus | null, now: RuntimeStatus): boolean {
  return was !== null && now.kind === 'running' && (was.kind !== 'running' || was.modelId !== now.modelId);
}

/** The one thing the interface keeps in local storage. */
export const ONBOARDED_KEY = 'varno_onboarded';
const POLL_MS = 1000;

function onboardingPending(): boolean {
  try {
    const flag = window.localStorage.getItem(ONBOARDED_KEY);
    return flag === null || flag === '';
  } catch {
    return true;
  }
}

function storeOnboarded() {
  try {
    window.localStorage.setItem(ONBOARDED_KEY, 'true');
  } catch {
    // storage refused: the screen still closes, and shows again at the next start
  }
}

export function App() {
  const [onboarding, setOnboarding] = useState(onboardingPending);
  const [page, setPage] = useState<PageId>('dashboard');
  const [theme, setTheme] = useState<Theme>('dark');
  const [collapsed, setCollapsed] = useState(false);
  const [machine, setMachine] = useState<HardwareSnapshot | null>(null);
  const [runtime, setRuntime] = useState<RuntimeStatus | null>(null);
  const [libraryCount, setLibraryCount] = useState(0);

  // Every snapshot changes (its time, the memory in use), but only the dashboard, the model browser, the
  // chat and the onboarding screen show more of it than the frame does. While none of them is shown, a
  // snapshot that leaves the frame's figures as they are is only kept, not drawn: the frame would be drawn
  // again to the same pixels once a second. The newest one is handed over with every page switch, so the
  // page opening is drawn from it at once.
  const newest = useRef<HardwareSnapshot | null>(null);
  const snapshotShown = useRef(false);
  const drawn = useRef<HardwareSnapshot | null>(null);
  useLayoutEffect(() => {
    drawn.current = machine;
    snapshotShown.current = onboarding || SNAPSHOT_PAGES.has(page);
  }, [machine, onboarding, page]);
  const handOver = useCallback(() => {
    if (newest.current !== null) setMachine(newest.current);
  }, []);
  const showPage = useCallback(
    (id: PageId) => {
      handOver();
      setPage(id);
    },
    [handOver],
  );

  // Hardware and runtime status together, once a second; a tick does not wait for the previous pair.
  const lastRuntime = useRef<RuntimeStatus | null>(null);
  usePolling(({ live }) => {
    void Promise.all([api.hardware(), api.runtimeStatus()]).then(([hw, rt]) => {
      if (!live()) return;
      if (hw.ok) {
        newest.current = hw.data;
        if (snapshotShown.current || !sameFrameFigures(drawn.current, hw.data)) setMachine(hw.data);
      }
      if (rt.ok) {
        if (modelLoaded(lastRuntime.current, rt.data)) announce(`Model loaded: ${rt.data.modelId ?? ''}`);
        lastRuntime.current = rt.data;
        setRuntime(rt.data);
      }
    });
  }, POLL_MS);

  const refreshLibraryCount = useCallback(() => {
    void api.library().then((res) => {
      if (res.ok) setLibraryCount(res.data.length);
    });
  }, []);

  // At opening and whenever a different page is shown.
  useEffect(() => {
    refreshLibraryCount();
  }, [page, refreshLibraryCount]);

  const finishOnboarding = useCallback(() => {
    storeOnboarded();
    setOnboarding(false);
  }, []);
  const onboardingToBrowser = useCallback(() => {
    finishOnboarding();
    showPage('browser');
  }, [finishOnboarding, showPage]);
  // The first-run screen takes the focus into itself as it opens. When it closes, the focus goes back to
  // the control that opened it, or else to the first control of the page shown.
  const opener = useRef<Element | null>(null);
  const content = useRef<HTMLElement>(null);
  const reonboard = useCallback(() => {
    opener.current = document.activeElement;
    handOver();
    setOnboarding(true);
  }, [handOver]);
  const covered = useRef(onboarding);
  useEffect(() => {
    const closed = covered.current && !onboarding;
    covered.current = onboarding;
    if (!closed) return;
    const back = opener.current;
    opener.current = null;
    if (!(back instanceof HTMLElement && takeFocus(back))) takeFocus(firstControl(content.current));
  }, [onboarding]);
  const goBrowser = useCallback(() => showPage('browser'), [showPage]);
  const goLibrary = useCallback(() => showPage('library'), [showPage]);
  const goPrivacy = useCallback(() => showPage('privacy'), [showPage]);
  const goChat = useCallback(() => showPage('chat'), [showPage]);
  const toggleMenu = useCallback(() => setCollapsed((c) => !c), []);
  const toggleTheme = useCallback(() => setTheme((t) => (t === 'dark' ? 'light' : 'dark')), []);

  let view = null;
  switch (page) {
    case 'dashboard':
      view = <DashboardView machine={machine} runtime={runtime} onReonboard={reonboard} />;
      break;
    case 'browser':
      view = <ModelBrowserView machine={machine} goLibrary={goLibrary} />;
      break;
    case 'library':
      view = <LibraryPage goBrowser={goBrowser} goPrivacy={goPrivacy} onChange={refreshLibraryCount} goChat={goChat} />;
      break;
    case 'chat':
      view = <ChatView machine={machine} runtime={runtime} />;
      break;
    case 'privacy':
      view = <PrivacyPage />;
      break;
    case 'settings':
      view = <SettingsPage />;
      break;
  }

  return (
    <div className="desk">
      <div className={theme === 'light' ? 'vrn light' : 'vrn'}>
        <div className="win">
          {/* While the first-run screen covers the window, the frame beneath takes no focus, pointer or reading. */}
          <TitleBar
            gpuName={shortGpuName(machine)}
            theme={theme}
            collapsed={collapsed}
            inert={onboarding}
            onToggleMenu={toggleMenu}
            onToggleTheme={toggleTheme}
          />
          <div className="shell" inert={onboarding}>
            <Sidebar
              collapsed={collapsed}
              page={page}
              libraryCount={libraryCount}
              machine={machine}
              runtime={runtime}
              onSelect={showPage}
            />
            <main ref={content} className="content softscroll">
              {view}
            </main>
          </div>
          {onboarding && <OnboardingView machine={machine} onFinish={finishOnboarding} goBrowser={onboardingToBrowser} />}
          <LiveRegion />
        </div>
      </div>
    </div>
  );
}
