// The chat page: saved chats on the left, the conversation with its tool bar and composer in the middle,
// the chat's parameters on the right. Every visit starts as a new unsaved chat; a chat is created on the
// server by its first send or its first attachment, and its settings are saved 400 ms after a change.
import { useCallback, useEffect, useReducer, useRef, useState, type ChangeEvent } from 'react';
import { api } from '../../api/client';
import type { ChatSessionSummary, HardwareSnapshot, RuntimeStatus } from '../../api/types';
import { isRunning, vramFigures } from '../../frame/figures';
import { ChatHeader } from './ChatHeader';
import {
  DEFAULT_CHAT_SETTINGS,
  NEW_CHAT_TITLE,
  applySettingsChange,
  chatSettingsBody,
  decided,
  NO_RATES,
  ratesOf,
  readFileAsBase64,
  sessionSettings,
  toViewMessage,
  type ChatSettingsState,
  type TokenRates,
  type ViewMessage,
} from './chatModel';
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

  const [messages, setMessages] = useState<ViewMessage[]>([]);
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);
  const [paramsOpen, setParamsOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(true);
  // The chat's settings, changed together: `changeSettings({ workspace, autoApprove: false })`.
  const [chatSettings, changeSettings] = useReducer(applySettingsChange, DEFAULT_CHAT_SETTINGS);
  const [folderOpen, setFolderOpen] = useState(false);
  const [staged, setStaged] = useState<{ name: string }[]>([]);
  const [sessions, setSessions] = useState<ChatSessionSummary[]>([]);
  const [activeSession, setActiveSession] = useState<string | null>(null);
  const [title, setTitle] = useState(NEW_CHAT_TITLE);
  const [editingTitle, setEditingTitle] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  // The rates of the last answer that gave the inference server's figures (0 before the first).
  const [rates, setRates] = useState<TokenRates>(NO_RATES);

  const { systemPrompt, temperature, topP, maxTokens, workspace, webEnabled, autoApprove } = chatSettings;
  const settings: ChatSettingsState = { ...chatSettings, modelId: runtime === null ? undefined : runtime.modelId };

  // The newest values after every display update: a save that runs late sends these, not the values
  // of the moment it was scheduled. `busy` is mirrored too, for steps that run after an await.
  const latest = useRef({ activeSession, settings, busy, messages });
  useEffect(() => {
    latest.current = { activeSession, settings, busy, messages };
  });

  const saveChatSettings = useCallback(() => {
    const { activeSession: id, settings: s } = latest.current;
    if (id !== null) void api.updateChatSettings(id, chatSettingsBody(s));
  }, []);

  useEffect(() => {
    if (activeSession === null) return;
    const timer = window.setTimeout(saveChatSettings, SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [chatSettings, activeSession, saveChatSettings]);

  // Leaving the page saves the open chat at once. A running turn goes on without the page; a call of it
  // that waits for a decision could then never be answered, so it is declined.
  useEffect(
    () => () => {
      saveChatSettings();
      const { busy: running, messages: shown } = latest.current;
      if (!running) return;
      for (const t of shown[shown.length - 1]?.tools ?? []) {
        if (t.status === 'confirm') void api.toolDecision(t.callId, false);
      }
    },
    [saveChatSettings],
  );

  const loadSessions = useCallback(
    () =>
      api.chatSessions().then((res) => {
        if (res.ok) setSessions(res.data);
      }),
    [],
  );

  useEffect(() => {
    void loadSessions();
  }, [loadSessions]);

  const newChat = useCallback(() => {
    if (latest.current.busy) return;
    saveChatSettings();
    setActiveSession(null);
    setTitle(NEW_CHAT_TITLE);
    setMessages([]);
    setInput('');
    setStaged([]);
    changeSettings(DEFAULT_CHAT_SETTINGS);
    setEditingTitle(false);
  }, [saveChatSettings]);

  const openSession = async (id: string) => {
    if (busy || id === activeSession) return;
    saveChatSettings();
    const res = await api.chatSession(id);
    if (!res.ok) return;
    const s = res.data;
    setActiveSession(s.id);
    setTitle(s.title);
    changeSettings(sessionSettings(s));
    setStaged([]);
    setEditingTitle(false);
    setInput('');
    setMessages((s.messages ?? []).map(toViewMessage));
  };

  const confirmDelete = async (id: string) => {
    if (busy) return;
    await api.deleteChatSession(id);
    setPendingDelete(null);
    if (id === latest.current.activeSession) newChat();
    void loadSessions();
  };

  // The session list's handlers, the same functions on every draw, calling the newest steps.
  const sessionSteps = useRef({ openSession, confirmDelete });
  useEffect(() => {
    sessionSteps.current = { openSession, confirmDelete };
  });
  const onOpenSession = useCallback((id: string) => void sessionSteps.current.openSession(id), []);
  const onConfirmDelete = useCallback((id: string) => void sessionSteps.current.confirmDelete(id), []);

  // Title editing: Enter or leaving the field commits once; Escape ends without a rename.
  const titleDone = useRef(false);
  const startEditing = () => {
    if (activeSession === null) return;
    titleDone.current = false;
    setEditingTitle(true);
  };
  const commitTitle = async (text: string) => {
    if (titleDone.current) return;
    titleDone.current = true;
    const next = text.trim();
    setEditingTitle(false);
    if (activeSession === null || next === '' || next === title) return;
    setTitle(next);
    await api.renameChatSession(activeSession, next);
    void loadSessions();
  };
  const cancelTitle = () => {
    titleDone.current = true;
    setEditingTitle(false);
  };

  const changeWorkspace = (path: string) => changeSettings({ workspace: path, autoApprove: false });

  // Attachments: uploaded into the chat's workspace at once, announced in the next message.
  const ensureSessionForAttachments = async (): Promise<string | null> => {
    if (activeSession !== null) return activeSession;
    const res = await api.createChatSession({ title: NEW_CHAT_TITLE, ...chatSettingsBody(settings) });
    if (!res.ok) return null;
    setActiveSession(res.data.id);
    setTitle(NEW_CHAT_TITLE);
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
      if (res.ok) {
        const name = res.data.name;
        setStaged((list) => [...list, { name }]);
      }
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
    setInput('');
    setBusy(true);
    latest.current.busy = true;
    void runChatTurn(inputs, {
      setMessages,
      sessionCreated: (id, t) => {
        setActiveSession(id);
        setTitle(t);
      },
      attachmentsSent: () => setStaged([]),
      answerTimings: (timings) => {
        const next = ratesOf(timings);
        if (next) setRates(next);
      },
      ended: () => {
        latest.current.busy = false;
        setBusy(false);
        void loadSessions();
      },
    });
  };

  // A decision changes the card at once; the agent's result for the call replaces it later. The entry
  // is looked up by its call id in every message, so a card of an earlier turn changes too.
  const decideToolCall = useCallback((callId: string, approved: boolean) => {
    setMessages((list) => {
      for (let i = list.length - 1; i >= 0; i--) {
        const tools = list[i].tools;
        if (!tools?.some((t) => t.callId === callId)) continue;
        const next = list.slice();
        next[i] = { ...list[i], tools: tools.map((t) => (t.callId === callId ? decided(t, approved) : t)) };
        return next;
      }
      return list;
    });
    void api.toolDecision(callId, approved);
  }, []);

  const gpu = machine?.gpus[0];
  const figures: LiveFigures = {
    genRate: rates.gen,
    evalRate: rates.eval,
    vramUsed: vramFigures(machine).used,
    gpuUtil: gpu ? String(Math.round(gpu.telemetry.utilizationPercent)) : '0',
  };
  const folderField = folderOpen || workspace !== '';

  return (
    <div className="chat">
      <SessionList
        sessions={sessions}
        activeSession={activeSession}
        pendingDelete={pendingDelete}
        open={historyOpen}
        busy={busy}
        onNewChat={newChat}
        onOpen={onOpenSession}
        onMarkDelete={setPendingDelete}
        onConfirmDelete={onConfirmDelete}
      />
      <div className="chatmain">
        <ChatHeader
          runtime={runtime}
          title={title}
          activeSession={activeSession}
          editingTitle={editingTitle}
          workspace={workspace}
          webEnabled={webEnabled}
          historyOpen={historyOpen}
          paramsOpen={paramsOpen}
          onToggleHistory={() => setHistoryOpen((o) => !o)}
          onToggleParams={() => setParamsOpen((o) => !o)}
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
            onWorkspace={changeWorkspace}
            onFolderOpen={setFolderOpen}
            onUnstage={(i) => setStaged((list) => list.filter((_, j) => j !== i))}
          />
        )}

        <Composer input={input} busy={busy} running={running} figures={figures} onInput={setInput} onSend={sendTurn} />
      </div>
      {paramsOpen && (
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
