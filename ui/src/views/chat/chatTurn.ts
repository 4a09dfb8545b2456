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
  type ChatSettingsState,
  type ViewMessage,
} from './chatModel';
import type { ChatAction } from './chatState';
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

/**
 * The view's side of a turn: the changes the turn makes to the page's state, and its end. Its calls may
 * land on a view that is gone; the turn goes on regardless.
 */
export interface TurnView {
  dispatch(action: ChatAction): void;
  /** After the turn's last change. */
  ended(): void;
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
  view.dispatch({ type: 'sessionCreated', id: created.data.id, title });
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
  view.dispatch({ type: 'turnStarted', message });

  const sink: TurnSink = {
    text: (text) => view.dispatch({ type: 'answerText', text }),
    tool: (callId, patch) => view.dispatch({ type: 'toolPatched', callId, patch }),
  };
  try {
    const sessionId = await ensureSessionForTurn(inputs.input, inputs, view);
    if (sessionId !== null) await api.appendChatMessage(sessionId, { role: 'user', content: message });
    view.dispatch({ type: 'attachmentsSent' });

    let result: TurnResult;
    try {
      result = inputs.supportsTools
        ? await streamAgentTurn(message, history, sessionId, inputs.settings, sink)
        : await streamDirectTurn(inputs.port, message, history, inputs.settings, sink);
    } catch (err) {
      view.dispatch({ type: 'answerFailed', line: `\nError: ${messageOf(err)}` });
      return;
    }
    if (result.timings !== undefined) view.dispatch({ type: 'answerTimed', timings: result.timings });
    if (sessionId !== null) {
      await api.appendChatMessage(sessionId, {
        role: 'assistant',
        content: result.text,
        tools: result.tools.length > 0 ? toolsText(result.tools) : undefined,
      });
    }
  } finally {
    view.dispatch({ type: 'turnEnded' });
    view.ended();
  }
}
