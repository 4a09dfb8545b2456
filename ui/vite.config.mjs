// Build of the interface into dist/: one script module, one style sheet, the fonts, the two pictures.
import { defineConfig } from 'vite';

export default defineConfig({
  // JSX through esbuild's automatic runtime; no plugin needed.
  esbuild: { jsx: 'automatic' },
  // `npm run dev`: the development server the program allows as an origin only in a development build
  // (VARNO_DEV_ORIGINS); the API's requests go on to the running program with its own Host.
  server: {
    host: '127.0.0.1',
    port: 3000,
    strictPort: true,
    proxy: { '/api': { target: 'http://127.0.0.1:9518', changeOrigin: true } },
  },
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
