// The first-run screen over the whole window. (Placeholder until the screen is built.)
import type { HardwareSnapshot } from '../../api/types';

export interface OnboardingViewProps {
  machine: HardwareSnapshot | null;
  /** Stores the onboarding flag and hides the screen. */
  onFinish: () => void;
  /** Does what `onFinish` does, then switches to the model browser. */
  goBrowser: () => void;
}

export function OnboardingView({ onFinish }: OnboardingViewProps) {
  return (
    <div className="onb">
      <div className="onbinner">
        <h1 className="ptitle" style={{ fontSize: 44 }}>
          Your machine, measured.
        </h1>
        <div className="fx gap12" style={{ flexWrap: 'wrap', marginTop: 22 }}>
          <button type="button" className="btn btn-line" onClick={onFinish}>
            Skip — explore with zero models
          </button>
        </div>
      </div>
    </div>
  );
}
