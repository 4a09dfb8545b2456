// The chat page's composer: the message field (Enter sends, Shift+Enter breaks the line), the live
// figures under it, and the send button.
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
  return (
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
