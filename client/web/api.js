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

// Answers to GETs are kept with their ETag: asked again, the client answers
// 304 when nothing changed, and the call gives null (nothing to redraw).
const etags = new Map();

async function call(method, path, body, conditional = false) {
  const headers = { 'X-Tolmane-Token': token };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (conditional && etags.has(path)) headers['If-None-Match'] = etags.get(path);
  let response;
  try {
    response = await fetch(path, {
      method,
      credentials: 'omit',
      cache: 'no-store',
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError('offline', 'tolmane-client does not answer');
  }
  if (response.status === 304) return null;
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
  if (conditional && response.headers.get('ETag')) etags.set(path, response.headers.get('ETag'));
  // An action's answer holds the state after it: the next look at the state
  // is answered 304 unless something else changed it.
  const stateTag = response.headers.get('X-Tolmane-State-ETag');
  if (stateTag) etags.set('/api/state', stateTag);
  if (answer.notice) noticeHandler(answer.notice);
  return answer;
}

export const api = {
  hasToken: () => token !== '',
  // Null when unchanged since the last call.
  state: () => call('GET', '/api/state', undefined, true),
  cityMap: () => call('GET', '/api/city-map', undefined, true),
  enemies: () => call('GET', '/api/enemies', undefined, true),
  forget: () => etags.clear(),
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
