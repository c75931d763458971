// Plays a short game on the web page in headless Chromium, driven by the
// C++ test that runs the game server and the page's server in process.
// Usage: node play.mjs URL SCREENSHOT.png
// The core's blast test is asked through the parent: this script writes
// {"reach": {"target": TEXT, "charge": N}} on standard output and reads one
// line {"cities": [NAMES]} on standard input. Ends with "browser game: PASS".
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [url, screenshot] = process.argv.slice(2);
const answers = createInterface({ input: process.stdin })[Symbol.asyncIterator]();

function check(condition, what) {
  if (!condition) throw new Error(what);
}

async function oracle(target, charge) {
  process.stdout.write(`${JSON.stringify({ reach: { target, charge } })}\n`);
  const { value } = await answers.next();
  return JSON.parse(value).cities.sort();
}

// The page's point for a longitude and latitude: the map is equirectangular
// over its whole 960 x 480 view box.
async function clickAt(page, longitude, latitude) {
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + ((longitude + 180) / 360) * box.width,
    box.y + ((90 - latitude) / 180) * box.height);
}

const names = async (locator) => (await locator.allTextContents())
  .map((text) => text.replace(/ \([\d,]+\)$/, '')).filter((text) => !text.startsWith('and ')).sort();

const profile = mkdtempSync(join(tmpdir(), 'tolmane-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1400, height: 800 },
});
let status = 0;
try {
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  check(await page.locator('path.land').count() === 1, 'the land is drawn');
  // The token leaves the address bar for the tab's sessionStorage; no cookie.
  const token = new URL(url).searchParams.get('token');
  check(!page.url().includes('token'), `the address bar keeps no token: ${page.url()}`);
  check(await page.evaluate(() => sessionStorage.getItem('tolmane-token')) === token,
    'the tab keeps the token');
  check((await context.cookies()).length === 0, 'no cookie carries the token');
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  check((await page.textContent('#status')).includes('Player alice'), 'a reload stays logged in');
  check(await page.locator('#create-panel').isVisible(), 'a new player is offered to create');

  // Create: click the map where the WOPR should stand, then the button.
  await clickAt(page, -30, 40);
  await page.click('#create');
  await page.waitForSelector('#aim-panel:not([hidden])');
  const before = await page.locator('circle.city').count();
  check(before > 0, 'the cities are on the map');
  check((await page.textContent('#status')).includes('charge 900'), 'the status shows the charge');
  await page.waitForSelector('#enemy-list li');
  check(await page.locator('#layer-enemies path.enemy').count() >= 1, 'enemy missiles on the map');

  // Refusals are said in words: a place that is not a city, a charge beyond the WOPR's.
  await page.fill('#target', 'Atlantis');
  await page.press('#target', 'Enter');
  await page.waitForSelector('#preview .warn');
  check((await page.textContent('#preview')).includes('nor a surviving city'),
    'an unknown city is explained');
  await page.fill('#charge', '5000');
  const paris = await page.locator('circle.city[data-name="Paris"]').boundingBox();
  await page.mouse.click(paris.x + paris.width / 2, paris.y + paris.height / 2);
  await page.waitForFunction(() => {
    const summary = document.getElementById('preview-summary');
    return summary && summary.textContent.includes('charge 5,000');
  });
  check((await page.textContent('#preview')).includes('Not enough charge'), 'the preview warns');
  await page.click('#arm');
  await page.waitForSelector('#error:not([hidden])');
  check((await page.textContent('#error-text')).includes('not enough charge'),
    'the refused missile is explained');

  // Aim at the same place (clicked on Paris) with a charge of 120.
  await page.fill('#charge', '120');
  await page.waitForFunction(() => {
    const summary = document.getElementById('preview-summary');
    return summary && summary.textContent.includes('charge 120');
  });
  const target = await page.inputValue('#target');
  const expected = await oracle(target, 120);
  check(expected.length > 0, `the blast at ${target} reaches a city`);
  const count = Number(await page.getAttribute('#preview-summary', 'data-count'));
  check(count === expected.length, `the preview counts ${count} cities, the blast test ${expected.length}`);
  const listed = await names(page.locator('#preview-list li'));
  check(JSON.stringify(listed) === JSON.stringify(expected),
    `the preview lists ${listed}, the blast test ${expected}`);
  check(await page.locator('#layer-preview circle.reach').count() === expected.length,
    'the reached cities are highlighted');

  // Arm, then launch.
  await page.click('#arm');
  await page.waitForFunction(() => document.getElementById('launch').textContent === 'Launch 1 missile');
  await page.click('#launch');
  await page.waitForSelector('#outcome:not([hidden])');
  const lost = await page.textContent('#outcome td[data-key="cities_lost"]');
  check(lost.startsWith(`${expected.length} (`), `the outcome shows ${lost} cities lost`);
  check((await page.textContent('#outcome td[data-key="charge"]')) === '780 → 1,680',
    'the outcome shows the charge before and after');
  check(JSON.stringify(await names(page.locator('#lost-list li'))) === JSON.stringify(expected),
    'the outcome lists the cities lost');
  for (const name of expected) {
    check(await page.locator(`circle.city[data-name="${name}"]`).count() === 0,
      `${name} left the map`);
  }
  check(await page.locator('circle.city').count() === before - expected.length,
    'only the reached cities left the map');
  check(await page.locator('#error').isHidden(), 'no error is shown');
  check(problems.length === 0, `the page had no script error: ${problems}`);
  await page.screenshot({ path: screenshot });
  console.log('browser game: PASS');
} catch (error) {
  console.log(`browser game: FAIL: ${error.message}`);
  status = 1;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
