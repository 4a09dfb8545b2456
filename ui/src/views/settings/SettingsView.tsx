// The settings page. (Placeholder until the page is built.)

export function SettingsView() {
  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <h1 className="ptitle">Settings</h1>
        </div>
      </div>
    </div>
  );
}
