// The chat page: saved chats on the left, the conversation with its tool bar and composer in the middle,
// the chat's parameters on the right. Every visit starts as a new unsaved chat; a chat is created on the
// server by its first send or its first attachment, and its settings are saved 400 ms after a change.
import { useCallback, useEffect, useRef, useState, type ChangeEvent } from 'react';
import { api } from '../../api/client';
import type { ChatSessionSummary, HardwareSnapshot, RuntimeStatus } from '../../api/types';
import { BoltIcon, FileIcon, FolderIcon, GlobeIcon, LineIcon, PaperclipIcon } from '../../components/icons';
import { formatGb } from '../../shared/format';
import {
  DEFAULT_MAX_TOKENS,
  DEFAULT_SYSTEM_PROMPT,
  DEFAULT_TEMPERATURE,
  DEFAULT_TOP_P,
  NEW_CHAT_TITLE,
  chatSettingsBody,
  readFileAsBase64,
  toViewMessage,
  workspaceLeaf,
  type ChatSettingsState,
  type ToolEntry,
  type ViewMessage,
} from './chatModel';
import { runChatTurn } from './chatTurn';
import { MessageList } from './MessageList';
import { ParametersPanel, type LiveFigures } from './ParametersPanel';
import { SessionList } from './SessionList';

export interface ChatViewProps {
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
}

/** Settings changes wait this long before they are saved, so a dragged slider saves once. */
const SAVE_DELAY_MS = 400;

/** The decided form of a tool entry, shown until the agent's result arrives. */
function decided(entry: ToolEntry, approved: boolean): ToolEntry {
  return approved ? { ...entry, status: 'running', result: undefined } : { ...entry, status: 'error', result: 'declined' };
}

export function ChatView({ machine, runtime }: ChatViewProps) {
  const running = runtime?.kind === 'running';
  const toolsSupported = running && runtime?.supportsTools === true;

  const [messages, setMessages] = useState<ViewMessage[]>([]);
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);
  const [paramsOpen, setParamsOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(true);
  const [systemPrompt, setSystemPrompt] = useState(DEFAULT_SYSTEM_PROMPT);
  const [temperature, setTemperature] = useState(DEFAULT_TEMPERATURE);
  const [topP, setTopP] = useState(DEFAULT_TOP_P);
  const [maxTokens, setMaxTokens] = useState(DEFAULT_MAX_TOKENS);
  const [workspace, setWorkspace] = useState('');
  const [webEnabled, setWebEnabled] = useState(false);
  const [autoApprove, setAutoApprove] = useState(false);
  const [folderOpen, setFolderOpen] = useState(false);
  const [staged, setStaged] = useState<{ name: string }[]>([]);
  const [sessions, setSessions] = useState<ChatSessionSummary[]>([]);
  const [activeSession, setActiveSession] = useState<string | null>(null);
  const [title, setTitle] = useState(NEW_CHAT_TITLE);
  const [editingTitle, setEditingTitle] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);

  const settings: ChatSettingsState = {
    systemPrompt,
    temperature,
    topP,
    maxTokens,
    modelId: runtime === null ? undefined : runtime.modelId,
    workspace,
    webEnabled,
    autoApprove,
  };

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
  }, [systemPrompt, temperature, topP, maxTokens, workspace, webEnabled, autoApprove, activeSession, saveChatSettings]);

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

  const loadSessions = useCallback(async () => {
    const res = await api.chatSessions();
    if (res.ok && res.data != null) setSessions(res.data);
  }, []);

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
    setSystemPrompt(DEFAULT_SYSTEM_PROMPT);
    setTemperature(DEFAULT_TEMPERATURE);
    setTopP(DEFAULT_TOP_P);
    setMaxTokens(DEFAULT_MAX_TOKENS);
    setWorkspace('');
    setWebEnabled(false);
    setAutoApprove(false);
    setEditingTitle(false);
  }, [saveChatSettings]);

  const openSession = async (id: string) => {
    if (busy || id === activeSession) return;
    saveChatSettings();
    const res = await api.chatSession(id);
    if (!res.ok || res.data == null) return;
    const s = res.data;
    setActiveSession(s.id);
    setTitle(s.title);
    setSystemPrompt(s.systemPrompt ?? DEFAULT_SYSTEM_PROMPT);
    setTemperature(s.temperature);
    setTopP(s.topP);
    setMaxTokens(s.maxTokens);
    setWorkspace(s.workspace ?? '');
    setWebEnabled(s.webEnabled ?? false);
    setAutoApprove(s.autoApprove ?? false);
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

  const changeWorkspace = (path: string) => {
    setWorkspace(path);
    setAutoApprove(false);
  };

  // Attachments: uploaded into the chat's workspace at once, announced in the next message.
  const picker = useRef<HTMLInputElement>(null);
  const ensureSessionForAttachments = async (): Promise<string | null> => {
    if (activeSession !== null) return activeSession;
    const res = await api.createChatSession({ title: NEW_CHAT_TITLE, ...chatSettingsBody(settings) });
    if (!res.ok || res.data == null) return null;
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
      if (res.ok && res.data != null) {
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
    genRate: '0',
    evalRate: '0',
    vramUsed: gpu ? formatGb(gpu.telemetry.vramUsedBytes) : '0',
    gpuUtil: gpu ? String(Math.round(gpu.telemetry.utilizationPercent)) : '0',
  };
  const leaf = workspace === '' ? '' : workspaceLeaf(workspace);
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
        onOpen={(id) => void openSession(id)}
        onMarkDelete={setPendingDelete}
        onConfirmDelete={(id) => void confirmDelete(id)}
      />
      <div className="chatmain">
        <div className="chathead">
          <div className="fx ac gap12" style={{ minWidth: 0 }}>
            <button
              className={historyOpen ? 'sidetgl on' : 'sidetgl'}
              title="Chat history"
              onClick={() => setHistoryOpen((o) => !o)}
            >
              <LineIcon size={15}>
                <line x1="4" y1="6" x2="20" y2="6" />
                <line x1="4" y1="12" x2="20" y2="12" />
                <line x1="4" y1="18" x2="14" y2="18" />
              </LineIcon>
            </button>
            <span className={running ? 'livedot' : 'livedot off'} />
            <div style={{ minWidth: 0 }}>
              {editingTitle ? (
                <input
                  className="titleedit"
                  aria-label="Chat title"
                  defaultValue={title}
                  autoFocus
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void commitTitle(e.currentTarget.value);
                    else if (e.key === 'Escape') cancelTitle();
                  }}
                  onBlur={(e) => void commitTitle(e.currentTarget.value)}
                />
              ) : (
                <div
                  style={{ fontWeight: 600, fontSize: 14, cursor: activeSession !== null ? 'text' : undefined }}
                  title={activeSession !== null ? 'Click to rename' : undefined}
                  onClick={startEditing}
                >
                  {title}
                </div>
              )}
              <div className="mono faint" style={{ fontSize: 11, marginTop: 2 }}>
                {running ? `${runtime.modelId ?? ''} · ${runtime.quantLabel ?? ''} · :${runtime.port ?? ''}` : 'no model loaded'}
              </div>
            </div>
          </div>
          <div className="fx ac gap8">
            {running &&
              (runtime.supportsTools ? (
                <span className="tag" title="This model's chat template supports tool calling">
                  Tools
                </span>
              ) : (
                <span className="tag" style={{ opacity: 0.5 }} title="This model's template has no tool-call support">
                  No tools
                </span>
              ))}
            {leaf !== '' && (
              <span className="tag" title={`Filesystem access scoped to ${workspace}`}>
                <FolderIcon size={12} />
                {leaf}
              </span>
            )}
            {webEnabled && (
              <span className="tag" title="Web tools enabled for this chat">
                <GlobeIcon size={12} /> Web
              </span>
            )}
            <span className="tag">Local history</span>
            <button
              className={paramsOpen ? 'sidetgl on' : 'sidetgl'}
              title="Parameters panel"
              onClick={() => setParamsOpen((o) => !o)}
            >
              <LineIcon size={15}>
                <line x1="4" y1="8" x2="20" y2="8" />
                <line x1="4" y1="16" x2="20" y2="16" />
                <circle cx="9" cy="8" r="2.2" />
                <circle cx="15" cy="16" r="2.2" />
              </LineIcon>
            </button>
          </div>
        </div>

        <MessageList messages={messages} busy={busy} running={running} decide={decideToolCall} />

        {toolsSupported && (
          <>
            <div className="toolbar">
              <input type="file" multiple hidden ref={picker} onChange={(e) => void attachPickedFiles(e)} />
              <button
                className="toolchip"
                disabled={busy}
                title={
                  workspace !== ''
                    ? 'Attach files (copied into the attached folder)'
                    : 'Attach files (kept in this chat’s workspace)'
                }
                onClick={() => picker.current?.click()}
              >
                <PaperclipIcon size={12} /> Attach files
              </button>
              <button
                className={webEnabled ? 'toolchip on' : 'toolchip'}
                disabled={busy}
                title="Allow web search / fetch for this chat (logged; off by default)"
                onClick={() => setWebEnabled((w) => !w)}
              >
                <GlobeIcon size={12} /> Web {webEnabled ? 'on' : 'off'}
              </button>
              {folderField ? (
                <>
                  <input
                    className="wsinput mono"
                    aria-label="Workspace folder"
                    placeholder="C:\path\to\folder"
                    disabled={busy}
                    value={workspace}
                    autoFocus={workspace === ''}
                    onChange={(e) => changeWorkspace(e.target.value)}
                    onBlur={() => setFolderOpen(false)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') setFolderOpen(false);
                    }}
                  />
                  {workspace !== '' && (
                    <button
                      className="toolchip"
                      disabled={busy}
                      title="Detach folder — files go back to this chat’s workspace"
                      onClick={() => changeWorkspace('')}
                    >
                      ✕
                    </button>
                  )}
                </>
              ) : (
                <button
                  className="toolchip"
                  disabled={busy}
                  title="Scope file + code tools to a real folder (else a per-chat workspace is used)"
                  onClick={() => setFolderOpen(true)}
                >
                  <FolderIcon size={12} /> Attach folder
                </button>
              )}
              <button
                className={autoApprove ? 'toolchip on' : 'toolchip'}
                disabled={busy}
                title="Auto-approve write_file / code for this chat (off = confirm each). Auto-workspace writes never prompt regardless."
                onClick={() => setAutoApprove((a) => !a)}
              >
                <BoltIcon size={12} /> Auto-approve {autoApprove ? 'on' : 'off'}
              </button>
            </div>
            {staged.length > 0 && (
              <div className="stagedrow">
                {staged.map((f, i) => (
                  <span key={i} className="stagedchip mono">
                    <FileIcon size={12} />
                    {f.name}
                    <button
                      title="Remove from this message"
                      onClick={() => setStaged((list) => list.filter((_, j) => j !== i))}
                    >
                      ✕
                    </button>
                  </span>
                ))}
              </div>
            )}
          </>
        )}

        <div className="composer">
          <div className="cbox">
            <textarea
              className="cinput"
              rows={1}
              aria-label="Message"
              value={input}
              disabled={busy || !running}
              placeholder={
                running
                  ? 'Message the model — runs entirely on your GPU, nothing leaves the machine'
                  : 'Load a model from the Library to send messages'
              }
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  sendTurn();
                }
              }}
            />
            <div className="cfoot">
              <div className="statline">
                <span>
                  gen <b>{figures.genRate}</b> tok/s
                </span>
                <span>
                  eval <b>{figures.evalRate}</b> tok/s
                </span>
                <span>
                  VRAM <b>{figures.vramUsed}</b> GB
                </span>
                <span>
                  GPU <b>{figures.gpuUtil}</b>%
                </span>
              </div>
              <button
                className="btn btn-iris btn-sm"
                disabled={busy || input.trim() === '' || !running}
                onClick={sendTurn}
              >
                Send ↵
              </button>
            </div>
          </div>
        </div>
      </div>
      {paramsOpen && (
        <ParametersPanel
          systemPrompt={systemPrompt}
          temperature={temperature}
          topP={topP}
          maxTokens={maxTokens}
          figures={figures}
          onSystemPrompt={setSystemPrompt}
          onTemperature={setTemperature}
          onTopP={setTopP}
          onMaxTokens={setMaxTokens}
        />
      )}
    </div>
  );
}
