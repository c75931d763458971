// The page: one state object, the map and the panels redrawn from it, and
// the player's actions sent to tolmane-client's API. The page asks every few
// seconds whether anything changed (answered 304 when nothing did; less
// often while nothing does, never out of sight) and redraws only what did.
import { api, onNotice } from './api.js';
import { number } from './format.js';
import { WorldMap } from './map.js';
import {
  chargeProblem, renderAlerts, renderEnemies, renderError, renderNotice, renderOutcome,
  renderPanels, renderPreview, renderStatus,
} from './panels.js';

const STATE_REFRESH_MS = 4000;
const ENEMY_REFRESH_MS = 8000;
const ENEMIES_PER_PAGE = 50;
const DISMISSED_KEY = 'tolmane-dismissed-event';

const $ = (id) => document.getElementById(id);

const state = {
  user: '',
  wopr: null,
  citiesVersion: null,
  cityNames: new Set(),
  placement: null,  // where a new WOPR will stand
  preview: null,    // the blast the aim would make
  previewProblem: '',
  charge: 60,
  launch: null,     // the last launch's outcome, as the client keeps it
  events: [],       // what others did to the player, not yet dismissed
  dismissed: Number(sessionStorage.getItem(DISMISSED_KEY) || 0),
  woprGone: '',
  enemies: null,
  enemiesShown: ENEMIES_PER_PAGE,
  busy: false,
};

let map;
let previewSerial = 0;
let drawn = { wopr: '', armed: '', lost: '' };
// Click-to-paint times of the player's actions, for the browser test.
window.tolmaneTimings = [];
// Other tabs of this page are told after each action, and refresh.
const tabs = 'BroadcastChannel' in window ? new BroadcastChannel('tolmane') : null;

function render() {
  renderStatus(state);
  renderPanels(state);
  const problem = state.previewProblem ||
    (state.preview ? chargeProblem(state.charge, state.wopr) : '');
  renderPreview(state.preview, state.previewProblem);
  if (problem && !state.previewProblem) {
    const p = document.createElement('p');
    p.className = 'warn';
    p.id = 'charge-warning';
    p.textContent = problem;
    $('preview').append(p);
  }
  renderOutcome(state.launch);
  renderAlerts(state.events);
  const woprKey = JSON.stringify([state.wopr && state.wopr.position, state.wopr && state.wopr.name,
    state.placement]);
  if (woprKey !== drawn.wopr) {
    map.setWopr(state.wopr, state.placement);
    drawn.wopr = woprKey;
  }
  const missiles = state.wopr ? state.wopr.missiles : [];
  const armedKey = JSON.stringify(missiles);
  if (armedKey !== drawn.armed) {
    map.setArmed(missiles);
    drawn.armed = armedKey;
  }
  map.setPreview(state.preview);
  // Cities lost to others' blasts are marked until dismissed; else the last
  // launch's own losses.
  const attacked = state.events.flatMap((event) => event.cities_lost ? event.cities_lost.cities : []);
  const lost = attacked.length ? { cities: attacked, kind: 'attacked' }
    : { cities: state.launch && state.launch.cities_lost ? state.launch.cities_lost.cities : [],
      kind: 'lost' };
  const lostKey = JSON.stringify([lost.kind, lost.cities.map((city) => city.name)]);
  if (lostKey !== drawn.lost) {
    map.setLost(lost.cities, lost.kind);
    drawn.lost = lostKey;
  }
}

function clearAim() {
  $('target').value = '';
  state.preview = null;
  state.previewProblem = '';
}

// The aim names a city that is gone: nothing left to preview there.
function dropLostAim(lostCities) {
  if (state.preview && state.preview.city &&
      lostCities.some((city) => city.name === state.preview.city) &&
      !state.cityNames.has(state.preview.city)) {
    clearAim();
  }
}

async function takeCities(version) {
  if (version === state.citiesVersion) return;
  const answer = await api.cityMap();
  if (!answer) return;
  state.citiesVersion = answer.version;
  state.cityNames = new Set(answer.cities.map((city) => city.name));
  map.setCities(answer.cities);
}

async function take(answer) {
  const had = state.wopr;
  state.user = answer.user;
  state.wopr = answer.wopr;
  state.launch = answer.last_launch;
  state.events = answer.events.filter((event) => event.id > state.dismissed);
  const gone = state.events.find((event) => event.kind === 'wopr_destroyed' ||
    event.kind === 'wopr_gone');
  if (!state.wopr) {
    state.citiesVersion = null;
    state.cityNames = new Set();
    map.setCities([]);
    clearAim();
    state.woprGone = had || gone ? (gone && gone.kind === 'wopr_gone'
      ? 'Your WOPR is gone: the game server restarted without its saved world.'
      : 'Your WOPR was destroyed.') + ' Choose where a new one should stand.' : '';
  } else {
    state.woprGone = '';
    await takeCities(state.wopr.cities_version);
    for (const event of state.events) {
      if (event.cities_lost) dropLostAim(event.cities_lost.cities);
    }
  }
  render();
}

function fail(error) {
  renderError(error);
  if (error.kind === 'no_wopr') refreshState();
}

// Focus stays on the control used; when it is gone from view (the create
// panel once the WOPR stands), it moves to the next control that matters.
// Whether it is hidden is read from the attributes: asking the layout would
// force it before the result is painted.
function keepFocus(control) {
  if (control && control.isConnected && !control.closest('[hidden]') && !control.disabled) {
    control.focus();
  } else if (state.wopr) {
    $('target').focus();
  } else {
    $('create-position').focus();
  }
}

// Runs one action; a second one waits for the first to end. Records when
// its result is painted (after the next frame); only then are other tabs
// told and `afterPaint` run, so that neither delays the paint.
async function act(name, event, action, afterPaint = () => {}) {
  if (state.busy) return;
  const started = event ? event.timeStamp : performance.now();
  const control = document.activeElement;
  state.busy = true;
  renderPanels(state);
  let done = false;
  try {
    await action();
    renderError(null);
    done = true;
  } catch (error) {
    fail(error);
  } finally {
    state.busy = false;
    renderPanels(state);
    keepFocus(control);
    requestAnimationFrame(() => setTimeout(() => {
      window.tolmaneTimings.push({ action: name, ms: performance.now() - started });
      if (done) {
        if (tabs) tabs.postMessage('changed');
        pollersAwake();
        afterPaint();
      }
    }, 0));
  }
}

// Both say whether anything changed (a failure counts as a change: the
// page keeps asking often until answers come back).
async function refreshState() {
  try {
    const answer = await api.state();
    if (answer) await take(answer);
    clearStaleBanner();
    return Boolean(answer);
  } catch (error) {
    renderError(error);
    return true;
  }
}

async function refreshEnemies() {
  if (!state.wopr && state.enemies) return false;
  try {
    const answer = await api.enemies();
    if (!answer) return false;
    state.enemies = answer;
    map.setEnemies(answer.enemies);
    renderEnemies(answer, state.enemiesShown);
    return true;
  } catch (error) {
    renderError(error);
    return true;
  }
}

// Asks with `refresh` every `shortest` ms while answers change, half as
// often again after each unchanged one, down to every `longest` ms; a page
// out of sight asks nothing. Gives a function that asks soon again (after
// an action, or when the page is shown).
function poll(refresh, shortest, longest) {
  let wait = shortest;
  let timer = 0;
  const tick = async () => {
    const changed = document.hidden ? false : await refresh();
    wait = changed ? shortest : Math.min(longest, Math.round(wait * 1.5));
    timer = setTimeout(tick, wait);
  };
  timer = setTimeout(tick, wait);
  return () => {
    clearTimeout(timer);
    wait = shortest;
    timer = setTimeout(tick, wait);
  };
}
let pollersAwake = () => {};

// A banner about a lost connection says nothing true once answers come back.
function clearStaleBanner() {
  const kind = $('error').dataset.kind;
  if (kind === 'connection' || kind === 'offline' || kind === 'login') renderError(null);
}

// Asks for the blast's reach; only the latest answer counts.
async function preview() {
  const target = $('target').value.trim();
  const serial = ++previewSerial;
  state.charge = Number($('charge').value);
  if (!target || !state.wopr) {
    state.preview = null;
    state.previewProblem = '';
    render();
    return;
  }
  if (!Number.isFinite(state.charge) || state.charge <= 0) {
    state.preview = null;
    state.previewProblem = chargeProblem(state.charge, state.wopr);
    render();
    return;
  }
  try {
    const answer = await api.preview(target, state.charge);
    if (serial !== previewSerial) return;
    state.preview = answer;
    state.previewProblem = '';
  } catch (error) {
    if (serial !== previewSerial) return;
    state.preview = null;
    if (error.kind === 'position' || error.kind === 'usage') {
      state.previewProblem = `That target cannot be used: ${String(error.message)}.`;
    } else {
      fail(error);
    }
  }
  render();
}

let previewTimer = 0;
function previewSoon() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(preview, 120);
}

let suggestTimer = 0;
function suggest() {
  clearTimeout(suggestTimer);
  const prefix = $('target').value.trim();
  if (prefix.length < 2 || /^[-+\d]/.test(prefix) || !state.wopr) return;
  suggestTimer = setTimeout(async () => {
    try {
      const answer = await api.cities(prefix);
      $('city-suggestions').replaceChildren(...answer.cities.map((city) => {
        const option = document.createElement('option');
        option.value = city.name;
        option.label = `${number(city.population)} people`;
        return option;
      }));
    } catch {
      // suggestions are a convenience: the preview reports real problems
    }
  }, 150);
}

const coordinates = (place) => `${place.longitude.toFixed(4)},${place.latitude.toFixed(4)}`;

function onMapClick(place) {
  if (!state.wopr) {
    state.placement = place;
    $('create-position').value = coordinates(place);
    render();
    return;
  }
  // A city's dot aims at the city itself, by its name when no other city
  // on the map bears it.
  $('target').value = place.city ? place.city : coordinates(place);
  preview();
}

function setCharge(value) {
  $('charge').value = value;
  $('charge-range').value = value;
  state.charge = Number(value);
  renderPanels(state);
  previewSoon();
}

function wire() {
  $('create-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('create', event, async () => {
      const answer = await api.create($('create-position').value.trim());
      state.placement = null;
      state.launch = null;
      $('create-position').value = '';
      await take(answer.state);
    }, refreshEnemies);
  });
  $('arm').addEventListener('click', (event) => act('arm', event, async () => {
    const answer = await api.arm($('target').value.trim(), state.charge);
    await take(answer.state);
    if (state.preview) state.preview.charge_left = state.wopr.charge - state.charge;
    render();
  }));
  $('launch').addEventListener('click', (event) => act('launch', event, async () => {
    const answer = await api.launch();
    await take(answer.state);
    if (state.launch && state.launch.cities_lost) dropLostAim(state.launch.cities_lost.cities);
    render();
  }, () => {
    // The reach of the aim changed with the cities: asked again once painted.
    preview();
    refreshEnemies();
  }));
  $('reconnect').addEventListener('click', (event) => act('reconnect', event, async () => {
    api.forget();
    await take(await api.reconnect());
  }, refreshEnemies));
  $('error-close').addEventListener('click', () => renderError(null));
  $('alerts-close').addEventListener('click', () => {
    for (const event of state.events) state.dismissed = Math.max(state.dismissed, event.id);
    sessionStorage.setItem(DISMISSED_KEY, String(state.dismissed));
    state.events = [];
    render();
    keepFocus(null);
  });
  $('recreate').addEventListener('click', () => {
    $('alerts-close').click();
    $('create-position').focus();
  });
  $('enemy-more').addEventListener('click', () => {
    state.enemiesShown += ENEMIES_PER_PAGE;
    if (state.enemies) renderEnemies(state.enemies, state.enemiesShown);
  });
  $('target').addEventListener('input', () => {
    suggest();
    previewSoon();
  });
  $('target').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      preview();
    }
  });
  $('charge').addEventListener('input', () => setCharge($('charge').value));
  $('charge-range').addEventListener('input', () => setCharge($('charge-range').value));
  onNotice((text) => renderNotice(text));
  if (tabs) {
    tabs.onmessage = () => {
      renderError(null);
      renderNotice('');
      refreshState();
      refreshEnemies();
      pollersAwake();
    };
  }
}

async function start() {
  map = new WorldMap($('map'), onMapClick);
  wire();
  if (!api.hasToken()) {
    renderError({ kind: 'forbidden' });
    return;
  }
  try {
    map.setLand(await api.land());
  } catch (error) {
    renderError(error);
  }
  await refreshState();
  await refreshEnemies();
  const stateSoon = poll(refreshState, STATE_REFRESH_MS, STATE_REFRESH_MS * 2);
  const enemiesSoon = poll(refreshEnemies, ENEMY_REFRESH_MS, ENEMY_REFRESH_MS * 2);
  pollersAwake = () => {
    stateSoon();
    enemiesSoon();
  };
  // Shown again, the page asks at once.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    refreshState();
    refreshEnemies();
    pollersAwake();
  });
  document.body.dataset.ready = 'true';
}

window.addEventListener('error', (event) => renderError({ kind: 'game', message: event.message }));
window.addEventListener('unhandledrejection', (event) =>
  renderError({ kind: event.reason && event.reason.kind || 'game',
    message: event.reason && event.reason.message || String(event.reason) }));
start();
