// The chat page's left column: "New chat", then the saved chats, most recently changed first, each
// with its delete button that asks once for confirmation.
import { memo, type Ref } from 'react';
import type { ChatSessionSummary } from '../../api/types';
import { formatRelativeTime } from './chatModel';

export interface SessionListProps {
  /** The list's box, where the page finds its entries to hand the focus to. */
  box: Ref<HTMLDivElement>;
  sessions: ChatSessionSummary[];
  activeSession: string | null;
  pendingDelete: string | null;
  open: boolean;
  busy: boolean;
  onNewChat: () => void;
  onOpen: (id: string) => void;
  onMarkDelete: (id: string) => void;
  onConfirmDelete: (id: string) => void;
}

/** Drawn again only when one of its inputs changes: not on the status poll's figures. */
export const SessionList = memo(function SessionList(p: SessionListProps) {
  let className = 'chatsessions softscroll';
  if (!p.open) className += ' hidden';
  if (p.busy) className += ' locked';
  return (
    <div ref={p.box} className={className} title={p.busy ? 'Locked while generating' : undefined}>
      <button className="btn btn-sm newchat" disabled={p.busy} onClick={p.onNewChat}>
        ＋ New chat
      </button>
      <div className="slabel">History</div>
      {p.sessions.length === 0 && (
        <div className="faint" style={{ fontSize: 12, padding: '0 10px' }}>
          No saved chats yet.
        </div>
      )}
      {p.sessions.map((s) => {
        const pending = p.pendingDelete === s.id;
        const active = s.id === p.activeSession;
        const label = pending ? 'Confirm delete' : 'Delete chat';
        return (
          <div key={s.id} className={active ? 'sessitem on' : 'sessitem'} onClick={() => p.onOpen(s.id)}>
            {/* The entry opens with Enter or Space too; while it has the keyboard's focus its delete
                button shows, the next stop of Tab. */}
            <div
              role="button"
              tabIndex={0}
              aria-current={active ? 'true' : undefined}
              aria-disabled={p.busy || undefined}
              onKeyDown={(e) => {
                if (e.key !== 'Enter' && e.key !== ' ') return;
                e.preventDefault();
                if (!e.repeat) p.onOpen(s.id);
              }}
            >
              <div className="sesstitle">{s.title}</div>
              <div className="sessmeta mono">
                {s.messageCount} msg · {formatRelativeTime(s.updatedAt)}
              </div>
            </div>
            <button
              className={pending ? 'sessdel danger' : 'sessdel'}
              title={label}
              aria-label={label}
              onClick={(e) => {
                e.stopPropagation();
                if (pending) p.onConfirmDelete(s.id);
                else p.onMarkDelete(s.id);
              }}
            >
              {pending ? 'confirm' : '×'}
            </button>
          </div>
        );
      })}
    </div>
  );
});
