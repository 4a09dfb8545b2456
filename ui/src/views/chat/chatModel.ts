// The chat page's data: the conversation as shown, tool calls, the settings record sent with a chat,
// and the small pure helpers around them.
import type { AgentTurn, ChatMessage, ChatSession, ChatSettings } from '../../api/types';

export const DEFAULT_SYSTEM_PROMPT =
  'You are a precise coding assistant. Prefer minimal diffs and explain tradeoffs in one sentence.';
export const DEFAULT_TEMPERATURE = 0.7;
export const DEFAULT_TOP_P = 0.95;
export const DEFAULT_MAX_TOKENS = 2048;

/** The longest title a chat takes from its first message, in UTF-16 code units. */
export const TITLE_LENGTH = 48;
export const NEW_CHAT_TITLE = 'New chat';

export type ToolStatus = 'running' | 'confirm' | 'ok' | 'error';

/** One tool call of a turn: shown as a card, stored as JSON in the assistant message's `tools`. */
export interface ToolEntry {
  callId: string;
  name: string;
  args?: unknown;
  status: ToolStatus;
  result?: string;
}

/** The fields of a tool event that change an entry; absent fields leave the entry's own. */
export type ToolPatch = Partial<Omit<ToolEntry, 'callId'>>;

export interface ViewMessage {
  role: 'user' | 'assistant';
  content: string;
  reasoning?: string;
  tools?: ToolEntry[];
}

/** The settings a chat is saved with, as the view holds them. */
export interface ChatSettingsState {
  systemPrompt: string;
  temperature: number;
  topP: number;
  maxTokens: number;
  /** The running model's id; null when the status names none, undefined before any status arrived. */
  modelId: string | null | undefined;
  /** A folder typed by the user; empty means the chat's automatic workspace. */
  workspace: string;
  webEnabled: boolean;
  autoApprove: boolean;
}

/** The settings the user sets in the view: all of `ChatSettingsState` but the model, which the runtime names. */
export type ChatSettingsFields = Omit<ChatSettingsState, 'modelId'>;

/** A new chat's settings. */
export const DEFAULT_CHAT_SETTINGS: ChatSettingsFields = {
  systemPrompt: DEFAULT_SYSTEM_PROMPT,
  temperature: DEFAULT_TEMPERATURE,
  topP: DEFAULT_TOP_P,
  maxTokens: DEFAULT_MAX_TOKENS,
  workspace: '',
  webEnabled: false,
  autoApprove: false,
};

/** One change of the settings: the fields to set, or a function of the settings giving them. */
export type SettingsChange = Partial<ChatSettingsFields> | ((s: ChatSettingsFields) => Partial<ChatSettingsFields>);

/** The settings after `change`; the same object when it changes no field, so nothing is saved for it. */
export function applySettingsChange(s: ChatSettingsFields, change: SettingsChange): ChatSettingsFields {
  const patch = typeof change === 'function' ? change(s) : change;
  const changed = Object.entries(patch).filter(([k, v]) => v !== undefined && v !== s[k as keyof ChatSettingsFields]);
  return changed.length === 0 ? s : { ...s, ...Object.fromEntries(changed) };
}

/** A stored chat's settings as the view holds them; a missing prompt or workspace takes the default. */
export function sessionSettings(session: ChatSession): ChatSettingsFields {
  return {
    systemPrompt: session.systemPrompt ?? DEFAULT_SYSTEM_PROMPT,
    temperature: session.temperature,
    topP: session.topP,
    maxTokens: session.maxTokens,
    workspace: session.workspace ?? '',
    webEnabled: session.webEnabled ?? false,
    autoApprove: session.autoApprove ?? false,
  };
}

/** The body of a settings save (and, after a title, of a session creation), keys in the server's order. */
export function chatSettingsBody(s: ChatSettingsState): ChatSettings {
  return {
    systemPrompt: s.systemPrompt,
    temperature: s.temperature,
    topP: s.topP,
    maxTokens: s.maxTokens,
    modelId: s.modelId,
    workspace: s.workspace === '' ? undefined : s.workspace,
    webEnabled: s.webEnabled,
    autoApprove: s.autoApprove,
  };
}

/** "just now", "{n}m ago", "{n}h ago", "{n}d ago", then the locale's date. */
export function formatRelativeTime(timestamp: string | number | Date, now: number = Date.now()): string {
  const when = new Date(timestamp);
  const s = Math.max(0, (now - when.getTime()) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 604800) return `${Math.floor(s / 86400)}d ago`;
  return when.toLocaleDateString();
}

/** The stored `tools` text of a message: a non-empty JSON list, else no entries. */
export function parseToolEntries(text: string | null | undefined): ToolEntry[] | undefined {
  if (!text) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  return Array.isArray(value) && value.length > 0 ? (value as ToolEntry[]) : undefined;
}

/** A stored message as the conversation shows it. */
export function toViewMessage(m: ChatMessage): ViewMessage {
  return {
    role: m.role === 'assistant' ? 'assistant' : 'user',
    content: m.content,
    reasoning: m.reasoning ?? undefined,
    tools: parseToolEntries(m.tools),
  };
}

/** The history sent with a turn: role and content only, error lines included. */
export function historyOf(messages: ViewMessage[]): AgentTurn[] {
  return messages.map((m) => ({ role: m.role, content: m.content }));
}

/** The message text of a turn: the input as typed, after a note naming the staged attachments. */
export function turnMessage(input: string, attachments: { name: string }[]): string {
  if (attachments.length === 0) return input;
  const names = attachments.map((a) => `"${a.name}"`).join(', ');
  return `[Attached to this chat's workspace: ${names}. Use the read_file tool with the exact file name to read one.]\n\n${input}`;
}

/** The title a chat created by its first send takes. */
export function titleFromInput(input: string): string {
  return input.trim().slice(0, TITLE_LENGTH);
}

/** The folder name shown in the header's workspace tag; empty when there is none to show. */
export function workspaceLeaf(workspace: string): string {
  const pieces = workspace.replace(/[/\\]+$/, '').split(/[/\\]/);
  return pieces[pieces.length - 1] ?? '';
}

/** Applies a patch to the entry with `callId`, or appends a new entry for it. Returns a new list. */
export function upsertTool(list: ToolEntry[], callId: string, patch: ToolPatch): ToolEntry[] {
  const at = list.findIndex((t) => t.callId === callId);
  if (at >= 0) {
    const next = list.slice();
    next[at] = { ...list[at], ...patch };
    return next;
  }
  return [
    ...list,
    { callId, name: patch.name ?? '', args: patch.args, status: patch.status ?? 'running', result: patch.result },
  ];
}

/** The decided form of a tool entry, shown until the agent's result arrives. */
export function decided(entry: ToolEntry, approved: boolean): ToolEntry {
  return approved ? { ...entry, status: 'running', result: undefined } : { ...entry, status: 'error', result: 'declined' };
}

/** A tool entry's name as its card shows it. */
export function toolName(entry: ToolEntry): string {
  return typeof entry.name === 'string' && entry.name !== '' ? entry.name : 'tool';
}

/** The warning on the card of a call that waits for the user's decision. */
export function approvalWarning(entry: ToolEntry): string {
  const risk =
    entry.name === 'code'
      ? 'Runs real code on your machine with your account’s permissions — this is not a sandbox.'
      : 'Writes to your attached folder.';
  return `${risk} Approve only if you trust it.`;
}

/**
 * What a screen reader is told when a call of the running answer waits for the user's decision: the
 * newest waiting call's name and its card's warning; empty while none waits.
 */
export function approvalNotice(messages: ViewMessage[]): string {
  const waiting = (messages[messages.length - 1]?.tools ?? []).filter((t) => t.status === 'confirm').pop();
  return waiting ? `${toolName(waiting)}: ${approvalWarning(waiting)}` : '';
}

/** Words of an answer told with its end; the answer is on the page for the rest. */
const NOTICE_WORDS = 12;

/** What a screen reader is told when an answer has ended: "Answer ready" and its first words. */
export function answerNotice(messages: ViewMessage[]): string {
  const words = (messages[messages.length - 1]?.content ?? '').split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return 'Answer ready';
  const cut = words.length > NOTICE_WORDS ? '…' : '';
  return `Answer ready: ${words.slice(0, NOTICE_WORDS).join(' ')}${cut}`;
}

/** The stored form of a turn's tool calls: keys in a fixed order, absent values left out. */
export function toolsText(list: ToolEntry[]): string {
  return JSON.stringify(
    list.map((t) => ({ callId: t.callId, name: t.name, args: t.args, status: t.status, result: t.result })),
  );
}

/** The text after the first "," of the file's data URL: standard base64 of its bytes. */
export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

/** The inference server's figures of an answer, as its last chunk carries them under `timings`. */
export interface AnswerTimings {
  prompt_n?: unknown;
  prompt_ms?: unknown;
  predicted_n?: unknown;
  predicted_ms?: unknown;
}

/** The live figures the chat shows: generation and prompt-evaluation rates, in tokens a second. */
export interface TokenRates {
  gen: string;
  eval: string;
}

export const NO_RATES: TokenRates = { gen: '0', eval: '0' };

/** `tokens` over `ms` milliseconds as tokens a second with one decimal; "0" without a measurement. */
function rateText(tokens: unknown, ms: unknown): string {
  if (typeof tokens !== 'number' || typeof ms !== 'number' || !(tokens > 0) || !(ms > 0)) return '0';
  const rate = (tokens * 1000) / ms;
  return Number.isFinite(rate) ? rate.toFixed(1) : '0';
}

/** The rates an answer's `timings` give; none when it carried no figures. */
export function ratesOf(timings: unknown): TokenRates | undefined {
  if (timings === null || typeof timings !== 'object' || Array.isArray(timings)) return undefined;
  const t = timings as AnswerTimings;
  return { gen: rateText(t.predicted_n, t.predicted_ms), eval: rateText(t.prompt_n, t.prompt_ms) };
}
