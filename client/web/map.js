// The world map: land, the player's cities, WOPR and missiles, the enemy
// missiles, the aim and its preview, and the last launch's losses. Drawn in
// one SVG with d3-geo; redrawn layer by layer from the page's state.
import { geoEquirectangular, geoGraticule10, geoPath } from 'd3-geo';
import { feature } from 'topojson-client';

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 960;
const HEIGHT = 480;

function element(name, attributes = {}, parent = null) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  if (parent) parent.appendChild(node);
  return node;
}

function titled(node, text) {
  element('title', {}, node).textContent = text;
  return node;
}

const number = (value) => Number(value).toLocaleString('en-US', { maximumFractionDigits: 2 });

export class WorldMap {
  constructor(svg, onClick) {
    this.svg = svg;
    this.projection = geoEquirectangular().fitSize([WIDTH, HEIGHT], { type: 'Sphere' });
    this.path = geoPath(this.projection);
    element('path', { class: 'sphere', d: this.path({ type: 'Sphere' }) }, svg);
    this.layers = {};
    for (const name of ['land', 'graticule', 'cities', 'lost', 'enemies', 'armed', 'preview',
      'wopr']) {
      this.layers[name] = element('g', { id: `layer-${name}` }, svg);
    }
    element('path', { class: 'graticule', d: this.path(geoGraticule10()) },
      this.layers.graticule);
    svg.addEventListener('click', (event) => {
      const place = this.placeOf(event);
      if (place) onClick(place);
    });
  }

  // The longitude and latitude under a pointer event, or null off the map.
  placeOf(event) {
    const point = this.svg.createSVGPoint();
    point.x = event.clientX;
    point.y = event.clientY;
    const local = point.matrixTransform(this.svg.getScreenCTM().inverse());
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

  setCities(cities) {
    const layer = this.layers.cities;
    layer.replaceChildren();
    const largest = Math.max(1, ...cities.map((city) => city.population));
    // The largest first, so that smaller dots stay on top and can be pointed at.
    for (const city of [...cities].sort((a, b) => b.population - a.population)) {
      const [x, y] = this.xy(city);
      const r = 1.2 + 5 * Math.sqrt(Math.max(0, city.population) / largest);
      titled(element('circle', {
        class: 'city', cx: x.toFixed(1), cy: y.toFixed(1), r: r.toFixed(2),
        'data-name': city.name,
      }, layer), `${city.name}: ${number(city.population)} people`);
    }
  }

  setWopr(wopr, placement) {
    const layer = this.layers.wopr;
    layer.replaceChildren();
    const diamond = (position, className, label) => {
      const [x, y] = this.xy(position);
      titled(element('path', {
        class: className, d: `M${x},${y - 7}l7,7l-7,7l-7,-7z`,
      }, layer), label);
      return [x, y];
    };
    if (wopr && wopr.position) {
      const [x, y] = diamond(wopr.position, 'wopr', `your WOPR at ${wopr.position.text}`);
      element('text', { class: 'wopr-label', x: x + 9, y: y + 4 }, layer).textContent = wopr.name;
    } else if (placement) {
      diamond(placement, 'placement', 'your WOPR will stand here');
    }
  }

  setArmed(wopr) {
    const layer = this.layers.armed;
    layer.replaceChildren();
    if (!wopr) return;
    wopr.missiles.forEach((missile, index) => {
      if (!missile.target) return;
      const [tx, ty] = this.xy(missile.target);
      if (missile.position) {
        const [px, py] = this.xy(missile.position);
        element('line', { class: 'armed flight', x1: px, y1: py, x2: tx, y2: ty }, layer);
      }
      const mark = titled(element('g', { class: 'armed-target' }, layer),
        `your missile ${index + 1}, charge ${number(missile.charge)}` +
        (missile.cities_in_reach === undefined ? '' :
          `: ${number(missile.cities_in_reach)} of your cities in reach`));
      element('circle', { class: 'armed', cx: tx, cy: ty, r: 5 }, mark);
      element('path', { class: 'armed', d: `M${tx - 8},${ty}h16M${tx},${ty - 8}v16` }, mark);
    });
  }

  setEnemies(enemies) {
    const layer = this.layers.enemies;
    layer.replaceChildren();
    for (const missile of enemies) {
      if (!missile.position) continue;
      const [px, py] = this.xy(missile.position);
      if (missile.target) {
        const [tx, ty] = this.xy(missile.target);
        element('line', { class: 'enemy-line flight', x1: px, y1: py, x2: tx, y2: ty }, layer);
        element('path', {
          class: 'enemy-line', d: `M${tx - 4},${ty - 4}l8,8M${tx - 4},${ty + 4}l8,-8`,
        }, layer);
      }
      titled(element('path', { class: 'enemy', d: `M${px},${py - 5}l5,9h-10z` }, layer),
        `enemy missile, charge ${number(missile.charge)}` +
        (missile.target ? `, aimed at ${missile.target.text}` : '') +
        (missile.hits_wopr ? ' (its blast reaches your WOPR)' : ''));
    }
  }

  setPreview(preview) {
    const layer = this.layers.preview;
    layer.replaceChildren();
    if (!preview) return;
    for (const city of preview.cities) {
      const [x, y] = this.xy(city);
      element('circle', { class: 'reach', cx: x, cy: y, r: 3, 'data-name': city.name }, layer);
    }
    const [x, y] = this.xy(preview.target);
    element('circle', { class: 'aim', cx: x, cy: y, r: 7 }, layer);
    element('path', { class: 'aim', d: `M${x - 11},${y}h22M${x},${y - 11}v22` }, layer);
  }

  setLost(cities) {
    const layer = this.layers.lost;
    layer.replaceChildren();
    for (const city of cities) {
      const [x, y] = this.xy(city);
      titled(element('path', {
        class: 'lost', d: `M${x - 4},${y - 4}l8,8M${x - 4},${y + 4}l8,-8`, 'data-name': city.name,
      }, layer), `${city.name}: destroyed`);
    }
  }
}
