// The conversation: user bubbles, assistant answers with their reasoning and tool cards, the
// "generating" placeholder, and an anchor kept in view as the list grows.
import { memo, useEffect, useRef, type CSSProperties } from 'react';
import type { ViewMessage } from './chatModel';
import { ToolApprovalCard } from './ToolApprovalCard';

export interface MessageListProps {
  messages: ViewMessage[];
  busy: boolean;
  running: boolean;
  decide: (callId: string, approved: boolean) => void;
}

const PLAIN: CSSProperties = { whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' };

/** Drawn again only when one of its inputs changes: not on the status poll's figures. */
export const MessageList = memo(function MessageList({ messages, busy, running, decide }: MessageListProps) {
  const anchor = useRef<HTMLDivElement>(null);
  useEffect(() => {
    anchor.current?.scrollIntoView({ behavior: 'smooth' });
  }, [messages]);

  return (
    <div className="chatscroll softscroll">
      {messages.length === 0 && (
        <div className="faint" style={{ textAlign: 'center', marginTop: 80, fontSize: 14 }}>
          {running
            ? 'Message the model to begin. Nothing leaves your machine.'
            : 'Open a past chat from the left, or load a model to start a new one.'}
        </div>
      )}
      {messages.map((m, i) => {
        if (m.role === 'user') {
          return (
            <div key={i} className="msg user">
              <div className="msgrole">You</div>
              <div className="bubble" style={PLAIN}>
                {m.content}
              </div>
            </div>
          );
        }
        const tools = m.tools ?? [];
        const generating = m.content === '' && busy && i === messages.length - 1 && tools.length === 0;
        return (
          <div key={i} className="msg">
            <div className="msgrole">
              <span className="iris">◆</span> Assistant · local
            </div>
            {m.reasoning && (
              <div className="reasoning" style={PLAIN}>
                <div className="rlabel">◇ Reasoning</div>
                {m.reasoning}
              </div>
            )}
            {tools.map((t, j) => (
              <ToolApprovalCard key={`${j}:${t.callId}`} entry={t} decide={decide} live={busy && i === messages.length - 1} />
            ))}
            <div className="answer" style={PLAIN}>
              {generating ? (
                <span className="mono faint" style={{ fontSize: 13 }}>
                  generating<span style={{ animation: 'pulse 1.2s infinite' }}>▋</span>
                </span>
              ) : (
                m.content
              )}
            </div>
          </div>
        );
      })}
      <div ref={anchor} />
    </div>
  );
});
