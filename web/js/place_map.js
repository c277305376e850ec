// The small map of the large view's information: where the picture was
// taken, on the same background as the map view.
import { addBackground, loadLeaflet } from './map_background.js';

const PLACE_ZOOM = 13;

// Shows a pin at the position in container; resolves to a function that
// takes the map down again (its listeners included).
export async function showPlaceMap(container, latitude, longitude) {
  const L = await loadLeaflet();
  const map = L.map(container, {
    center: [latitude, longitude], zoom: PLACE_ZOOM, minZoom: 2, maxZoom: 18,
    zoomControl: false, scrollWheelZoom: false, keyboard: false,
  });
  L.marker([latitude, longitude], {
    icon: L.divIcon({ className: 'place-map-pin', iconSize: [14, 14] }),
    interactive: false, keyboard: false,
  }).addTo(map);
  await addBackground(L, map);
  // Made while the information is folded away (a phone's), it takes its
  // size once shown.
  const resized = new ResizeObserver(() => map.invalidateSize());
  resized.observe(container);
  return () => {
    resized.disconnect();
    map.remove();
  };
}
