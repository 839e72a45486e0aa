// The linter for the project's JavaScript: the browser panel's page and this test, with
// ESLint's recommended rules (npx eslint, run by the test command).
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['sim/frontends/web/page/**/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
  {
    files: ['tests/browser/**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
  { ignores: ['**/node_modules/'] },
];
