// Entry: starts the animation pacing and the following of held keys, then mounts the root view once
// into #root.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { startAnimationPacing } from './shared/animationPacing';
import { followKeyPresses } from './shared/keyPresses';
import './styles/app.css';

startAnimationPacing();
followKeyPresses();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
