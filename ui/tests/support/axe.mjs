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

// The palette is the designed one, and a few of its quieter pairs fall short of the contrast ratio the
// rule asks for. These pairs, text colour on the background axe blends beneath it, are let through, and
// only these: any other pair that falls short is a fault.
export const DESIGNED_PAIRS = [
  // dark theme
  ['#615a4e', '#15120d', '--faint on --paper'],
  ['#615a4e', '#1c1813', '--faint on --panel'],
  ['#615a4e', '#221e17', '--faint on --panel2'],
  ['#ffffff', '#e0916b', 'white on --iris (btn-iris)'],
  ['#8a8172', '#2d2821', '--v-unv on its 15% tint over --panel (verdict badge)'],
  ['#7c93b8', '#30302f', '--v-cpu on its 15% tint over --panel2 (verdict badge of a row under the pointer)'],
  ['#4fa97c', '#2e3528', '--v-full on its 16% tint over the best-pick card (first-run verdict)'],
  // light theme
  ['#a8a091', '#faf7f1', '--faint on --paper'],
  ['#a8a091', '#fffdf9', '--faint on --panel'],
  ['#a8a091', '#f3eee3', '--faint on --panel2'],
  ['#c0553a', '#faf7f1', '--iris on --paper'],
  ['#c0553a', '#fffdf9', '--iris on --panel'],
  ['#c0553a', '#f4e7df', '--iris on its 10% tint over --paper (toolchip on)'],
  ['#c0553a', '#f7e9e2', '--iris on the 12% --iris lead banner over --panel'],
  ['#c0553a', '#fcf1eb', '--iris on the best-pick card (7% --iris in --panel)'],
  ['#a86a12', '#fffdf9', '--amber on --panel (adopted badge)'],
  ['#3e9b6e', '#e2eee4', '--v-full on its 15% tint over --panel (verdict badge)'],
  ['#4c67a8', '#e4e6ed', '--v-cpu on its 15% tint over --panel (verdict badge)'],
  ['#4c67a8', '#dadada', '--v-cpu on its 15% tint over --panel2 (verdict badge of a row under the pointer)'],
  ['#3e9b6e', '#dee3d7', '--v-full on its 16% tint over the best-pick card (first-run verdict)'],
  ['#d29922', '#faf7f1', 'the tool warning #d29922 on --paper'],
  ['#e5484d', '#fffdf9', 'a failed tool result #e5484d on --panel'],
];

/**
 * The rules the page breaks as it is now, each as "rule: the elements' selectors" (none: an empty list);
 * a contrast fault also names its pair, "[text on background]".
 */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  return page.evaluate(
    async ({ tags, designed }) => {
      const allowed = new Set(designed.map(([fg, bg]) => `${fg} on ${bg}`));
      const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
      const found = [];
      for (const v of result.violations) {
        let nodes = v.nodes.map((n) => ({ n, pair: null }));
        if (v.id === 'color-contrast') {
          nodes = nodes
            .map(({ n }) => ({ n, pair: `${n.any[0]?.data?.fgColor} on ${n.any[0]?.data?.bgColor}` }))
            .filter(({ pair }) => !allowed.has(pair));
        }
        if (nodes.length === 0) continue;
        found.push(`${v.id}: ${nodes.map(({ n, pair }) => n.target.join(' ') + (pair ? ` [${pair}]` : '')).join(', ')}`);
      }
      return found;
    },
    { tags: TAGS, designed: DESIGNED_PAIRS },
  );
}

/** Resolves once the colour transitions of a theme switch have run: axe reads the colours as drawn. */
function transitionsDone(page) {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a instanceof CSSTransition)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

/**
 * Checks the page as it is now in both themes: as shown, then after the theme button, which is pressed
 * again at the end. Where the theme button cannot be reached (the first-run screen covers it), only
 * the theme shown is checked. `hover`: a locator the pointer rests on for each check (the theme button's
 * press moves it away).
 */
export async function assertAccessible(page, what, { hover } = {}) {
  const theme = page.locator('.ticon');
  const both = (await page.locator('.onb').count()) === 0;
  await hover?.hover();
  await transitionsDone(page);
  assert.deepEqual(await axeViolations(page), [], `${what}, ${both ? 'as shown' : 'the theme shown'}`);
  if (!both) return;
  await theme.click();
  await hover?.hover();
  await transitionsDone(page);
  const light = await page.locator('.vrn').evaluate((el) => el.classList.contains('light'));
  assert.deepEqual(await axeViolations(page), [], `${what}, ${light ? 'light' : 'dark'} theme`);
  await theme.click();
  await transitionsDone(page);
}
