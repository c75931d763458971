// The side panels, the status line and the messages, rendered from the
// page's state.
import { number, plural } from './format.js';

const $ = (id) => document.getElementById(id);

function item(list, text) {
  const li = document.createElement('li');
  li.textContent = text;
  list.appendChild(li);
  return li;
}

// Scrolls when long, so it takes the focus: the keyboard scrolls it too.
function cityList(cities, count, label) {
  const list = document.createElement('ul');
  list.tabIndex = 0;
  list.setAttribute('aria-label', label);
  const shown = cities.slice(0, 50);
  for (const city of shown) item(list, `${city.name} (${number(city.population)})`);
  if (count > shown.length) item(list, `and ${number(count - shown.length)} more`);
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

// Whether the charge typed can be paid: a missile must leave its WOPR some charge.
export function chargeProblem(charge, wopr) {
  if (!Number.isFinite(charge) || charge <= 0) return 'Choose a charge above 0.';
  if (wopr && !(wopr.charge - charge > 0)) {
    return `Not enough charge: a missile must leave your WOPR some charge, and it has ` +
      `${number(wopr.charge)}.`;
  }
  return '';
}

export function renderPanels(state) {
  const wopr = state.wopr;
  $('create-panel').hidden = Boolean(wopr);
  $('aim-panel').hidden = !wopr;
  $('create-why').textContent = state.woprGone || 'You have no WOPR yet.';
  if (wopr) {
    const range = $('charge-range');
    range.max = Math.max(1, Math.floor(wopr.charge));
    $('charge-left').textContent = `(of ${number(wopr.charge)} left)`;
  }
  const canPay = wopr && !chargeProblem(state.charge, wopr);
  $('arm').disabled = !wopr || !state.preview || !canPay;
  $('launch').textContent = wopr && wopr.missiles.length
    ? `Launch ${plural(wopr.missiles.length, 'missile')}`
    : 'Launch (recharge only)';
  for (const id of ['create', 'arm', 'launch']) {
    $(id).setAttribute('aria-busy', String(state.busy));
  }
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
    `${plural(preview.count, 'of your cities', 'of your cities')} ` +
    `(${number(preview.population)} people).`;
  panel.append(head);
  if (preview.count) {
    const list = cityList(preview.cities, preview.count, 'Cities the blast would reach');
    list.id = 'preview-list';
    panel.append(list);
  }
}

export function renderOutcome(launch) {
  const panel = $('outcome');
  panel.replaceChildren();
  panel.hidden = !launch;
  if (!launch) return;
  const title = document.createElement('h2');
  title.id = 'outcome-title';
  title.textContent = `Your last launch: ${plural(launch.fired, 'missile')}`;
  panel.append(title);
  if (!launch.wopr_survived) {
    panel.append(paragraph('Your WOPR was destroyed by another player\'s blast before it fired.',
      'warn'));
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
  row('Your cities lost', `${number(lost.count)} (${number(lost.population)} people)`,
    'cities_lost');
  row('WOPRs destroyed', number(launch.woprs_destroyed), 'woprs_destroyed');
  row('Missiles destroyed', number(launch.missiles_destroyed), 'missiles_destroyed');
  row('Missiles captured', number(launch.missiles_captured), 'missiles_captured');
  row('Charge', `${number(launch.charge_before)} → ${number(launch.charge_after)}`, 'charge');
  panel.append(table);
  if (lost.count) {
    const list = cityList(lost.cities, lost.count, 'Your cities lost');
    list.id = 'lost-list';
    panel.append(list);
  }
  if (launch.armed_after) {
    panel.append(paragraph(`Your WOPR is now armed with the ${plural(launch.armed_after, 'missile')} ` +
      'it captured.'));
  }
}

// The missiles threatening the player's cities first, the most people first;
// `shown` of them listed, the rest counted.
export function renderEnemies(answer, shown) {
  const list = $('enemy-list');
  list.replaceChildren();
  $('enemy-count').textContent = `(${number(answer.total)})`;
  const threats = answer.enemies.filter((missile) => missile.threat);
  $('enemy-summary').textContent = !answer.total ? 'No enemy missile is armed.'
    : `${plural(answer.threatening, 'missile')} ${answer.threatening === 1 ? 'threatens' : 'threaten'} ` +
      `your cities, the most people first; ${number(answer.total - answer.threatening)} cannot ` +
      'reach them (dim dots on the map).';
  for (const missile of threats.slice(0, shown)) {
    item(list, `${number(missile.threat.population)} people in ${plural(missile.threat.count, 'city', 'cities')}` +
      ` — charge ${number(missile.charge)} at ${missile.target ? missile.target.text : '?'}` +
      (missile.hits_wopr ? ', reaches your WOPR' : ''));
  }
  const more = answer.threatening - Math.min(shown, threats.length);
  if (more > 0) item(list, `and ${plural(more, 'more threatening missile')}`).className = 'more';
  $('enemy-more').hidden = !(more > 0 && shown < threats.length);
}

// What other players did to the player since it last looked.
export function renderAlerts(events) {
  const panel = $('alerts');
  const list = $('alert-list');
  list.replaceChildren();
  panel.hidden = events.length === 0;
  let destroyed = false;
  for (const event of events) {
    if (event.kind === 'wopr_destroyed') {
      destroyed = true;
      list.append(paragraph('Your WOPR was destroyed by another player\'s blast.', 'warn'));
    } else if (event.kind === 'wopr_gone') {
      destroyed = true;
      list.append(paragraph('Your WOPR is gone: the game server restarted without its saved world.',
        'warn'));
    }
    const lost = event.cities_lost;
    if (lost && lost.count) {
      const p = paragraph(`You lost ${plural(lost.count, 'city', 'cities')} ` +
        `(${number(lost.population)} people) to another player's blast:`, 'warn');
      p.dataset.kind = 'cities-lost';
      list.append(p, cityList(lost.cities, lost.count, 'Cities you lost'));
    }
    if (event.missiles_lost) {
      list.append(paragraph(`${plural(event.missiles_lost, 'of your armed missiles',
        'of your armed missiles')} ${event.missiles_lost === 1 ? 'was' : 'were'} destroyed.`, 'warn'));
    }
  }
  $('recreate').hidden = !destroyed;
}

export function renderNotice(text) {
  const notice = $('notice');
  notice.textContent = text || '';
  notice.hidden = !text;
}

// Failures in plain words; the connection's loss offers to reconnect.
export function renderError(error) {
  const box = $('error');
  if (!error) {
    box.hidden = true;
    delete box.dataset.kind;
    return;
  }
  const message = String(error.message || '').replace(/`/g, '');
  const words = {
    no_wopr: 'You have no WOPR. Choose where a new one should stand, then create it.',
    position: `That target cannot be used: ${message}.`,
    usage: `That cannot be done: ${message}.`,
    game: `The game refused: ${message}.`,
    connection: `The game server cannot be reached: ${message}.`,
    login: `The game server refused the login: ${message}.`,
    offline: 'This page cannot reach tolmane-client any more: was it stopped? ' +
      'Start it again and open the address it prints.',
    forbidden: 'This page is not allowed to play: open the address tolmane-client printed, ' +
      'with its token.',
  };
  $('error-text').textContent = words[error.kind] || `Something went wrong: ${message}.`;
  box.dataset.kind = error.kind;
  $('reconnect').hidden = !(error.kind === 'connection' || error.kind === 'login');
  box.hidden = false;
}
