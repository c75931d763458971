// Plays two players at once on their web pages in headless Chromium, driven
// by the C++ test that runs the game server and both pages' servers in
// process, under a sky of missiles of a third player.
// Usage: node play.mjs SETUP_JSON
//   {"alice": URL, "bob": URL, "screenshot": PNG, "pictures": PREFIX,
//    "axe": PATH, "sky": N, "threatening": N}
// The core's blast test is asked through the parent: this script writes
// {"reach": {"target": TEXT, "charge": N}} on standard output and reads one
// line {"cities": [NAMES]} on standard input. Prints its figures, and ends
// with "browser game: PASS".
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const setup = JSON.parse(process.argv[2]);
const answers = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const SIZES = [[390, 844], [800, 600], [1920, 1080]];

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

const summaryHas = (page, text) => page.waitForFunction((wanted) => {
  const summary = document.getElementById('preview-summary');
  return summary && summary.textContent.includes(wanted);
}, text);

// What each of alice's API calls cost: the wait for its answer's first
// byte (the client's work and the game server's), by path.
const waits = new Map();
function timeCalls(page) {
  page.on('requestfinished', (request) => {
    const path = new URL(request.url()).pathname;
    if (!path.startsWith('/api/')) return;
    const timing = request.timing();
    if (!(timing.responseStart >= 0 && timing.requestStart >= 0)) return;
    if (!waits.has(path)) waits.set(path, []);
    waits.get(path).push(timing.responseStart - timing.requestStart);
  });
}

// Every request a page makes that fails, but those the test provokes.
function watch(page, who, problems) {
  page.on('pageerror', (error) => problems.push(`${who}: script error: ${error.message}`));
  page.on('console', (message) => {
    // A failed request is told by the response watcher below.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) problems.push(`${who}: console: ${message.text()}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !response.request().postData()?.includes('Atlantis')) {
      problems.push(`${who}: ${response.status()} for ${response.url()}`);
    }
  });
}

async function open(context, url, who, problems) {
  const page = await context.newPage();
  watch(page, who, problems);
  if (process.env.TOLMANE_TRACE) {
    // Each fetch and animation frame of the page, in its own clock.
    await page.addInitScript(() => {
      window.tolmaneLog = [];
      const log = (what) => window.tolmaneLog.push(`${performance.now().toFixed(0)} ${what}`);
      const fetch = window.fetch;
      window.fetch = async (url, options) => {
        log(`fetch ${url}`);
        try {
          return await fetch(url, options);
        } finally {
          log(`answer ${url}`);
        }
      };
      const frame = window.requestAnimationFrame;
      window.requestAnimationFrame = (callback) => frame((time) => {
        log('frame');
        callback(time);
      });
      for (const type of ['click', 'submit', 'keydown']) {
        window.addEventListener(type, (event) => log(`${type} ${event.timeStamp.toFixed(0)}`), true);
      }
      document.addEventListener('visibilitychange', () => log(`visibility ${document.visibilityState}`));
    });
  }
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  return page;
}

// axe-core, the accessibility checker, on the page as it stands.
async function axeProblems(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: setup.axe });
  const result = await page.evaluate(() => window.axe.run(document, {
    resultTypes: ['violations'],
  }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

// TOLMANE_TRACE=PREFIX: a Chromium trace (tasks, paint, layout, GC) of a
// stage of the game and a CPU profile of its scripts, written to
// PREFIX-STAGE.json and PREFIX-STAGE.cpuprofile (both open in Chromium's
// DevTools); gives a function that ends them.
async function startTrace(cdp, name) {
  if (!process.env.TOLMANE_TRACE) return async () => {};
  const done = new Promise((resolve) => {
    cdp.once('Tracing.tracingComplete', async ({ stream }) => {
      let text = '';
      for (;;) {
        const chunk = await cdp.send('IO.read', { handle: stream });
        text += chunk.data;
        if (chunk.eof) break;
      }
      await cdp.send('IO.close', { handle: stream });
      writeFileSync(`${process.env.TOLMANE_TRACE}-${name}.json`, text);
      resolve();
    });
  });
  await cdp.send('Tracing.start', { transferMode: 'ReturnAsStream',
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,toplevel,blink,v8' });
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return async () => {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(`${process.env.TOLMANE_TRACE}-${name}.cpuprofile`, JSON.stringify(profile));
    await cdp.send('Tracing.end');
    await done;
  };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const profileA = mkdtempSync(join(tmpdir(), 'tolmane-chromium-'));
const profileB = mkdtempSync(join(tmpdir(), 'tolmane-chromium-'));
const launch = (profile) => chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1400, height: 800 },
});
const aliceContext = await launch(profileA);
const bobContext = await launch(profileB);
let status = 0;
let stage = 'start';
const pages = {};
try {
  const problems = [];
  const alice = await open(aliceContext, setup.alice, 'alice', problems);
  pages.alice = alice;
  timeCalls(alice);
  const figures = {};
  figures.firstPaint = await alice.evaluate(() => {
    const paint = performance.getEntriesByType('paint').find((entry) =>
      entry.name === 'first-contentful-paint') || performance.getEntriesByType('paint')[0];
    return paint ? paint.startTime : NaN;
  });
  check(await alice.locator('path.land').count() === 1, 'the land is drawn');
  check(await alice.locator('#create-panel').isVisible(), 'a new player is offered to create');

  // One port, one token: out of the address bar, into the tab; no cookie.
  const token = new URL(setup.alice).searchParams.get('token');
  check(!alice.url().includes('token'), `the address bar keeps no token: ${alice.url()}`);
  check(await alice.evaluate(() => sessionStorage.getItem('tolmane-token')) === token,
    'the tab keeps the token');
  check((await aliceContext.cookies()).length === 0, 'no cookie carries the token');
  await alice.reload();
  await alice.waitForSelector('body[data-ready="true"]');
  check((await alice.textContent('#status')).includes('Player alice'), 'a reload stays logged in');

  // Alice creates her WOPR with the keyboard alone: Tab to the position field.
  for (let i = 0; i < 40; i += 1) {
    if (await alice.evaluate(() => document.activeElement.id) === 'create-position') break;
    await alice.keyboard.press('Tab');
  }
  check(await alice.evaluate(() => document.activeElement.id) === 'create-position',
    'Tab reaches the position field');
  await alice.keyboard.type('-30,40');
  await alice.keyboard.press('Enter');
  await alice.waitForSelector('#aim-panel:not([hidden])');
  check(await alice.evaluate(() => document.activeElement.id) === 'target',
    'once created, the focus goes on to the target');
  const before = await alice.locator('circle.city').count();
  check(before > 0, 'the cities are on the map');
  check((await alice.textContent('#status')).includes('charge 900'), 'the status shows the charge');

  // Bob, on his own page and client, creates his with the mouse, on the map.
  stage = 'bob creates';
  const bob = await open(bobContext, setup.bob, 'bob', problems);
  pages.bob = bob;
  const [bobLongitude, bobLatitude] = setup.bob_position;
  await clickAt(bob, bobLongitude, bobLatitude);
  const [placedLongitude, placedLatitude] = (await bob.inputValue('#create-position')).split(',').map(Number);
  check(Math.abs(placedLongitude - bobLongitude) < 0.5 && Math.abs(placedLatitude - bobLatitude) < 0.5,
    'a click on the map fills the position');
  await bob.click('#create');
  await bob.waitForSelector('#aim-panel:not([hidden])');

  stage = 'threats';
  // Threats first: every threatening missile counted, the most people first, paged.
  await alice.waitForSelector('#enemy-list li');
  const summary = await alice.textContent('#enemy-summary');
  check(summary.startsWith(`${setup.threatening} missile`),
    `the page counts ${summary}, the blast test ${setup.threatening} threatening`);
  const people = await alice.locator('#enemy-list li:not(.more)').allTextContents();
  const counts = people.map((text) => Number(text.replace(/ people.*/, '').replace(/,/g, '')));
  check(counts.length === Math.min(50, setup.threatening), `50 threats on the first page: ${counts.length}`);
  check(counts.every((count, i) => i === 0 || count <= counts[i - 1]), 'the most people first');
  if (setup.threatening > 50) {
    check((await alice.textContent('#enemy-list li.more')).startsWith(`and ${setup.threatening - 50} more`),
      'the others are counted');
    await alice.click('#enemy-more');
    check(await alice.locator('#enemy-list li:not(.more)').count() === Math.min(100, setup.threatening),
      'the next page lists more');
  }
  check(await alice.locator('#layer-threats path.threat').count() === setup.threatening,
    'the map draws the threats apart');

  stage = 'words';
  // Words and numbers: unknown places, charges that cannot pay, amounts bounded.
  await alice.fill('#target', 'Atlantis');
  await alice.press('#target', 'Enter');
  await alice.waitForSelector('#preview .warn');
  check((await alice.textContent('#preview')).includes('nor a surviving city'),
    'an unknown city is explained');
  await alice.fill('#target', 'sao paulo');
  await alice.press('#target', 'Enter');
  await summaryHas(alice, 'São Paulo');
  await alice.fill('#charge', '5000');
  await summaryHas(alice, 'charge 5,000');
  check((await alice.textContent('#charge-warning')).includes('Not enough charge'), 'the preview warns');
  check(await alice.isDisabled('#arm'), 'Arm is off when the charge cannot pay');
  await alice.fill('#charge', '1e308');
  await summaryHas(alice, '× 10^308');
  check((await alice.textContent('#preview-summary')).length < 200, 'a huge charge stays short');
  await alice.fill('#charge', '0.0001');
  await summaryHas(alice, 'charge 0.0001 ');

  stage = 'click';
  // Aim at what you click: a click on Paris's dot, off its centre, aims at Paris.
  await alice.fill('#charge', '120');
  const paris = await alice.locator('circle.city[data-name="Paris"]').boundingBox();
  await alice.mouse.click(paris.x + paris.width / 2 + paris.width / 3, paris.y + paris.height / 2);
  await summaryHas(alice, 'charge 120 at Paris');
  check((await alice.inputValue('#target')) === 'Paris', 'the click names Paris');
  const expected = await oracle('Paris', 120);
  check(expected.includes('Paris'), 'the blast on Paris reaches Paris');
  const count = Number(await alice.getAttribute('#preview-summary', 'data-count'));
  check(count === expected.length, `the preview counts ${count} cities, the blast test ${expected.length}`);
  check(JSON.stringify(await names(alice.locator('#preview-list li'))) === JSON.stringify(expected),
    'the preview lists what the blast test reaches');
  check(!(await alice.textContent('#preview')).includes('own WOPR'), 'no false self-hit warning');

  stage = 'second tab';
  // A second tab of alice's follows her actions.
  const second = await open(aliceContext, setup.alice, 'alice-2', problems);
  check(await second.evaluate(() => document.getElementById('aim-panel').hidden === false),
    'the second tab sees the WOPR');

  stage = 'arm and launch';
  // Arm (with the keyboard: Tab from the charge to Arm), then launch, on the
  // tab in front, as the player would: Chromium paints a tab behind another
  // only about once a second.
  await alice.bringToFront();
  const cdp = await aliceContext.newCDPSession(alice);
  const playTrace = await startTrace(cdp, 'launch');
  await alice.focus('#charge');
  for (let i = 0; i < 5 && await alice.evaluate(() => document.activeElement.id) !== 'arm'; i += 1) {
    await alice.keyboard.press('Tab');
  }
  check(await alice.evaluate(() => document.activeElement.id) === 'arm', 'Tab reaches Arm');
  await alice.keyboard.press('Enter');
  await alice.waitForFunction(() => document.getElementById('launch').textContent === 'Launch 1 missile');
  check(await alice.evaluate(() => document.activeElement.id) === 'arm', 'the focus stays on Arm');
  await second.waitForFunction(() => document.getElementById('status').textContent.includes('armed 1'),
    null, { timeout: 5000 });
  await alice.click('#launch');
  await alice.waitForSelector('#outcome:not([hidden])');
  check(await alice.evaluate(() => document.activeElement.id) === 'launch', 'the focus stays on Launch');
  const lost = await alice.textContent('#outcome td[data-key="cities_lost"]');
  check(lost.startsWith(`${expected.length} (`), `the outcome shows ${lost} cities lost`);
  check((await alice.textContent('#outcome td[data-key="charge"]')) === '780 → 1,680',
    'the outcome shows the charge before and after');
  check(JSON.stringify(await names(alice.locator('#lost-list li'))) === JSON.stringify(expected),
    'the outcome lists the cities lost');
  check(await alice.locator('circle.city').count() === before - expected.length,
    'only the reached cities left the map');
  await alice.waitForFunction(() => document.getElementById('target').value === '');
  check(await alice.locator('#layer-preview *').count() === 0, 'the aim at a destroyed city is cleared');
  await playTrace();

  stage = 'reload';
  // The outcome survives a reload.
  const timings = await alice.evaluate(() => window.tolmaneTimings);
  if (process.env.TOLMANE_TRACE) {
    writeFileSync(`${process.env.TOLMANE_TRACE}-log.txt`, (await alice.evaluate(() => window.tolmaneLog)).join('\n'));
  }
  await alice.reload();
  await alice.waitForSelector('body[data-ready="true"]');
  check((await alice.textContent('#outcome td[data-key="cities_lost"]')) === lost,
    'the last launch is shown again after a reload');

  stage = 'bob told';
  // Bob is told what he lost, by name, with marks on his map.
  await bob.waitForSelector('#alerts:not([hidden]) [data-kind="cities-lost"]', { timeout: 15000 });
  const told = await bob.textContent('#alert-list');
  check(told.includes(`You lost ${expected.length} ${expected.length === 1 ? 'city' : 'cities'}`),
    `bob is told his losses: ${told}`);
  check(told.includes('Paris'), 'bob is told Paris is gone');
  check(await bob.locator('#layer-lost path.attacked').count() === expected.length,
    'bob\'s map marks the cities he lost');

  stage = 'bob destroyed';
  // Bob aims somewhere, then alice destroys his WOPR: he is told, without stale marks.
  await clickAt(bob, 0, 0);
  await summaryHas(bob, 'charge 60');
  const bobAt = (await bob.textContent('#layer-wopr path.wopr title')).replace('your WOPR at ', '');
  await alice.fill('#target', bobAt);
  await alice.fill('#charge', '60');
  await summaryHas(alice, 'charge 60');
  await alice.click('#arm');
  await alice.waitForFunction(() => document.getElementById('launch').textContent === 'Launch 1 missile');
  await alice.click('#launch');
  await alice.waitForFunction(() =>
    document.querySelector('#outcome td[data-key="woprs_destroyed"]')?.textContent === '1');
  await bob.waitForSelector('#recreate:not([hidden])', { timeout: 15000 });
  check((await bob.textContent('#alert-list')).includes('Your WOPR was destroyed'), 'bob is told');
  check(await bob.locator('#layer-preview *').count() === 0, 'no stale crosshair');
  check(await bob.locator('#create-panel').isVisible(), 'bob is offered a new WOPR');
  await bob.click('#recreate');
  check(await bob.evaluate(() => document.activeElement.id) === 'create-position',
    'the button leads to the position field');

  stage = 'figures';
  // Fast: click to painted result, as ratios to the page's first paint.
  timings.push(...await alice.evaluate(() => window.tolmaneTimings));
  const create = median(timings.filter((t) => t.action === 'create').map((t) => t.ms));
  const arm = median(timings.filter((t) => t.action === 'arm').map((t) => t.ms));
  const fire = median(timings.filter((t) => t.action === 'launch').map((t) => t.ms));
  console.log(`figures: first paint ${figures.firstPaint.toFixed(0)} ms; click to paint: ` +
    `create ${create.toFixed(0)} ms (${(create / figures.firstPaint).toFixed(2)}× first paint), ` +
    `arm ${arm.toFixed(0)} ms (${(arm / figures.firstPaint).toFixed(2)}× first paint, target 150 ms), ` +
    `launch ${fire.toFixed(0)} ms (${(fire / figures.firstPaint).toFixed(2)}× first paint, ` +
    `target 300 ms), with ${setup.sky} enemy missiles`);
  console.log(`figures: each action, click to paint: ${timings.map((t) => `${t.action} ${t.ms.toFixed(0)} ms`)
    .join(', ')}`);

  // Idle: the page's main-thread work over 30 s, per minute, once the
  // garbage of what came before (the closed tab's page among it: tabs of a
  // site share one heap) is collected.
  await second.close();
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics
    .map((metric) => [metric.name, metric.value]));
  const idleAnswers = [];
  const tally = (response) => idleAnswers.push(response.status());
  alice.on('response', tally);
  const idleTrace = await startTrace(cdp, 'idle');
  const idleStart = await metrics();
  await new Promise((resolve) => setTimeout(resolve, 30000));
  const idleEnd = await metrics();
  await idleTrace();
  const perMinute = (name) => (idleEnd[name] - idleStart[name]) * 2;
  const idle = perMinute('TaskDuration');
  alice.off('response', tally);
  console.log(`figures: idle page ${idle.toFixed(3)} s of CPU per minute (target 0.5 s; ` +
    `${(idle * 1000 / figures.firstPaint).toFixed(2)}× first paint): script ` +
    `${perMinute('ScriptDuration').toFixed(3)} s, style ${perMinute('RecalcStyleDuration').toFixed(3)} s, ` +
    `layout ${perMinute('LayoutDuration').toFixed(3)} s; ${idleAnswers.length} ` +
    `requests in 30 s, ${idleAnswers.filter((code) => code === 304).length} answered 304`);
  console.log(`figures: wait for the first byte of each API answer (median, count): ${[...waits]
    .map(([path, list]) => `${path} ${median(list).toFixed(0)} ms (${list.length})`).join(', ')}`);

  stage = 'screens';
  // Any screen: the map fills narrow screens with the panels under it;
  // axe-core finds nothing serious; a picture of each.
  for (const [width, height] of SIZES) {
    await alice.setViewportSize({ width, height });
    await alice.waitForTimeout(200);
    const map = await alice.locator('#map').boundingBox();
    const panel = await alice.locator('#aim-panel').boundingBox();
    if (width < 900) {
      check(map.width >= width - 40, `at ${width} px the map fills the width (${map.width})`);
      check(panel.y >= map.y + map.height, `at ${width} px the panels are under the map`);
    }
    const found = await axeProblems(alice);
    check(found.length === 0, `axe-core at ${width}x${height}: ${found.join('; ')}`);
    await alice.screenshot({ path: `${setup.pictures}-${width}x${height}.png` });
  }
  await alice.setViewportSize({ width: 1400, height: 800 });
  await alice.waitForTimeout(200);
  check(problems.length === 0, `the pages made no failing request and no error: ${problems.join('; ')}`);
  await alice.screenshot({ path: setup.screenshot });
  console.log('browser game: PASS');
} catch (error) {
  console.log(`browser game: FAIL at ${stage}: ${error.message}`);
  for (const [who, page] of Object.entries(pages)) {
    const seen = await page.evaluate(() => ['status', 'preview', 'error', 'alert-list', 'enemy-summary']
      .map((id) => `${id}: ${document.getElementById(id)?.textContent.replace(/\s+/g, ' ')}`)
      .join(' | ')).catch(() => '');
    console.log(`${who}: ${seen}`);
  }
  status = 1;
} finally {
  await aliceContext.close();
  await bobContext.close();
  rmSync(profileA, { recursive: true, force: true });
  rmSync(profileB, { recursive: true, force: true });
}
process.exit(status);
