// The map view: where the user's pictures were taken, as clusters of the
// index's "places" with their count and a cover, which split as the map
// zooms in; a click on one shows the pictures of that place below the map.
import { pathOfHex, placeClusters } from './api.js';
import { LoadQueue } from './images.js';
import { addBackground, loadLeaflet } from './map_background.js';
import { PlaceGrid, drawThumbnail } from './map_grid.js';
import { failureWords } from './messages.js';
import { t } from './texts.js';

const MOST_ZOOM = 18;
// The zoom a first view of the clusters goes to at most: a town, not a
// street, when all pictures lie in one place.
const FIRST_VIEW_ZOOM = 10;

// The cell of the places' grid at zoom that holds a cluster at its mean
// position, as [south, west, north, east]: the cluster's pictures are those
// within it.
export function clusterBox(latitude, longitude, zoom) {
  const cells = 2 ** (zoom + 2);
  const cell = 360 / cells;
  const row = Math.min(cells - 1, Math.floor((latitude + 90) / cell));
  const column = Math.min(cells - 1, Math.floor((longitude + 180) / cell));
  return [row * cell - 90, column * cell - 180, Math.min(90, (row + 1) * cell - 90),
    Math.min(180, (column + 1) * cell - 180)];
}

export class MapView {
  // onOpen(pictures, index): a picture of a place was chosen; onLost():
  // the session ended.
  constructor({ onOpen, onLost }) {
    this.onLost = onLost;
    this.root = document.getElementById('map-view');
    this.canvas = document.getElementById('map-canvas');
    this.status = document.getElementById('map-status');
    this.plainNote = document.getElementById('map-plain');
    this.place = new PlaceGrid({ onOpen, onLost });
    this.covers = new LoadQueue(4);
    this.map = null;
    this.clusters = null; // the layer of the markers shown
    this.zoomShown = -1;
    this.fitted = false;
    this.ticket = 0;
  }

  get isShown() {
    return !this.root.hidden;
  }

  async show() {
    this.root.hidden = false;
    if (!this.map) {
      await this.create();
    } else {
      this.map.invalidateSize();
    }
    this.refresh();
  }

  hide() {
    this.root.hidden = true;
    this.covers.cancelAll();
  }

  // Forgets what the user saw: after a logout the next one sees their own.
  reset() {
    this.hide();
    this.place.hide();
    this.clusters?.clearLayers();
    this.zoomShown = -1;
    this.fitted = false;
  }

  async create() {
    const L = await loadLeaflet();
    this.L = L;
    this.map = L.map(this.canvas, {
      center: [30, 0], zoom: 2, minZoom: 1, maxZoom: MOST_ZOOM, worldCopyJump: true, zoomSnap: 1,
    });
    this.clusters = L.layerGroup().addTo(this.map);
    this.map.on('zoomend', () => this.refresh());
    // The place's pictures take room from the map when they open.
    new ResizeObserver(() => this.map.invalidateSize()).observe(this.canvas);
    await addBackground(L, this.map, {
      onPlain: () => {
        this.plainNote.hidden = false;
      },
    });
  }

  // The clusters at the map's zoom, asked again only when it changed.
  async refresh() {
    const zoom = Math.max(0, Math.min(20, Math.round(this.map.getZoom())));
    if (zoom === this.zoomShown) {
      return;
    }
    const ticket = ++this.ticket;
    this.status.textContent = t('map.reading');
    this.status.hidden = false;
    this.root.setAttribute('aria-busy', 'true');
    let data;
    try {
      data = await placeClusters(zoom);
    } catch (error) {
      if (ticket === this.ticket) {
        this.root.setAttribute('aria-busy', 'false');
        this.status.textContent = failureWords(error, this.onLost);
      }
      return;
    }
    if (ticket !== this.ticket) {
      return;
    }
    const clusters = (Array.isArray(data?.clusters) ? data.clusters : []).filter((c) =>
      c && Number.isFinite(c.latitude) && Number.isFinite(c.longitude) && Number.isInteger(c.count) && c.count > 0);
    this.zoomShown = zoom;
    this.root.dataset.zoom = String(zoom);
    this.status.textContent = clusters.length === 0 ? t('map.none') : '';
    this.status.hidden = clusters.length > 0;
    this.render(clusters, zoom);
    this.root.setAttribute('aria-busy', 'false');
    if (!this.fitted && clusters.length > 0) {
      this.fitted = true;
      const bounds = this.L.latLngBounds(clusters.map((c) => [c.latitude, c.longitude]));
      this.map.fitBounds(bounds, { padding: [48, 48], maxZoom: FIRST_VIEW_ZOOM, animate: false });
    }
  }

  render(clusters, zoom) {
    const { L } = this;
    this.covers.cancelAll();
    this.clusters.clearLayers();
    for (const cluster of clusters) {
      const label = t('map.cluster', { n: cluster.count });
      const icon = document.createElement('span');
      icon.className = 'map-cluster-face';
      icon.dataset.cover = 'loading';
      const cover = document.createElement('canvas');
      cover.className = 'map-cluster-cover';
      cover.setAttribute('aria-hidden', 'true');
      const count = document.createElement('span');
      count.className = 'map-cluster-count';
      count.textContent = String(cluster.count);
      icon.append(cover, count);
      const marker = L.marker([cluster.latitude, cluster.longitude], {
        icon: L.divIcon({ html: icon, className: 'map-cluster', iconSize: [56, 56] }),
        title: label,
        keyboard: true,
        riseOnHover: true,
      });
      marker.on('click', async () => {
        await this.place.show(clusterBox(cluster.latitude, cluster.longitude, zoom));
        // The place stays in sight above its pictures.
        if (this.isShown) {
          this.map.invalidateSize({ pan: false });
          this.map.panInside([cluster.latitude, cluster.longitude], { padding: [64, 64], animate: false });
        }
      });
      marker.addTo(this.clusters);
      const element = marker.getElement();
      element?.setAttribute('role', 'button');
      element?.setAttribute('aria-label', label);
      const path = pathOfHex(cluster.path);
      if (!path) {
        icon.dataset.cover = 'none';
        continue;
      }
      this.covers.add(async (signal) => {
        icon.dataset.cover = await drawThumbnail(cover, path, this.onLost, signal);
      });
    }
  }
}
