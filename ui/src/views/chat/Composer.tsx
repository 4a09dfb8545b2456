// The chat page's composer: the message field (Enter sends, Shift+Enter breaks the line), the live
// figures under it, and the send button.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { takeFocus } from '../../shared/focus';
import type { LiveFigures } from './ParametersPanel';

export interface ComposerProps {
  input: string;
  busy: boolean;
  running: boolean;
  figures: LiveFigures;
  onInput: (text: string) => void;
  onSend: () => void;
}

export function Composer({ input, busy, running, figures, onInput, onSend }: ComposerProps) {
  // The message field takes the focus when it becomes usable after the page opened (with a running
  // model, or when the model comes up) and after each turn, unless the user has moved the focus since
  // (into the session list, say): the focus is taken when it is lost, still where it was when the wait
  // began, or in the composer. `claim` holds where it was then; undefined: no wait.
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const claim = useRef<Element | null | undefined>(undefined);
  useLayoutEffect(() => {
    claim.current = document.activeElement;
  }, []);
  useLayoutEffect(() => {
    if (busy) claim.current = document.activeElement;
  }, [busy]);
  const usable = running && !busy;
  useEffect(() => {
    if (!usable || claim.current === undefined) return;
    const mark = claim.current;
    claim.current = undefined;
    takeFocus(field.current, mark, box.current);
  }, [usable]);

  return (
    <div className="composer">
      <div className="cbox" ref={box}>
        <textarea
          ref={field}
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
          onChange={(e) => onInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              onSend();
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
            onClick={onSend}
          >
            Send ↵
          </button>
        </div>
      </div>
    </div>
  );
}
