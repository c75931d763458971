// Calls to the client's JSON API. Every failure becomes an ApiError with a
// kind the page can explain: the game's own kinds ("game", "no_wopr",
// "position", "usage", "connection", "login"), "forbidden" when the page's
// token is refused, and "offline" when tolmane-client itself cannot be reached.
//
// The token tolmane-client printed comes in the address once; it is kept in
// this tab's sessionStorage (a reload keeps it, no other tab or site sees
// it), taken out of the address bar and history, and sent in a header.
const TOKEN_KEY = 'tolmane-token';

function takeToken() {
  const query = new URLSearchParams(window.location.search);
  const given = query.get('token');
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, given);
    query.delete('token');
    const rest = query.toString();
    window.history.replaceState(null, '', window.location.pathname + (rest ? `?${rest}` : ''));
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

const token = takeToken();

export class ApiError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

// Told of the one-line notices answers may carry (a new login, say).
let noticeHandler = () => {};
export function onNotice(handler) {
  noticeHandler = handler;
}

async function call(method, path, body) {
  let response;
  try {
    response = await fetch(path, {
      method,
      credentials: 'omit',
      headers: body === undefined ? { 'X-Tolmane-Token': token }
        : { 'X-Tolmane-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError('offline', 'tolmane-client does not answer');
  }
  if (response.status === 403) {
    throw new ApiError('forbidden', await response.text());
  }
  let answer;
  try {
    answer = await response.json();
  } catch {
    throw new ApiError('game', `unexpected answer (HTTP ${response.status})`);
  }
  if (!response.ok || answer.error) {
    const error = answer.error || {};
    throw new ApiError(error.kind || 'game', error.message || `HTTP ${response.status}`);
  }
  if (answer.notice) noticeHandler(answer.notice);
  return answer;
}

export const api = {
  state: () => call('GET', '/api/state'),
  enemies: () => call('GET', '/api/enemies'),
  cities: (prefix) => call('GET', `/api/cities?prefix=${encodeURIComponent(prefix)}`),
  preview: (target, charge) => call('POST', '/api/preview', { target, charge }),
  create: (position) => call('POST', '/api/create', { position }),
  arm: (target, charge) => call('POST', '/api/arm', { target, charge }),
  launch: () => call('POST', '/api/launch', {}),
  reconnect: () => call('POST', '/api/reconnect', {}),
  land: async () => {
    const response = await fetch('/vendor/world-atlas/land-110m.json');
    if (!response.ok) throw new ApiError('offline', 'the map of the land did not load');
    return response.json();
  },
};
