// One tool call of a chat turn: its name and status, its arguments, its result, and while it waits for
// the user's decision the "Approve" and "Deny" buttons with a warning.
import { WarningIcon } from '../../components/icons';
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
}

export function ToolApprovalCard({ entry, decide }: ToolApprovalCardProps) {
  const confirming = entry.status === 'confirm';
  const args = entry.args === undefined ? '' : (JSON.stringify(entry.args) ?? '');
  const result = typeof entry.result === 'string' ? entry.result : '';
  return (
    <div className="toolcard">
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
            <button className="btn btn-sm btn-iris" onClick={() => decide(entry.callId, true)}>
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
