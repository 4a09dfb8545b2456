// Build of the interface into dist/: one script module, one style sheet, the fonts, the two pictures.
import { defineConfig } from 'vite';

export default defineConfig({
  // JSX through esbuild's automatic runtime; no plugin needed.
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Never inline a font or picture as a data: URL: every file is served by path.
    assetsInlineLimit: 0,
    // No module-preload helper: the page loads exactly one script module.
    modulePreload: false,
    sourcemap: false,
  },
});
