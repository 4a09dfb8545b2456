// The chat page's right column: the chat's system prompt and sampling parameters, and the live figures.
// Usable while a turn runs; every change is saved with the chat.

export interface LiveFigures {
  genRate: string;
  evalRate: string;
  vramUsed: string;
  gpuUtil: string;
}

export interface ParametersPanelProps {
  systemPrompt: string;
  temperature: number;
  topP: number;
  maxTokens: number;
  figures: LiveFigures;
  onSystemPrompt: (v: string) => void;
  onTemperature: (v: number) => void;
  onTopP: (v: number) => void;
  onMaxTokens: (v: number) => void;
}

function Slider(props: {
  label: string;
  shown: string;
  min: number;
  max: number;
  step: number;
  value: number;
  onChange: (v: number) => void;
}) {
  return (
    <div className="field">
      <div className="flabel">
        <span>{props.label}</span>
        <span>{props.shown}</span>
      </div>
      <input
        className="range"
        type="range"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
    </div>
  );
}

export function ParametersPanel(p: ParametersPanelProps) {
  return (
    <div className="chatside softscroll">
      <div className="field">
        <div className="flabel">
          <span>System prompt</span>
        </div>
        <textarea
          className="ftext"
          aria-label="System prompt"
          value={p.systemPrompt}
          onChange={(e) => p.onSystemPrompt(e.target.value)}
        />
      </div>
      <Slider
        label="Temperature"
        shown={p.temperature.toFixed(1)}
        min={0}
        max={2}
        step={0.1}
        value={p.temperature}
        onChange={p.onTemperature}
      />
      <Slider label="Top-p" shown={p.topP.toFixed(2)} min={0} max={1} step={0.05} value={p.topP} onChange={p.onTopP} />
      <Slider
        label="Max tokens"
        shown={String(Math.round(p.maxTokens))}
        min={256}
        max={8192}
        step={256}
        value={p.maxTokens}
        onChange={p.onMaxTokens}
      />
      <div className="flabel">
        <span>Live inference</span>
      </div>
      <div className="livestat">
        <div className="lsrow">
          <span>Generation</span>
          <span className="lsval iris">{p.figures.genRate} tok/s</span>
        </div>
        <div className="lsrow">
          <span>Prompt eval</span>
          <span className="lsval">{p.figures.evalRate} tok/s</span>
        </div>
        <div className="lsrow">
          <span>VRAM</span>
          <span className="lsval">{p.figures.vramUsed} GB</span>
        </div>
        <div className="lsrow">
          <span>GPU util</span>
          <span className="lsval">{p.figures.gpuUtil}%</span>
        </div>
      </div>
      <div className="mono faint" style={{ fontSize: 11, lineHeight: 1.6, marginTop: 16 }}>
        Settings save with this chat. History is stored locally · Cloud disabled · nothing leaves your machine.
      </div>
    </div>
  );
}
