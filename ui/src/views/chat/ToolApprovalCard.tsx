// One tool call of a chat turn: its name and status, its arguments, its result, and while it waits for
// the user's decision the "Approve" and "Deny" buttons with a warning. A waiting card is a group named by
// the call and described by its warning, and can hold the focus itself: its "yes" is never the default.
import { useId, useLayoutEffect, useRef } from 'react';
import { WarningIcon } from '../../components/icons';
import { moveFocus, takeFocus } from '../../shared/focus';
import { approvalWarning, toolName, type ToolEntry } from './chatModel';
import { DecisionButton } from './DecisionButton';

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
  const nameId = useId();
  const warningId = useId();
  // A call of the running turn that waits for the decision: the card itself takes the focus when it is
  // lost (the composer is disabled for the turn), else it is the next stop of Tab from wherever the focus
  // is. From the card, Tab goes on to "Approve", then "Deny".
  const card = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!confirming || !live || takeFocus(card.current)) return;
    const toCard = (e: KeyboardEvent) => {
      if (!forwardTab(e)) return;
      window.removeEventListener('keydown', toCard, true);
      const box = card.current;
      if (!box || box.contains(document.activeElement)) return;
      e.preventDefault();
      moveFocus(box);
    };
    window.addEventListener('keydown', toCard, true);
    return () => window.removeEventListener('keydown', toCard, true);
  }, [confirming, live]);
  // Decided, the card is no place for the focus any more: held by the card itself, it is given up, and
  // goes where the focus rule sends a lost focus (the composer, at the turn's end).
  useLayoutEffect(() => {
    if (!confirming && card.current !== null && card.current === document.activeElement) card.current.blur();
  }, [confirming]);
  const args = entry.args === undefined ? '' : (JSON.stringify(entry.args) ?? '');
  const result = typeof entry.result === 'string' ? entry.result : '';
  return (
    <div
      ref={card}
      className="toolcard"
      role="group"
      aria-labelledby={nameId}
      aria-describedby={confirming ? warningId : undefined}
      tabIndex={confirming ? 0 : undefined}
    >
      <div className="fx ac gap8">
        <span className="tcdot" style={{ background: DOT_COLOURS[entry.status] ?? 'var(--muted)' }} />
        <span id={nameId} className="mono" style={{ fontWeight: 600, fontSize: 12 }}>
          {toolName(entry)}
        </span>
        <span className="mono faint" style={{ fontSize: 11 }}>
          {entry.status}
        </span>
        {confirming && (
          <span className="fx gap6" style={{ marginLeft: 'auto' }}>
            <DecisionButton className="btn btn-sm btn-iris" onDecide={() => decide(entry.callId, true)}>
              Approve
            </DecisionButton>
            <DecisionButton className="btn btn-sm" onDecide={() => decide(entry.callId, false)}>
              Deny
            </DecisionButton>
          </span>
        )}
      </div>
      {args !== '' && args !== '{}' && <div className="tcargs mono">{args}</div>}
      {confirming && (
        <div className="tcwarn fx gap6">
          <WarningIcon size={13} />
          <span id={warningId}>{approvalWarning(entry)}</span>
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
