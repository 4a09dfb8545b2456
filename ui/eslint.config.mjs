// Lint of the interface's sources (`npm run lint`, also run by the test suite): the recommended sets of
// ESLint, typescript-eslint and the React hooks plugin, and one rule of ours: only the API client talks
// to the network, so every other module reaches the server through `api`.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig } from 'eslint/config';
import tseslint from 'typescript-eslint';

const NETWORK = 'Requests go through the API client (src/api/client.ts), never straight from a view.';

export default defineConfig([
  { ignores: ['dist/', 'node_modules/'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    rules: {
      'no-restricted-globals': [
        'error',
        { name: 'fetch', message: NETWORK },
        { name: 'XMLHttpRequest', message: NETWORK },
        { name: 'EventSource', message: NETWORK },
        { name: 'WebSocket', message: NETWORK },
      ],
      'no-restricted-properties': [
        'error',
        { object: 'window', property: 'fetch', message: NETWORK },
        { object: 'globalThis', property: 'fetch', message: NETWORK },
        { object: 'self', property: 'fetch', message: NETWORK },
      ],
    },
  },
  {
    files: ['src/api/client.ts'],
    rules: { 'no-restricted-globals': 'off', 'no-restricted-properties': 'off' },
  },
]);
