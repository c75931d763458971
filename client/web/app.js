// The page: one state object, the map and the panels redrawn from it, and
// the player's actions sent to tolmane-client's API.
import { api } from './api.js';
import { WorldMap } from './map.js';
import {
  renderEnemies, renderError, renderOutcome, renderPanels, renderPreview, renderStatus,
} from './panels.js';

const ENEMY_REFRESH_MS = 4000;
const STATE_REFRESH_MS = 15000;

const $ = (id) => document.getElementById(id);

const state = {
  user: '',
  wopr: null,
  placement: null,  // where a new WOPR will stand
  preview: null,    // the blast the aim would make
  previewProblem: '',
  launch: null,     // the last launch's outcome
  busy: false,
};

let map;
let previewSerial = 0;

function render() {
  renderStatus(state);
  renderPanels(state);
  renderPreview(state.preview, state.previewProblem);
  renderOutcome(state.launch);
  map.setWopr(state.wopr, state.placement);
  map.setArmed(state.wopr);
  map.setPreview(state.preview);
}

function take(answer) {
  state.user = answer.user;
  state.wopr = answer.wopr;
  map.setCities(state.wopr ? state.wopr.shown_cities : []);
  render();
}

function fail(error) {
  renderError(error);
  if (error.kind === 'no_wopr') {
    state.wopr = null;
    state.preview = null;
    map.setCities([]);
    render();
  }
}

// Runs one action, the buttons off meanwhile; errors go to the page.
async function act(action) {
  state.busy = true;
  renderPanels(state);
  try {
    await action();
    renderError(null);
  } catch (error) {
    fail(error);
  } finally {
    state.busy = false;
    renderPanels(state);
  }
}

async function refreshState() {
  try {
    take(await api.state());
  } catch (error) {
    fail(error);
  }
}

async function refreshEnemies() {
  try {
    const answer = await api.enemies();
    map.setEnemies(answer.enemies);
    renderEnemies(answer.enemies, answer.total);
  } catch (error) {
    fail(error);
  }
}

function charge() {
  return Number($('charge').value);
}

// Asks for the blast's reach; only the latest answer counts.
async function preview() {
  const target = $('target').value.trim();
  const serial = ++previewSerial;
  if (!target || !state.wopr) {
    state.preview = null;
    state.previewProblem = '';
    render();
    return;
  }
  try {
    const answer = await api.preview(target, charge());
    if (serial !== previewSerial) return;
    state.preview = answer;
    state.previewProblem = '';
  } catch (error) {
    if (serial !== previewSerial) return;
    state.preview = null;
    if (error.kind === 'position' || error.kind === 'usage') {
      state.previewProblem = String(error.message).replace(/`/g, '');
    } else {
      fail(error);
    }
  }
  render();
}

let suggestTimer = 0;
function suggest() {
  clearTimeout(suggestTimer);
  const prefix = $('target').value.trim();
  if (prefix.length < 2 || /^[-\d]/.test(prefix) || !state.wopr) return;
  suggestTimer = setTimeout(async () => {
    try {
      const answer = await api.cities(prefix);
      const list = $('city-suggestions');
      list.replaceChildren(...answer.cities.map((city) => {
        const option = document.createElement('option');
        option.value = city.name;
        option.label = `${city.population.toLocaleString('en-US')} people`;
        return option;
      }));
    } catch {
      // suggestions are a convenience: the preview reports real problems
    }
  }, 150);
}

function onMapClick(place) {
  const text = `${place.longitude.toFixed(4)},${place.latitude.toFixed(4)}`;
  if (!state.wopr) {
    state.placement = place;
    render();
    return;
  }
  $('target').value = text;
  preview();
}

function wire() {
  $('create').addEventListener('click', () => act(async () => {
    const p = state.placement;
    const answer = await api.create(`${p.longitude.toFixed(4)},${p.latitude.toFixed(4)}`);
    state.placement = null;
    state.launch = null;
    map.setLost([]);
    take(answer.state);
    refreshEnemies();
  }));
  $('arm').addEventListener('click', () => act(async () => {
    const answer = await api.arm($('target').value.trim(), charge());
    take(answer.state);
    await preview();
    refreshEnemies();
  }));
  $('launch').addEventListener('click', () => act(async () => {
    const answer = await api.launch();
    state.launch = answer.launch;
    map.setLost(answer.launch.cities_lost ? answer.launch.cities_lost.cities : []);
    take(answer.state);
    await preview();
    refreshEnemies();
  }));
  $('reconnect').addEventListener('click', () => act(async () => {
    take(await api.reconnect());
    refreshEnemies();
  }));
  $('error-close').addEventListener('click', () => renderError(null));
  $('target').addEventListener('input', suggest);
  $('target').addEventListener('change', preview);
  $('target').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') preview();
  });
  $('charge').addEventListener('input', () => {
    $('charge-range').value = $('charge').value;
    preview();
  });
  $('charge-range').addEventListener('input', () => {
    $('charge').value = $('charge-range').value;
    preview();
  });
}

async function start() {
  map = new WorldMap($('map'), onMapClick);
  wire();
  try {
    map.setLand(await api.land());
  } catch (error) {
    fail(error);
  }
  await refreshState();
  await refreshEnemies();
  setInterval(refreshEnemies, ENEMY_REFRESH_MS);
  setInterval(refreshState, STATE_REFRESH_MS);
  document.body.dataset.ready = 'true';
}

window.addEventListener('error', (event) => renderError({ kind: 'game', message: event.message }));
window.addEventListener('unhandledrejection', (event) =>
  renderError({ kind: event.reason && event.reason.kind || 'game',
    message: event.reason && event.reason.message || String(event.reason) }));
start();
