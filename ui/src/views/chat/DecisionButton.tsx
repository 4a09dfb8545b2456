// "Approve" or "Deny" on a call that waits for the user's decision. The pointer decides with a click, as
// on any button; the keyboard only with a fresh press made on the button itself: Enter as it goes down,
// Space as it comes up after going down here. A key held down since before (its auto-repeat), or one that
// went down elsewhere and comes up here, decides nothing: the web view's own activation by key is held
// back, so a double press or a held key that sent the message cannot run the call.
import { useRef, type ReactNode } from 'react';
import { freshPress } from '../../shared/keyPresses';

export interface DecisionButtonProps {
  className: string;
  onDecide: () => void;
  children: ReactNode;
}

export function DecisionButton({ className, onDecide, children }: DecisionButtonProps) {
  // A fresh Space went down on this button and has not come up yet.
  const spaceDown = useRef(false);
  return (
    <button
      type="button"
      className={className}
      onClick={onDecide}
      onKeyDown={(e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        if (!freshPress(e.nativeEvent)) return;
        if (e.key === 'Enter') onDecide();
        else spaceDown.current = true;
      }}
      onKeyUp={(e) => {
        if (e.key !== ' ') return;
        e.preventDefault();
        if (!spaceDown.current) return;
        spaceDown.current = false;
        onDecide();
      }}
      onBlur={() => {
        spaceDown.current = false;
      }}
    >
      {children}
    </button>
  );
}
