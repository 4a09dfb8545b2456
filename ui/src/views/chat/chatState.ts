// The chat page's state as one value, and the one pure function that changes it. Every change is a
// named action: the view's handlers, the steps that run after a request and a running turn all send
// actions, so each change is made on the state as it is when the change lands.
import type { ChatSession, ChatSessionSummary } from '../../api/types';
import {
  DEFAULT_CHAT_SETTINGS,
  NEW_CHAT_TITLE,
  NO_RATES,
  applySettingsChange,
  decided,
  ratesOf,
  sessionSettings,
  toViewMessage,
  upsertTool,
  type ChatSettingsFields,
  type SettingsChange,
  type TokenRates,
  type ToolPatch,
  type ViewMessage,
} from './chatModel';

export interface ChatState {
  /** The conversation as shown. */
  messages: ViewMessage[];
  input: string;
  /** A turn runs: the chat list, the composer and the tool bar are locked. */
  busy: boolean;
  paramsOpen: boolean;
  historyOpen: boolean;
  /** The chat's settings; the same object while no field changes, so nothing is saved for a change of nothing. */
  settings: ChatSettingsFields;
  /** The folder field was opened (it shows as well whenever a folder is set). */
  folderOpen: boolean;
  /** Files uploaded into the chat's workspace since the last send, announced in the next message. */
  staged: { name: string }[];
  sessions: ChatSessionSummary[];
  /** The saved chat's id; null for a new unsaved chat. */
  activeSession: string | null;
  title: string;
  editingTitle: boolean;
  /** The chat whose delete button asks for confirmation. */
  pendingDelete: string | null;
  /** The rates of the last answer that gave the inference server's figures ("0" before the first). */
  rates: TokenRates;
}

/** A visit's start: a new unsaved chat with the history open. */
export const INITIAL_CHAT_STATE: ChatState = {
  messages: [],
  input: '',
  busy: false,
  paramsOpen: false,
  historyOpen: true,
  settings: DEFAULT_CHAT_SETTINGS,
  folderOpen: false,
  staged: [],
  sessions: [],
  activeSession: null,
  title: NEW_CHAT_TITLE,
  editingTitle: false,
  pendingDelete: null,
  rates: NO_RATES,
};

export type ChatAction =
  | { type: 'inputChanged'; text: string }
  | { type: 'historyToggled' }
  | { type: 'paramsToggled' }
  | { type: 'folderFieldOpened'; open: boolean }
  | { type: 'settingsChanged'; change: SettingsChange }
  | { type: 'sessionsLoaded'; sessions: ChatSessionSummary[] }
  /** Back to a new unsaved chat with the default settings; nothing while a turn runs. */
  | { type: 'newChat' }
  | { type: 'sessionOpened'; session: ChatSession }
  /** The server made the chat (for a first send or a first attachment). */
  | { type: 'sessionCreated'; id: string; title: string }
  | { type: 'deleteMarked'; id: string }
  | { type: 'deleteDone' }
  | { type: 'titleEditStarted' }
  /** The title field closed; `title` is the new title when the edit renamed the chat. */
  | { type: 'titleEditEnded'; title?: string }
  | { type: 'fileStaged'; name: string }
  | { type: 'fileUnstaged'; index: number }
  | { type: 'attachmentsSent' }
  /** A send: the composer emptied, the user's message and an empty answer after it. */
  | { type: 'turnStarted'; message: string }
  /** The answer so far. */
  | { type: 'answerText'; text: string }
  | { type: 'toolPatched'; callId: string; patch: ToolPatch }
  /** A line added to the answer when the stream broke off. */
  | { type: 'answerFailed'; line: string }
  /** The inference server's figures of the answer, as the stream carried them. */
  | { type: 'answerTimed'; timings: unknown }
  /** The user's decision on a call; its card changes at once, in whichever message it stands. */
  | { type: 'toolDecided'; callId: string; approved: boolean }
  | { type: 'turnEnded' };

/** Replaces the last message of the list with `update(last)`. */
function updateLast(messages: ViewMessage[], update: (m: ViewMessage) => ViewMessage): ViewMessage[] {
  if (messages.length === 0) return messages;
  return [...messages.slice(0, -1), update(messages[messages.length - 1])];
}

/** The list with the entry of `callId` decided, looked up from the newest message back. */
function decideTool(messages: ViewMessage[], callId: string, approved: boolean): ViewMessage[] {
  for (let i = messages.length - 1; i >= 0; i--) {
    const tools = messages[i].tools;
    if (!tools?.some((t) => t.callId === callId)) continue;
    const next = messages.slice();
    next[i] = { ...messages[i], tools: tools.map((t) => (t.callId === callId ? decided(t, approved) : t)) };
    return next;
  }
  return messages;
}

/** The state after `action`. */
export function chatReducer(state: ChatState, action: ChatAction): ChatState {
  switch (action.type) {
    case 'inputChanged':
      return { ...state, input: action.text };
    case 'historyToggled':
      return { ...state, historyOpen: !state.historyOpen };
    case 'paramsToggled':
      return { ...state, paramsOpen: !state.paramsOpen };
    case 'folderFieldOpened':
      return { ...state, folderOpen: action.open };
    case 'settingsChanged': {
      const settings = applySettingsChange(state.settings, action.change);
      return settings === state.settings ? state : { ...state, settings };
    }
    case 'sessionsLoaded':
      return { ...state, sessions: action.sessions };
    case 'newChat':
      if (state.busy) return state;
      return {
        ...state,
        activeSession: null,
        title: NEW_CHAT_TITLE,
        messages: [],
        input: '',
        staged: [],
        settings: applySettingsChange(state.settings, DEFAULT_CHAT_SETTINGS),
        editingTitle: false,
      };
    case 'sessionOpened': {
      const s = action.session;
      return {
        ...state,
        activeSession: s.id,
        title: s.title,
        settings: applySettingsChange(state.settings, sessionSettings(s)),
        staged: [],
        editingTitle: false,
        input: '',
        messages: (s.messages ?? []).map(toViewMessage),
      };
    }
    case 'sessionCreated':
      return { ...state, activeSession: action.id, title: action.title };
    case 'deleteMarked':
      return { ...state, pendingDelete: action.id };
    case 'deleteDone':
      return { ...state, pendingDelete: null };
    case 'titleEditStarted':
      return { ...state, editingTitle: true };
    case 'titleEditEnded':
      return { ...state, editingTitle: false, title: action.title ?? state.title };
    case 'fileStaged':
      return { ...state, staged: [...state.staged, { name: action.name }] };
    case 'fileUnstaged':
      return { ...state, staged: state.staged.filter((_, i) => i !== action.index) };
    case 'attachmentsSent':
      return { ...state, staged: [] };
    case 'turnStarted':
      return {
        ...state,
        input: '',
        busy: true,
        messages: [...state.messages, { role: 'user', content: action.message }, { role: 'assistant', content: '' }],
      };
    case 'answerText':
      return { ...state, messages: updateLast(state.messages, (last) => ({ ...last, content: action.text })) };
    case 'toolPatched':
      return {
        ...state,
        messages: updateLast(state.messages, (last) => ({
          ...last,
          tools: upsertTool(last.tools ?? [], action.callId, action.patch),
        })),
      };
    case 'answerFailed':
      return {
        ...state,
        messages: updateLast(state.messages, (last) => ({ ...last, content: last.content + action.line })),
      };
    case 'answerTimed': {
      const rates = ratesOf(action.timings);
      return rates ? { ...state, rates } : state;
    }
    case 'toolDecided': {
      const messages = decideTool(state.messages, action.callId, action.approved);
      return messages === state.messages ? state : { ...state, messages };
    }
    case 'turnEnded':
      return { ...state, busy: false };
  }
}
