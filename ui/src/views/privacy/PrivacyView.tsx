// The privacy page: the network log and the telemetry preview. (Placeholder until the page is built.)

export function PrivacyView() {
  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <h1 className="ptitle">Network &amp; telemetry</h1>
        </div>
      </div>
    </div>
  );
}
