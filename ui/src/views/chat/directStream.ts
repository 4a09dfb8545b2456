// The direct road of a chat turn, for models without tool support: the turn posted to the inference
// server's chat-completions endpoint with the server's key, its streamed deltas appended as they come.
// No tools.
import { api, postStream } from '../../api/client';
import type { AgentTurn } from '../../api/types';
import type { TurnResult, TurnSink } from './agentStream';
import { readDataLines } from './eventLines';

export interface DirectTurnSettings {
  systemPrompt: string;
  temperature: number;
  topP: number;
  maxTokens: number;
}

export function directBody(message: string, history: AgentTurn[], s: DirectTurnSettings): object {
  return {
    messages: [{ role: 'system', content: s.systemPrompt }, ...history, { role: 'user', content: message }],
    temperature: s.temperature,
    top_p: s.topP,
    max_tokens: s.maxTokens,
    stream: true,
  };
}

/** The text delta of one streamed chunk, or none. */
function deltaContent(payload: string): string | undefined {
  try {
    const chunk = JSON.parse(payload) as { choices?: { delta?: { content?: unknown } }[] } | null;
    const content = chunk?.choices?.[0]?.delta?.content;
    return typeof content === 'string' && content !== '' ? content : undefined;
  } catch {
    return undefined;
  }
}

export async function streamDirectTurn(
  port: number | null,
  message: string,
  history: AgentTurn[],
  settings: DirectTurnSettings,
  sink: TurnSink,
): Promise<TurnResult> {
  // The server answers nobody without its key, which only the program's own pages can read from the API.
  const key = await api.runtimeKey();
  const auth: Record<string, string> = key.ok && typeof key.data === 'string' ? { Authorization: `Bearer ${key.data}` } : {};
  const res = await postStream(`http://127.0.0.1:${port}/v1/chat/completions`, directBody(message, history, settings), auth);
  let text = '';
  await readDataLines(res, (payload) => {
    if (payload === '[DONE]') return;
    const piece = deltaContent(payload);
    if (piece === undefined) return;
    text += piece;
    sink.text(text);
  });
  return { text, tools: [] };
}
