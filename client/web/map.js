// The world map: land, the player's cities, WOPR and missiles, the enemy
// missiles (those threatening the player's cities apart from the others),
// the aim and its preview, and the cities lost. Drawn in one SVG with
// d3-geo; each layer is redrawn only when its own data changes.
import { geoEquirectangular, geoGraticule10, geoPath } from 'd3-geo';
import { feature } from 'topojson-client';
import { number } from './format.js';

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 960;
const HEIGHT = 480;
// A click this many screen pixels beyond a city's dot still takes the city.
const CLICK_SLACK_PX = 4;

function makeElement(name, attributes = {}) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  return node;
}

function element(name, attributes = {}, parent = null) {
  const node = makeElement(name, attributes);
  if (parent) parent.appendChild(node);
  return node;
}

function titled(node, text) {
  element('title', {}, node).textContent = text;
  return node;
}

const fixed = (value) => Number(value).toFixed(1);
const cityKey = (city) => `${city.name}|${city.longitude}|${city.latitude}`;

export class WorldMap {
  constructor(svg, onClick) {
    this.svg = svg;
    this.projection = geoEquirectangular().fitSize([WIDTH, HEIGHT], { type: 'Sphere' });
    this.path = geoPath(this.projection);
    this.cities = [];  // with their drawn place and radius, for clicks
    this.dots = new Map();  // the drawn cities, by name and place
    this.dotOf = new WeakMap();
    this.largest = 1;
    element('path', { class: 'sphere', d: this.path({ type: 'Sphere' }) }, svg);
    this.layers = {};
    for (const name of ['land', 'graticule', 'harmless', 'cities', 'lost', 'threats', 'armed',
      'preview', 'wopr']) {
      this.layers[name] = element('g', { id: `layer-${name}` }, svg);
    }
    element('path', { class: 'graticule', d: this.path(geoGraticule10()) },
      this.layers.graticule);
    // One title for every city, named after the dot under the pointer: a
    // title per dot would double the thousands of elements of the map.
    this.cityTitle = makeElement('title');
    this.layers.cities.append(this.cityTitle);
    this.layers.cities.addEventListener('pointerover', (event) => {
      const dot = this.dotOf.get(event.target);
      if (dot) this.cityTitle.textContent = `${dot.name}: ${number(dot.population)} people`;
    });
    svg.addEventListener('click', (event) => {
      const place = this.placeOf(event);
      if (place) onClick(place);
    });
  }

  // What a pointer event points at: a city when it falls on (or just beside)
  // its dot; else the longitude and latitude under it; null off the map.
  placeOf(event) {
    const matrix = this.svg.getScreenCTM();
    const point = this.svg.createSVGPoint();
    point.x = event.clientX;
    point.y = event.clientY;
    const local = point.matrixTransform(matrix.inverse());
    const slack = CLICK_SLACK_PX / (matrix.a || 1);
    // Inside dots, the smallest (drawn on top) wins; else the nearest edge.
    let inside = null;
    let near = null;
    for (const city of this.cities) {
      const gap = Math.hypot(city.x - local.x, city.y - local.y) - city.r;
      if (gap <= 0) {
        if (!inside || city.r < inside.r) inside = city;
      } else if (gap <= slack && (!near || gap < near.gap)) {
        near = { ...city, gap };
      }
    }
    const best = inside || near;
    if (best) return { city: best.name, longitude: best.longitude, latitude: best.latitude };
    const place = this.projection.invert([local.x, local.y]);
    if (!place || Math.abs(place[0]) > 180 || Math.abs(place[1]) > 90) return null;
    return { longitude: place[0], latitude: place[1] };
  }

  xy(position) {
    return this.projection([position.longitude, position.latitude]);
  }

  setLand(topology) {
    const land = feature(topology, topology.objects.land);
    this.layers.land.replaceChildren(element('path', { class: 'land', d: this.path(land) }));
  }

  // Only the cities that came or went change on the map: a launch that
  // destroys a few of two thousand must not rebuild the rest. The dots keep
  // the scale of the largest city drawn since the layer was last empty, so
  // that a city lost changes no other dot.
  setCities(cities) {
    const layer = this.layers.cities;
    const wanted = new Map();
    let largest = 1;
    for (const city of cities) {
      wanted.set(cityKey(city), city);
      largest = Math.max(largest, city.population);
    }
    if (this.dots.size === 0 || largest > this.largest) {
      this.dots.clear();
      layer.replaceChildren(this.cityTitle);
      this.largest = largest;
    }
    for (const [key, dot] of this.dots) {
      if (!wanted.has(key)) {
        dot.element.remove();
        this.dots.delete(key);
      }
    }
    // The largest first, so that smaller dots stay on top and can be pointed at.
    const added = [...wanted].filter(([key]) => !this.dots.has(key))
      .sort(([, a], [, b]) => b.population - a.population);
    for (const [key, city] of added) {
      const [x, y] = this.xy(city);
      const r = 1.2 + 5 * Math.sqrt(Math.max(0, city.population) / this.largest);
      const element = makeElement('circle', {
        class: 'city', cx: fixed(x), cy: fixed(y), r: r.toFixed(2), 'data-name': city.name,
      });
      layer.appendChild(element);
      const dot = { element, name: city.name, longitude: city.longitude, latitude: city.latitude,
        population: city.population, x, y, r };
      this.dots.set(key, dot);
      this.dotOf.set(element, dot);
    }
    this.cities = [...this.dots.values()];
  }

  setWopr(wopr, placement) {
    const layer = this.layers.wopr;
    layer.replaceChildren();
    const diamond = (position, className, label) => {
      const [x, y] = this.xy(position);
      titled(element('path', {
        class: className, d: `M${fixed(x)},${fixed(y - 7)}l7,7l-7,7l-7,-7z`,
      }, layer), label);
      return [x, y];
    };
    if (wopr && wopr.position) {
      const [x, y] = diamond(wopr.position, 'wopr', `your WOPR at ${wopr.position.text}`);
      element('text', { class: 'wopr-label', x: fixed(x + 9), y: fixed(y + 4) }, layer)
        .textContent = wopr.name;
    } else if (placement) {
      diamond(placement, 'placement', 'your WOPR will stand here');
    }
  }

  setArmed(missiles) {
    const layer = this.layers.armed;
    layer.replaceChildren();
    missiles.forEach((missile, index) => {
      if (!missile.target) return;
      const [tx, ty] = this.xy(missile.target);
      if (missile.position) {
        const [px, py] = this.xy(missile.position);
        element('line', {
          class: 'armed flight', x1: fixed(px), y1: fixed(py), x2: fixed(tx), y2: fixed(ty),
        }, layer);
      }
      const mark = titled(element('g', { class: 'armed-target' }, layer),
        `your missile ${index + 1}, charge ${number(missile.charge)}` +
        (missile.cities_in_reach === undefined ? '' :
          `: ${number(missile.cities_in_reach)} of your cities in reach`));
      element('circle', { class: 'armed', cx: fixed(tx), cy: fixed(ty), r: 5 }, mark);
      element('path', { class: 'armed', d: `M${fixed(tx - 8)},${fixed(ty)}h16M${fixed(tx)},${fixed(ty - 8)}v16` }, mark);
    });
  }

  // Threatening missiles are drawn with their flight and aim; the others as
  // small dim dots only, so that a crowded sky leaves the cities readable.
  setEnemies(enemies) {
    const threats = this.layers.threats;
    threats.replaceChildren();
    let dots = '';
    for (const missile of enemies) {
      if (!missile.position) continue;
      const [px, py] = this.xy(missile.position);
      if (!missile.threat) {
        dots += `M${fixed(px)},${fixed(py)}h0`;
        continue;
      }
      if (missile.target) {
        const [tx, ty] = this.xy(missile.target);
        element('line', {
          class: 'threat-line flight', x1: fixed(px), y1: fixed(py), x2: fixed(tx), y2: fixed(ty),
        }, threats);
        element('path', {
          class: 'threat-line', d: `M${fixed(tx - 4)},${fixed(ty - 4)}l8,8M${fixed(tx - 4)},${fixed(ty + 4)}l8,-8`,
        }, threats);
      }
      titled(element('path', { class: 'threat', d: `M${fixed(px)},${fixed(py - 5)}l5,9h-10z` }, threats),
        `enemy missile, charge ${number(missile.charge)}` +
        (missile.target ? `, aimed at ${missile.target.text}` : '') +
        `: ${number(missile.threat.count)} of your cities in reach`);
    }
    // One path for every harmless missile: hundreds of them cost one element.
    this.layers.harmless.replaceChildren(element('path', {
      class: 'harmless-dots', d: dots, stroke: '#6f7f99', 'stroke-width': 3,
      'stroke-linecap': 'round', 'stroke-opacity': 0.7,
    }));
  }

  setPreview(preview) {
    const layer = this.layers.preview;
    layer.replaceChildren();
    if (!preview) return;
    for (const city of preview.cities) {
      const [x, y] = this.xy(city);
      element('circle', { class: 'reach', cx: fixed(x), cy: fixed(y), r: 3, 'data-name': city.name }, layer);
    }
    const [x, y] = this.xy(preview.target);
    element('circle', { class: 'aim', cx: fixed(x), cy: fixed(y), r: 7 }, layer);
    element('path', { class: 'aim', d: `M${fixed(x - 11)},${fixed(y)}h22M${fixed(x)},${fixed(y - 11)}v22` }, layer);
  }

  // Cities lost: by the player's own launch ('lost') or to another's blast
  // ('attacked').
  setLost(cities, className = 'lost') {
    const layer = this.layers.lost;
    layer.replaceChildren();
    for (const city of cities) {
      const [x, y] = this.xy(city);
      titled(element('path', {
        class: className, d: `M${fixed(x - 4)},${fixed(y - 4)}l8,8M${fixed(x - 4)},${fixed(y + 4)}l8,-8`,
        'data-name': city.name,
      }, layer), `${city.name}: destroyed`);
    }
  }
}
