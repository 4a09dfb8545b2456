// The direct road of a chat turn, for models without tool support: the turn posted to the inference
// server's chat-completions endpoint with the server's key, its streamed deltas appended as they come.
// No tools. An answer is whole only when the server ended it ("[DONE]", or a chunk with its finish
// reason); a body that ends before is a broken read, like a connection that breaks.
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

/** What one streamed chunk carries: its text delta, whether it ends the answer, the answer's figures. */
interface ChunkParts {
  content?: string;
  finished: boolean;
  timings?: unknown;
}

function chunkParts(payload: string): ChunkParts {
  let chunk: { choices?: { delta?: { content?: unknown }; finish_reason?: unknown }[]; timings?: unknown } | null;
  try {
    chunk = JSON.parse(payload);
  } catch {
    return { finished: false };
  }
  if (chunk === null || typeof chunk !== 'object') return { finished: false };
  const choice = Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
  const content = choice?.delta?.content;
  return {
    content: typeof content === 'string' && content !== '' ? content : undefined,
    finished: typeof choice?.finish_reason === 'string',
    timings: chunk.timings,
  };
}

/** The message of an answer whose body ended before the server ended the answer. */
export const CUT_ANSWER = 'the answer ended before the inference server finished it';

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
  let ended = false;
  let timings: unknown;
  await readDataLines(res, (payload) => {
    if (payload === '[DONE]') {
      ended = true;
      return;
    }
    const parts = chunkParts(payload);
    ended ||= parts.finished;
    if (parts.timings !== undefined) timings = parts.timings;
    if (parts.content === undefined) return;
    text += parts.content;
    sink.text(text);
  });
  if (!ended) throw new Error(CUT_ANSWER);
  return { text, tools: [], timings };
}
