// One tool call of a chat turn: its name and status, its arguments, its result, and while it waits for
// the user's decision the "Approve" and "Deny" buttons with a warning.
import { useLayoutEffect, useRef } from 'react';
import { WarningIcon } from '../../components/icons';
import { takeFocus } from '../../shared/focus';
import { approvalWarning, toolName, type ToolEntry } from './chatModel';

/** Results longer than this are cut on the card (the stored result stays whole). */
const RESULT_SHOWN = 1200;

const DOT_COLOURS: Record<string, string> = {
  ok: '#3fb950',
  error: '#e5484d',
  confirm: 'var(--iris)',
};

export interface ToolApprovalCardProps {
  entry: ToolEntry;
  decide: (callId: string, approved: boolean) => void;
  /** The card belongs to the turn that is running. */
  live?: boolean;
}

/** Tab alone, without Shift or another modifier. */
const forwardTab = (e: KeyboardEvent) => e.key === 'Tab' && !(e.shiftKey || e.altKey || e.ctrlKey || e.metaKey);

export function ToolApprovalCard({ entry, decide, live = false }: ToolApprovalCardProps) {
  const confirming = entry.status === 'confirm';
  // A call of the running turn that waits for the decision: "Approve" takes the focus when it is lost (the
  // composer is disabled for the turn), else the card is the next stop of Tab from wherever the focus is.
  const card = useRef<HTMLDivElement>(null);
  const approve = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (!confirming || !live || takeFocus(approve.current)) return;
    const toCard = (e: KeyboardEvent) => {
      if (!forwardTab(e)) return;
      window.removeEventListener('keydown', toCard, true);
      if (card.current?.contains(document.activeElement)) return;
      e.preventDefault();
      approve.current?.focus();
    };
    window.addEventListener('keydown', toCard, true);
    return () => window.removeEventListener('keydown', toCard, true);
  }, [confirming, live]);
  const args = entry.args === undefined ? '' : (JSON.stringify(entry.args) ?? '');
  const result = typeof entry.result === 'string' ? entry.result : '';
  return (
    <div ref={card} className="toolcard">
      <div className="fx ac gap8">
        <span className="tcdot" style={{ background: DOT_COLOURS[entry.status] ?? 'var(--muted)' }} />
        <span className="mono" style={{ fontWeight: 600, fontSize: 12 }}>
          {toolName(entry)}
        </span>
        <span className="mono faint" style={{ fontSize: 11 }}>
          {entry.status}
        </span>
        {confirming && (
          <span className="fx gap6" style={{ marginLeft: 'auto' }}>
            <button ref={approve} className="btn btn-sm btn-iris" onClick={() => decide(entry.callId, true)}>
              Approve
            </button>
            <button className="btn btn-sm" onClick={() => decide(entry.callId, false)}>
              Deny
            </button>
          </span>
        )}
      </div>
      {args !== '' && args !== '{}' && <div className="tcargs mono">{args}</div>}
      {confirming && (
        <div className="tcwarn fx gap6">
          <WarningIcon size={13} />
          <span>{approvalWarning(entry)}</span>
        </div>
      )}
      {result !== '' && (
        <div className={entry.status === 'error' ? 'tcresult mono err' : 'tcresult mono'}>
          {result.length > RESULT_SHOWN ? `${result.slice(0, RESULT_SHOWN)} …` : result}
        </div>
      )}
    </div>
  );
}
