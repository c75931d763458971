// The side panels and the status line, rendered from the page's state.
const $ = (id) => document.getElementById(id);

export const number = (value) =>
  Number(value).toLocaleString('en-US', { maximumFractionDigits: 2 });

function item(list, text) {
  const li = document.createElement('li');
  li.textContent = text;
  list.appendChild(li);
}

function cityList(cities, count) {
  const list = document.createElement('ul');
  for (const city of cities.slice(0, 50)) item(list, `${city.name} (${number(city.population)})`);
  if (count > Math.min(cities.length, 50)) item(list, `and ${number(count - Math.min(cities.length, 50))} more`);
  return list;
}

function paragraph(text, className) {
  const p = document.createElement('p');
  p.textContent = text;
  if (className) p.className = className;
  return p;
}

export function renderStatus(state) {
  const status = $('status');
  status.replaceChildren();
  const add = (label, value) => {
    const b = document.createElement('b');
    b.textContent = value;
    status.append(label, b, '  ');
  };
  add('Player ', state.user);
  const wopr = state.wopr;
  if (!wopr) {
    status.append('no WOPR');
    return;
  }
  add('· charge ', number(wopr.charge));
  add('· cities ', `${number(wopr.cities)} (${number(wopr.population)} people)`);
  add('· armed ', number(wopr.missiles.length));
  add('· WOPRs destroyed ', number(wopr.woprs_destroyed));
  add('· missiles destroyed ', number(wopr.missiles_destroyed));
  add('· captured ', number(wopr.missiles_captured));
}

export function renderPanels(state) {
  const wopr = state.wopr;
  $('create-panel').hidden = Boolean(wopr);
  $('aim-panel').hidden = !wopr;
  $('create-position').textContent = state.placement
    ? `${state.placement.longitude.toFixed(4)}, ${state.placement.latitude.toFixed(4)}`
    : 'none chosen';
  $('create').disabled = !state.placement || state.busy;
  if (wopr) {
    const range = $('charge-range');
    range.max = Math.max(1, Math.floor(wopr.charge));
    $('charge-value').textContent = `(of ${number(wopr.charge)} left)`;
  }
  $('arm').disabled = !wopr || !state.preview || state.busy;
  $('launch').disabled = !wopr || state.busy;
  $('launch').textContent = wopr && wopr.missiles.length
    ? `Launch ${wopr.missiles.length} missile${wopr.missiles.length === 1 ? '' : 's'}`
    : 'Launch (recharge only)';
}

export function renderPreview(preview, problem) {
  const panel = $('preview');
  panel.replaceChildren();
  if (problem) {
    panel.append(paragraph(problem, 'warn'));
    return;
  }
  if (!preview) {
    panel.append(paragraph('Choose a target to see which of your cities its blast would reach.'));
    return;
  }
  const where = preview.city ? `${preview.city} (${preview.target.text})` : preview.target.text;
  const head = paragraph('');
  head.id = 'preview-summary';
  head.dataset.count = preview.count;
  head.dataset.population = preview.population;
  head.textContent = `A blast of charge ${number(preview.charge)} at ${where} would reach ` +
    `${number(preview.count)} of your cities (${number(preview.population)} people).`;
  panel.append(head);
  if (preview.count) {
    const list = cityList(preview.cities, preview.count);
    list.id = 'preview-list';
    panel.append(list);
  }
  if (preview.hits_own_wopr) panel.append(paragraph('Its blast would reach your own WOPR.', 'warn'));
  if (!(preview.charge_left > 0)) {
    panel.append(paragraph('Not enough charge: a missile must leave your WOPR some charge.', 'warn'));
  }
}

export function renderOutcome(launch) {
  const panel = $('outcome');
  panel.replaceChildren();
  panel.hidden = !launch;
  if (!launch) return;
  const title = document.createElement('h2');
  title.textContent = `Launched ${number(launch.fired)} missile${launch.fired === 1 ? '' : 's'}`;
  panel.append(title);
  if (!launch.wopr_survived) {
    panel.append(paragraph('Your WOPR is gone: another player\'s blast destroyed it.', 'warn'));
    return;
  }
  const table = document.createElement('table');
  const row = (label, value, key) => {
    const tr = table.insertRow();
    tr.insertCell().textContent = label;
    const cell = tr.insertCell();
    cell.textContent = value;
    cell.dataset.key = key;
  };
  const lost = launch.cities_lost;
  row('Cities lost', `${number(lost.count)} (${number(lost.population)} people)`, 'cities_lost');
  row('WOPRs destroyed', number(launch.woprs_destroyed), 'woprs_destroyed');
  row('Missiles destroyed', number(launch.missiles_destroyed), 'missiles_destroyed');
  row('Missiles captured', number(launch.missiles_captured), 'missiles_captured');
  row('Charge', `${number(launch.charge_before)} → ${number(launch.charge_after)}`, 'charge');
  panel.append(table);
  if (lost.count) {
    const list = cityList(lost.cities, lost.count);
    list.id = 'lost-list';
    panel.append(list);
  }
  if (launch.armed_after) {
    panel.append(paragraph(`Your WOPR is now armed with the ${number(launch.armed_after)} ` +
      'missiles it captured.'));
  }
}

export function renderEnemies(enemies, total) {
  $('enemy-count').textContent = `(${number(total)})`;
  const list = $('enemy-list');
  list.replaceChildren();
  if (!enemies.length) item(list, 'No enemy missile is armed.');
  for (const missile of enemies.slice(0, 100)) {
    const reach = missile.cities_in_reach === undefined ? ''
      : `, ${number(missile.cities_in_reach)} of your cities in reach`;
    item(list, `charge ${number(missile.charge)} at ${missile.target ? missile.target.text : '?'}` +
      reach + (missile.hits_wopr ? ', reaches your WOPR' : ''));
  }
}

// Failures in plain words; the connection's loss offers to reconnect.
export function renderError(error) {
  const box = $('error');
  if (!error) {
    box.hidden = true;
    return;
  }
  const message = String(error.message || '').replace(/`/g, '');
  const words = {
    no_wopr: 'You have no WOPR (if you had one, a blast destroyed it). ' +
      'Click the map where a new one should stand, then create it.',
    position: `That target cannot be used: ${message}.`,
    usage: `That cannot be done: ${message}.`,
    game: `The game refused: ${message}.`,
    connection: `The connection to the game server is lost (${message}).`,
    login: `The game server refused the login: ${message}.`,
    offline: 'This page cannot reach tolmane-client any more: was it stopped? ' +
      'Start it again and open the address it prints.',
    forbidden: 'This page is not allowed to play: open the address tolmane-client printed, ' +
      'with its token.',
  };
  $('error-text').textContent = words[error.kind] || `Something went wrong: ${message}.`;
  $('error').dataset.kind = error.kind;
  $('reconnect').hidden = !(error.kind === 'connection' || error.kind === 'login');
  box.hidden = false;
}
