// The agent road of a chat turn: the turn posted to the local API's agent route, its events read as
// they come. Text, tool calls, approval requests and tool results reach the view through `sink`.
import { api, postStream } from '../../api/client';
import type { AgentTurn } from '../../api/types';
import { upsertTool, type ToolEntry, type ToolPatch, type ToolStatus } from './chatModel';
import { readDataLines } from './eventLines';

export interface TurnResult {
  text: string;
  tools: ToolEntry[];
  /** The inference server's figures of the answer (`AnswerTimings`), when it gave them. */
  timings?: unknown;
}

/** Where a streaming turn shows its progress: the answer so far, and tool patches for the last message. */
export interface TurnSink {
  text(text: string): void;
  tool(callId: string, patch: ToolPatch): void;
}

export interface AgentTurnSettings {
  systemPrompt: string;
  temperature: number;
  topP: number;
  maxTokens: number;
  workspace: string;
  webEnabled: boolean;
  autoApprove: boolean;
}

/** The agent route's body, keys in order; an empty workspace and a missing session are left out. */
export function agentBody(
  message: string,
  history: AgentTurn[],
  sessionId: string | null,
  s: AgentTurnSettings,
): object {
  return {
    messages: [...history, { role: 'user', content: message }],
    systemPrompt: s.systemPrompt,
    temperature: s.temperature,
    topP: s.topP,
    maxTokens: s.maxTokens,
    workspace: s.workspace === '' ? undefined : s.workspace,
    sessionId: sessionId ?? undefined,
    webEnabled: s.webEnabled,
    autoApprove: s.autoApprove,
  };
}

type Obj = Record<string, unknown>;

function textOf(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/** The patch of a tool event, with only the fields the event carries. */
function toolPatch(ev: Obj, status: ToolStatus, withArgs: boolean, withResult: boolean): ToolPatch {
  const patch: ToolPatch = { status };
  const name = textOf(ev.name);
  if (name !== undefined) patch.name = name;
  if (withArgs && ev.args !== undefined) patch.args = ev.args;
  if (withResult) {
    const result = textOf(ev.result);
    if (result !== undefined) patch.result = result;
  }
  return patch;
}

/** Applies one event to the turn; returns the turn's text after it. */
function applyEvent(ev: Obj, text: string, tools: { list: ToolEntry[] }, sink: TurnSink): string {
  const tool = (patch: ToolPatch) => {
    const callId = textOf(ev.callId) ?? '';
    tools.list = upsertTool(tools.list, callId, patch);
    sink.tool(callId, patch);
  };
  switch (ev.type) {
    case 'token': {
      const next = text + (textOf(ev.text) ?? '');
      sink.text(next);
      return next;
    }
    case 'tool_call':
      tool(toolPatch(ev, 'running', true, false));
      return text;
    case 'confirm':
      tool(toolPatch(ev, 'confirm', true, false));
      return text;
    case 'tool_result':
      tool(toolPatch(ev, ev.ok === true ? 'ok' : 'error', false, true));
      return text;
    case 'error': {
      const next = text + (text !== '' ? '\n' : '') + 'Error: ' + (textOf(ev.message) ?? 'unknown');
      sink.text(next);
      return next;
    }
    default:
      return text;
  }
}

/** Posts the turn to the agent route and follows its event stream to the end. */
export async function streamAgentTurn(
  message: string,
  history: AgentTurn[],
  sessionId: string | null,
  settings: AgentTurnSettings,
  sink: TurnSink,
): Promise<TurnResult> {
  const res = await postStream(api.agentUrl(), agentBody(message, history, sessionId, settings));
  let text = '';
  let timings: unknown;
  const tools = { list: [] as ToolEntry[] };
  await readDataLines(res, (payload) => {
    let ev: unknown;
    try {
      ev = JSON.parse(payload);
    } catch {
      return;
    }
    if (ev === null || typeof ev !== 'object') return;
    // The end of the turn carries the figures of the model's answers, summed over its rounds.
    if ((ev as Obj).type === 'done' && (ev as Obj).timings !== undefined) timings = (ev as Obj).timings;
    text = applyEvent(ev as Obj, text, tools, sink);
  });
  return { text, tools: tools.list, timings };
}
