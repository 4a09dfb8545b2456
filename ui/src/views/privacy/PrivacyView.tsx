// The privacy page: the telemetry switch, which shows the literal event payload before it can be turned
// on, and the log of every internet request the program made. Both are polled every 2 s while open.
import { useState } from 'react';
import { api } from '../../api/client';
import type { NetLogEntry, TelemetryPreview, TelemetryStatus } from '../../api/types';
import { PrivacyIcon } from '../../frame/icons';
import { usePolling } from '../../shared/usePolling';

const POLL_MS = 2000;
/** The table shows the newest entries only; the count above it covers the whole list. */
const ROWS_SHOWN = 40;

const AMBER_BORDER = 'color-mix(in oklab, var(--amber) 40%, var(--line))';
const AMBER_TAG_BORDER = 'color-mix(in oklab, var(--amber) 40%, var(--line2))';

function timeOfDay(ts: string): string {
  return new Date(ts).toLocaleTimeString();
}

/** Received bytes as whole KiB with "k", or none. */
function receivedKiB(bytesIn: number): string | null {
  return bytesIn > 0 ? `${Math.round(bytesIn / 1024)}k` : null;
}

export function PrivacyView() {
  const [status, setStatus] = useState<TelemetryStatus | null>(null);
  const [entries, setEntries] = useState<NetLogEntry[]>([]);
  const [preview, setPreview] = useState<TelemetryPreview | null>(null);
  const [previewOpen, setPreviewOpen] = useState(false);

  usePolling(({ live }) => {
    void Promise.all([api.telemetryStatus(), api.networkLog()]).then(([st, log]) => {
      if (!live()) return;
      if (st.ok) setStatus(st.data);
      if (log.ok) setEntries(log.data);
    });
  }, POLL_MS);

  const toggle = async (enabled: boolean) => {
    const res = await api.telemetryToggle(enabled);
    if (res.ok) setStatus(res.data);
    setPreviewOpen(false);
  };

  const switchClicked = async () => {
    if (status === null) return;
    if (status.enabled) {
      await toggle(false);
      return;
    }
    const res = await api.telemetryPreview();
    if (res.ok) {
      setPreview(res.data);
      setPreviewOpen(true);
    }
  };

  const enabled = status?.enabled === true;
  const switchOn = enabled || previewOpen;
  const telemetryCount = entries.filter((e) => e.purpose === 'telemetry').length;

  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <div className="eyebrow">Private by construction</div>
          <h1 className="ptitle">Network &amp; telemetry</h1>
          <p className="psub">
            Every outbound request passes through one instrumented client and lands in this log. Nothing else can open a
            socket. Telemetry is off until you turn it on — and you see the exact bytes first.
          </p>
        </div>
      </div>

      <div className="panel fx ac jb" style={{ flexWrap: 'wrap', gap: 20, marginBottom: 20 }}>
        <div className="fx ac gap12">
          <PrivacyIcon size={26} strokeWidth={1.8} />
          <div>
            <div style={{ fontWeight: 600 }}>Anonymous telemetry</div>
            <div className="mono faint" style={{ fontSize: 12 }}>
              {enabled ? 'enabled — sends session events' : 'off by default · nothing leaves the machine'}
            </div>
          </div>
        </div>
        <div className="fx ac gap8">
          <span className="mono faint" style={{ fontSize: 11 }}>
            OFF
          </span>
          <button
            className={switchOn ? 'tgl on' : 'tgl'}
            role="switch"
            aria-checked={switchOn}
            aria-label="Anonymous telemetry"
            onClick={() => void switchClicked()}
          />
          <span className="mono faint" style={{ fontSize: 11 }}>
            ON
          </span>
        </div>
      </div>

      {previewOpen && preview !== null && (
        <div className="panel" style={{ marginBottom: 20, borderColor: AMBER_BORDER }}>
          <div className="fx ac jb" style={{ marginBottom: 12 }}>
            <span className="mkey" style={{ color: 'var(--amber)' }}>
              Literal payload · this is exactly what would be sent
            </span>
            <span className="tag" style={{ color: 'var(--amber)', borderColor: AMBER_TAG_BORDER }}>
              held — not sent
            </span>
          </div>
          <pre className="payload">{preview.payload}</pre>
          <div className="fx gap12" style={{ marginTop: 14 }}>
            <button className="btn btn-iris btn-sm" onClick={() => void toggle(true)}>
              Confirm &amp; enable telemetry
            </button>
            <button className="btn btn-line btn-sm" onClick={() => setPreviewOpen(false)}>
              Keep it off
            </button>
          </div>
        </div>
      )}

      <div className="fx ac jb" style={{ marginBottom: 10 }}>
        <span
          className="mono"
          style={{ fontSize: 11, textTransform: 'uppercase', letterSpacing: '0.1em', color: 'var(--faint)' }}
        >
          Outbound network log · session
        </span>
        <span className="mono faint" style={{ fontSize: 11 }}>
          {entries.length} requests · {telemetryCount} telemetry
        </span>
      </div>
      <div className="netlog">
        <div className="nlhead">
          <span>Time</span>
          <span>Method</span>
          <span>URL</span>
          <span>Purpose</span>
          <span>Bytes</span>
        </div>
        {entries.length === 0 ? (
          <div className="nlrow">
            <span className="faint" style={{ gridColumn: '1 / -1' }}>
              No outbound requests yet.
            </span>
          </div>
        ) : (
          entries.slice(0, ROWS_SHOWN).map((e) => {
            const kib = receivedKiB(e.bytesIn);
            return (
              <div key={e.id} className="nlrow">
                <span className="faint">{timeOfDay(e.ts)}</span>
                <span>{e.method}</span>
                <span
                  style={{ color: 'var(--ink)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
                  title={e.url}
                >
                  {e.url}
                </span>
                <span className="purpose">{e.purpose}</span>
                {kib === null ? <span className="muted">—</span> : <span>{kib}</span>}
              </div>
            );
          })
        )}
      </div>
      <div className="mono faint" style={{ fontSize: 11, marginTop: 14, lineHeight: 1.6 }}>
        Local IPC to <span className="muted">127.0.0.1</span> (the llama-server sidecar) is not egress and never appears
        here — it never leaves the machine.
      </div>
    </div>
  );
}
