// One chat turn, from the send to the stored answer: the chat saved (or created), the user's message
// stored, the answer streamed on the agent road or the direct road, then the answer stored. Every step
// waits for the one before; the view hears of progress through `TurnView`.
import { api } from '../../api/client';
import { streamAgentTurn, type TurnResult, type TurnSink } from './agentStream';
import {
  chatSettingsBody,
  historyOf,
  titleFromInput,
  toolsText,
  turnMessage,
  upsertTool,
  type ChatSettingsState,
  type ViewMessage,
} from './chatModel';
import { streamDirectTurn } from './directStream';

/** What a turn works with, fixed at the moment of the send. */
export interface TurnInputs {
  input: string;
  attachments: { name: string }[];
  messages: ViewMessage[];
  settings: ChatSettingsState;
  activeSession: string | null;
  port: number | null;
  supportsTools: boolean;
}

/** The view's side of a turn. Its calls may land on a view that is gone; the turn goes on regardless. */
export interface TurnView {
  setMessages(update: (messages: ViewMessage[]) => ViewMessage[]): void;
  sessionCreated(id: string, title: string): void;
  attachmentsSent(): void;
  /** The inference server's figures of the answer, when the stream carried them. */
  answerTimings(timings: unknown): void;
  ended(): void;
}

/** Replaces the last message of the list with `update(last)`. */
export function updateLast(messages: ViewMessage[], update: (m: ViewMessage) => ViewMessage): ViewMessage[] {
  if (messages.length === 0) return messages;
  return [...messages.slice(0, -1), update(messages[messages.length - 1])];
}

/** The active session after saving its settings, or a new one titled after the input; null when none. */
export async function ensureSessionForTurn(
  titleSource: string,
  inputs: TurnInputs,
  view: TurnView,
): Promise<string | null> {
  if (inputs.activeSession !== null) {
    await api.updateChatSettings(inputs.activeSession, chatSettingsBody(inputs.settings));
    return inputs.activeSession;
  }
  const title = titleFromInput(titleSource);
  const created = await api.createChatSession({ title, ...chatSettingsBody(inputs.settings) });
  if (!created.ok) return null;
  view.sessionCreated(created.data.id, title);
  return created.data.id;
}

function messageOf(err: unknown): string {
  if (err instanceof Error && err.message !== '') return err.message;
  if (typeof err === 'string' && err !== '') return err;
  return 'unknown';
}

/** Runs one turn to its end. The caller has checked the input, the model and the busy flag. */
export async function runChatTurn(inputs: TurnInputs, view: TurnView): Promise<void> {
  const message = turnMessage(inputs.input, inputs.attachments);
  const history = historyOf(inputs.messages);
  view.setMessages((m) => [...m, { role: 'user', content: message }, { role: 'assistant', content: '' }]);

  const sink: TurnSink = {
    text: (text) => view.setMessages((m) => updateLast(m, (last) => ({ ...last, content: text }))),
    tool: (callId, patch) =>
      view.setMessages((m) => updateLast(m, (last) => ({ ...last, tools: upsertTool(last.tools ?? [], callId, patch) }))),
  };
  try {
    const sessionId = await ensureSessionForTurn(inputs.input, inputs, view);
    if (sessionId !== null) await api.appendChatMessage(sessionId, { role: 'user', content: message });
    view.attachmentsSent();

    let result: TurnResult;
    try {
      result = inputs.supportsTools
        ? await streamAgentTurn(message, history, sessionId, inputs.settings, sink)
        : await streamDirectTurn(inputs.port, message, history, inputs.settings, sink);
    } catch (err) {
      const line = `\nError: ${messageOf(err)}`;
      view.setMessages((m) => updateLast(m, (last) => ({ ...last, content: last.content + line })));
      return;
    }
    if (result.timings !== undefined) view.answerTimings(result.timings);
    if (sessionId !== null) {
      await api.appendChatMessage(sessionId, {
        role: 'assistant',
        content: result.text,
        tools: result.tools.length > 0 ? toolsText(result.tools) : undefined,
      });
    }
  } finally {
    view.ended();
  }
}
