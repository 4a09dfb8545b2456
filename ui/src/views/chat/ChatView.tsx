// The chat page: saved chats on the left, the conversation with its tool bar and composer in the middle,
// the chat's parameters on the right. Every visit starts as a new unsaved chat; a chat is created on the
// server by its first send or its first attachment, and its settings are saved 400 ms after a change.
import { useCallback, useEffect, useReducer, useRef, type ChangeEvent } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../../api/client';
import type { HardwareSnapshot, RuntimeStatus } from '../../api/types';
import { isRunning, vramFigures } from '../../frame/figures';
import { neighbour, takeFocus } from '../../shared/focus';
import { frameDrawn } from '../../shared/frameDrawn';
import { announce } from '../../shared/LiveRegion';
import { ChatHeader } from './ChatHeader';
import {
  NEW_CHAT_TITLE,
  answerNotice,
  approvalNotice,
  chatSettingsBody,
  readFileAsBase64,
  type ChatSettingsState,
  type SettingsChange,
} from './chatModel';
import { INITIAL_CHAT_STATE, chatReducer } from './chatState';
import { ChatToolbar } from './ChatToolbar';
import { runChatTurn } from './chatTurn';
import { Composer } from './Composer';
import { MessageList } from './MessageList';
import { ParametersPanel, type LiveFigures } from './ParametersPanel';
import { SessionList } from './SessionList';

export interface ChatViewProps {
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
}

/** Settings changes wait this long before they are saved, so a dragged slider saves once. */
const SAVE_DELAY_MS = 400;

export function ChatView({ machine, runtime }: ChatViewProps) {
  const running = isRunning(runtime);
  const toolsSupported = running && runtime?.supportsTools === true;

  const [state, dispatch] = useReducer(chatReducer, INITIAL_CHAT_STATE);
  const { messages, input, busy, staged, activeSession, title, rates } = state;
  const { systemPrompt, temperature, topP, maxTokens, workspace, webEnabled, autoApprove } = state.settings;
  const settings: ChatSettingsState = { ...state.settings, modelId: runtime === null ? undefined : runtime.modelId };

  // The state and settings of the last display update, for the steps that run outside one: a save that
  // runs late sends the values of the moment it runs, not those of the moment it was scheduled; leaving
  // the page, and the end of a deletion, act on the chat as it is then. React hands its state to a draw
  // only, so these read it here.
  const latest = useRef({ state, settings });
  useEffect(() => {
    latest.current = { state, settings };
  });

  const saveChatSettings = useCallback(() => {
    const { state: now, settings: s } = latest.current;
    if (now.activeSession !== null) void api.updateChatSettings(now.activeSession, chatSettingsBody(s));
  }, []);

  useEffect(() => {
    if (activeSession === null) return;
    const timer = window.setTimeout(saveChatSettings, SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [state.settings, activeSession, saveChatSettings]);

  // Leaving the page saves the open chat at once. A running turn goes on without the page; a call of it
  // that waits for a decision could then never be answered, so it is declined.
  useEffect(
    () => () => {
      saveChatSettings();
      const { busy: turnRunning, messages: shown } = latest.current.state;
      if (!turnRunning) return;
      for (const t of shown[shown.length - 1]?.tools ?? []) {
        if (t.status === 'confirm') void api.toolDecision(t.callId, false);
      }
    },
    [saveChatSettings],
  );

  const loadSessions = useCallback(
    () =>
      api.chatSessions().then((res) => {
        if (res.ok) dispatch({ type: 'sessionsLoaded', sessions: res.data });
      }),
    [],
  );

  useEffect(() => {
    void loadSessions();
  }, [loadSessions]);

  // The session list's handlers change only with what the list shows, so it is not drawn again for them.
  const newChat = useCallback(() => {
    if (latest.current.state.busy) return;
    saveChatSettings();
    dispatch({ type: 'newChat' });
  }, [saveChatSettings]);

  const openSession = useCallback(
    (id: string) => {
      if (busy || id === activeSession) return;
      saveChatSettings();
      void api.chatSession(id).then((res) => {
        if (res.ok) dispatch({ type: 'sessionOpened', session: res.data });
      });
    },
    [busy, activeSession, saveChatSettings],
  );

  const markDelete = useCallback((id: string) => dispatch({ type: 'deleteMarked', id }), []);

  // A deleted chat hands the focus on, once the list no longer shows it: to the chat that takes its place
  // in the list, or to "New chat" when none is left. A refused delete keeps the chat and says why.
  const sessionBox = useRef<HTMLDivElement>(null);
  const deleted = useRef<{ gone: string; next: string | null } | null>(null);
  const confirmDelete = useCallback(
    (id: string) => {
      if (busy) return;
      const next = neighbour(latest.current.state.sessions, (s) => s.id === id);
      void api.deleteChatSession(id).then(async (res) => {
        if (!res.ok) {
          // The button shows "×" again, on screen, before the alert blocks the page.
          flushSync(() => dispatch({ type: 'deleteDone' }));
          await frameDrawn();
          window.alert('Failed: ' + (res.error ?? ''));
          void loadSessions();
          return;
        }
        dispatch({ type: 'deleteDone' });
        if (id === latest.current.state.activeSession) newChat();
        deleted.current = { gone: id, next: next && next.id };
        void loadSessions();
      });
    },
    [busy, newChat, loadSessions],
  );
  useEffect(() => {
    const d = deleted.current;
    if (d === null || state.sessions.some((s) => s.id === d.gone)) return;
    deleted.current = null;
    const box = sessionBox.current;
    const at = state.sessions.findIndex((s) => s.id === d.next);
    const entry = box?.querySelectorAll<HTMLElement>('.sessitem > [role="button"]')[at];
    takeFocus(entry ?? box?.querySelector<HTMLElement>('.newchat'));
  }, [state.sessions]);

  // The page's live region hears of a call that waits for a decision, and of the answer's end.
  const waiting = approvalNotice(messages);
  useEffect(() => {
    if (waiting !== '') announce(waiting);
  }, [waiting]);
  const turnShown = useRef(busy);
  useEffect(() => {
    if (turnShown.current && !busy) announce(answerNotice(latest.current.state.messages));
    turnShown.current = busy;
  }, [busy]);

  // Title editing: Enter or leaving the field commits once; Escape ends without a rename. Closing the
  // field blurs it, and that blur calls the handlers of the draw before, so whether this edit is over
  // is kept here rather than read from the state.
  const titleDone = useRef(false);
  const startEditing = () => {
    if (activeSession === null) return;
    titleDone.current = false;
    dispatch({ type: 'titleEditStarted' });
  };
  const commitTitle = async (text: string) => {
    if (titleDone.current) return;
    titleDone.current = true;
    const next = text.trim();
    if (activeSession === null || next === '' || next === title) {
      dispatch({ type: 'titleEditEnded' });
      return;
    }
    dispatch({ type: 'titleEditEnded', title: next });
    await api.renameChatSession(activeSession, next);
    void loadSessions();
  };
  const cancelTitle = () => {
    titleDone.current = true;
    dispatch({ type: 'titleEditEnded' });
  };

  const changeSettings = (change: SettingsChange) => dispatch({ type: 'settingsChanged', change });

  // Attachments: uploaded into the chat's workspace at once, announced in the next message.
  const ensureSessionForAttachments = async (): Promise<string | null> => {
    if (activeSession !== null) return activeSession;
    const res = await api.createChatSession({ title: NEW_CHAT_TITLE, ...chatSettingsBody(settings) });
    if (!res.ok) return null;
    dispatch({ type: 'sessionCreated', id: res.data.id, title: NEW_CHAT_TITLE });
    void loadSessions();
    return res.data.id;
  };
  const attachPickedFiles = async (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    e.target.value = '';
    if (files.length === 0 || busy) return;
    const id = await ensureSessionForAttachments();
    if (id === null) return;
    for (const file of files) {
      let content: string;
      try {
        content = await readFileAsBase64(file);
      } catch {
        continue;
      }
      const res = await api.attachFile(id, file.name, content);
      if (res.ok) dispatch({ type: 'fileStaged', name: res.data.name });
    }
  };

  const sendTurn = () => {
    if (input.trim() === '' || !running || runtime === null || busy) return;
    const inputs = {
      input,
      attachments: staged,
      messages,
      settings,
      activeSession,
      port: runtime.port,
      supportsTools: runtime.supportsTools,
    };
    void runChatTurn(inputs, { dispatch, ended: () => void loadSessions() });
  };

  // A decision changes the card at once; the agent's result for the call replaces it later.
  const decideToolCall = useCallback((callId: string, approved: boolean) => {
    dispatch({ type: 'toolDecided', callId, approved });
    void api.toolDecision(callId, approved);
  }, []);

  const gpu = machine?.gpus[0];
  const figures: LiveFigures = {
    genRate: rates.gen,
    evalRate: rates.eval,
    vramUsed: vramFigures(machine).used,
    gpuUtil: gpu ? String(Math.round(gpu.telemetry.utilizationPercent)) : '0',
  };
  const folderField = state.folderOpen || workspace !== '';

  return (
    <div className="chat">
      <SessionList
        box={sessionBox}
        sessions={state.sessions}
        activeSession={activeSession}
        pendingDelete={state.pendingDelete}
        open={state.historyOpen}
        busy={busy}
        onNewChat={newChat}
        onOpen={openSession}
        onMarkDelete={markDelete}
        onConfirmDelete={confirmDelete}
      />
      <div className="chatmain">
        <ChatHeader
          runtime={runtime}
          title={title}
          activeSession={activeSession}
          editingTitle={state.editingTitle}
          workspace={workspace}
          webEnabled={webEnabled}
          historyOpen={state.historyOpen}
          paramsOpen={state.paramsOpen}
          onToggleHistory={() => dispatch({ type: 'historyToggled' })}
          onToggleParams={() => dispatch({ type: 'paramsToggled' })}
          onStartEditing={startEditing}
          onCommitTitle={(text) => void commitTitle(text)}
          onCancelTitle={cancelTitle}
        />

        <MessageList messages={messages} busy={busy} running={running} decide={decideToolCall} />

        {toolsSupported && (
          <ChatToolbar
            busy={busy}
            workspace={workspace}
            webEnabled={webEnabled}
            autoApprove={autoApprove}
            folderField={folderField}
            staged={staged}
            onPickFiles={(e) => void attachPickedFiles(e)}
            onToggleWeb={() => changeSettings((s) => ({ webEnabled: !s.webEnabled }))}
            onToggleAutoApprove={() => changeSettings((s) => ({ autoApprove: !s.autoApprove }))}
            onWorkspace={(path) => changeSettings({ workspace: path, autoApprove: false })}
            onFolderOpen={(open) => dispatch({ type: 'folderFieldOpened', open })}
            onUnstage={(index) => dispatch({ type: 'fileUnstaged', index })}
          />
        )}

        <Composer
          input={input}
          busy={busy}
          running={running}
          figures={figures}
          onInput={(text) => dispatch({ type: 'inputChanged', text })}
          onSend={sendTurn}
        />
      </div>
      {state.paramsOpen && (
        <ParametersPanel
          systemPrompt={systemPrompt}
          temperature={temperature}
          topP={topP}
          maxTokens={maxTokens}
          figures={figures}
          onSystemPrompt={(text) => changeSettings({ systemPrompt: text })}
          onTemperature={(value) => changeSettings({ temperature: value })}
          onTopP={(value) => changeSettings({ topP: value })}
          onMaxTokens={(value) => changeSettings({ maxTokens: value })}
        />
      )}
    </div>
  );
}
