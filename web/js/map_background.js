// What every map on the page stands on: the map library, loaded from the
// page's own origin when a map is first shown, and the background: the
// tiles the server names where there are some and they load, else a plain
// background with lines of latitude and longitude, labelled, so that a map
// without tiles (switched off, or no network) still says where it is.
import { viewerSettings } from './api.js';
import { t } from './texts.js';

let library = null;

export function loadLeaflet() {
  library ??= import('../vendor/leaflet/leaflet-src.esm.js');
  return library;
}

// A tile address the page uses: an http or https URL of a plain host name
// with the {z}, {x} and {y} placeholders and nothing that could break out
// of an attribute or a policy. The server checks it too; this page takes
// nothing on trust.
const TILE_ADDRESS = /^https?:\/\/[a-z0-9.-]+(:\d{1,5})?\/[A-Za-z0-9\-._~/?&=%:@!$()+{}]*$/i;

export function isTileAddress(address) {
  return typeof address === 'string' && TILE_ADDRESS.test(address) &&
    ['{z}', '{x}', '{y}'].every((p) => address.includes(p));
}

let settings = null;

// The tile address, asked of the server once; "" when there are none.
function tileAddress() {
  settings ??= viewerSettings().then((data) => (isTileAddress(data?.map_tiles) ? data.map_tiles : ''));
  settings.catch(() => {
    settings = null; // asked again next time (a session that ended)
  });
  return settings;
}

// The distances between grid lines the map may use, in degrees.
const STEPS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 45, 90];

// The smallest step that keeps lines at least least pixels apart on a view
// of span degrees over pixels.
function gridStep(span, pixels, least) {
  const perDegree = pixels / Math.max(span, 1e-9);
  return STEPS.find((step) => step * perDegree >= least) ?? STEPS[STEPS.length - 1];
}

function degrees(value, step, positive, negative) {
  const digits = step >= 1 ? 0 : Math.ceil(-Math.log10(step) - 1e-9);
  const text = new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }).format(Math.abs(value));
  if (Math.abs(value) < step / 2) {
    return `${text}°`;
  }
  return `${text}° ${value > 0 ? positive : negative}`;
}

// A longitude of any world copy, as it is named: -180 to 180.
function wrapped(lng) {
  return ((((lng + 180) % 360) + 360) % 360) - 180;
}

function label(L, text, className) {
  const node = document.createElement('span');
  node.textContent = text;
  return L.divIcon({ html: node, className, iconSize: null });
}

// The grid of latitude and longitude, drawn anew for what is in view.
function drawGraticule(L, map, layer) {
  layer.clearLayers();
  const bounds = map.getBounds();
  const south = Math.max(-85, bounds.getSouth());
  const north = Math.min(85, bounds.getNorth());
  const west = bounds.getWest();
  const east = bounds.getEast();
  const size = map.getSize();
  // Latitudes are labelled on the left, longitudes, whose labels are wider,
  // along the top.
  const latStep = gridStep(north - south, size.y, 60);
  const lngStep = gridStep(east - west, size.x, 90);
  const line = { interactive: false, className: 'map-grid-line', weight: 1 };
  for (let lat = Math.ceil(south / latStep) * latStep; lat <= north; lat += latStep) {
    layer.addLayer(L.polyline([[lat, west], [lat, east]], line));
    layer.addLayer(L.marker([lat, west], {
      icon: label(L, degrees(lat, latStep, 'N', 'S'), 'map-grid-label map-grid-latitude'),
      interactive: false, keyboard: false, zIndexOffset: -1000,
    }));
  }
  for (let lng = Math.ceil(west / lngStep) * lngStep; lng <= east; lng += lngStep) {
    layer.addLayer(L.polyline([[south, lng], [north, lng]], line));
    layer.addLayer(L.marker([north, lng], {
      icon: label(L, degrees(wrapped(lng), lngStep, 'E', 'W'), 'map-grid-label map-grid-longitude'),
      interactive: false, keyboard: false, zIndexOffset: -1000,
    }));
  }
}

function showGraticule(L, map) {
  const layer = L.layerGroup().addTo(map);
  const redraw = () => drawGraticule(L, map, layer);
  map.on('moveend zoomend resize', redraw);
  redraw();
}

// Who the tiles are from, as text: the library writes attributions as
// markup, so nothing of the address goes in unescaped.
function attribution(address) {
  const host = new URL(address).host;
  const text = host.endsWith('openstreetmap.org') ? t('map.attribution') : t('map.tilesFrom', { host });
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The library stops a tile's request by pointing the tile at a data:
// picture, which the page's policy refuses (and says so in the console):
// these tiles take their address away instead, which stops it as well.
function quietTileLayer(L) {
  return L.TileLayer.extend({
    _abortLoading() {
      for (const key of Object.keys(this._tiles)) {
        const { el: tile, coords } = this._tiles[key];
        if (coords.z !== this._tileZoom) {
          tile.onload = L.Util.falseFn;
          tile.onerror = L.Util.falseFn;
          if (!tile.complete) {
            tile.removeAttribute('src');
            L.DomUtil.remove(tile);
            delete this._tiles[key];
            this.fire('tileabort', { tile, coords });
          }
        }
      }
    },
    _removeTile(key) {
      const tile = this._tiles[key];
      if (!tile) {
        return undefined;
      }
      tile.el.removeAttribute('src');
      return L.GridLayer.prototype._removeTile.call(this, key);
    },
    _tileReady(coords, error, tile) {
      if (!this._map || (tile && !tile.getAttribute('src'))) {
        return undefined;
      }
      return L.GridLayer.prototype._tileReady.call(this, coords, error, tile);
    },
  });
}

// Lays the background under map. onPlain(): it has no tiles (none are
// configured, or the first ones failed), and the grid stands instead.
export async function addBackground(L, map, { onPlain = () => {} } = {}) {
  const address = await tileAddress().catch(() => '');
  const container = map.getContainer();
  const plain = () => {
    if (container.dataset.background !== 'plain') {
      container.dataset.background = 'plain';
      map.attributionControl?.remove();
      showGraticule(L, map);
      onPlain();
    }
  };
  if (!address) {
    plain();
    return;
  }
  container.dataset.background = 'tiles';
  map.attributionControl?.setPrefix(false);
  const Tiles = quietTileLayer(L);
  const tiles = new Tiles(address, { maxZoom: 19, attribution: attribution(address) });
  let loaded = false;
  tiles.on('tileload', () => {
    loaded = true;
  });
  tiles.on('tileerror', () => {
    if (!loaded) {
      plain();
    }
  });
  tiles.addTo(map);
}
