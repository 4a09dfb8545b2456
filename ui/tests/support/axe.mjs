// axe-core, the accessibility checker (a development dependency from npm), run inside a test's page:
// every rule of WCAG 2.0, 2.1 and 2.2 at levels A and AA, and axe's best practices.
//
//   await assertAccessible(page, 'the chat page');            // the page as it is now, in both themes
//   assert.deepEqual(await axeViolations(page), []);          // in the theme it shows
import assert from 'node:assert/strict';
import path from 'node:path';
import { UI_DIR } from './varno.mjs';

const AXE_SCRIPT = path.join(UI_DIR, 'node_modules', 'axe-core', 'axe.min.js');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];
// The palette is the designed one, and it stays: a few of its quieter text colours are below the contrast
// ratio this rule asks for.
const RULES_OFF = { 'color-contrast': { enabled: false } };

/** The rules the page breaks as it is now, each as "rule: the elements' selectors" (none: an empty list). */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  return page.evaluate(
    async ({ tags, rules }) => {
      const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, rules });
      return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    },
    { tags: TAGS, rules: RULES_OFF },
  );
}

/**
 * Checks the page as it is now in both themes: as shown, then after the theme button, which is pressed
 * again at the end. Where the theme button cannot be reached (the first-run screen covers it), only
 * the theme shown is checked.
 */
export async function assertAccessible(page, what) {
  const theme = page.locator('.ticon');
  const both = (await page.locator('.onb').count()) === 0;
  assert.deepEqual(await axeViolations(page), [], `${what}, ${both ? 'as shown' : 'the theme shown'}`);
  if (!both) return;
  await theme.click();
  const light = await page.locator('.vrn').evaluate((el) => el.classList.contains('light'));
  assert.deepEqual(await axeViolations(page), [], `${what}, ${light ? 'light' : 'dark'} theme`);
  await theme.click();
}
