// Entry: mounts the root view once into #root.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { startAnimationPacing } from './shared/animationPacing';
import './styles/app.css';

startAnimationPacing();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
