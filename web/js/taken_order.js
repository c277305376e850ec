// A folder's pictures in the order of their times taken, as the index
// knows them: what the folder lists stays what is shown, only its order
// comes from the index. Pictures the index has no time for (or does not
// know yet) follow in the order they were listed.
import { queryPictures } from './search_api.js';

const WINDOW = 5000; // the most one answer of the index holds

export async function orderByTaken(folder, pictures, sortDir) {
  const rank = new Map();
  let [seen, total] = [0, Infinity];
  while (seen < total) {
    const window = await queryPictures({ folder, below: false }, seen, WINDOW, { sortBy: 'taken', sortDir });
    total = window.total;
    seen += WINDOW;
    if (window.pictures.length === 0) {
      break;
    }
    for (const picture of window.pictures) {
      if (picture.taken && !rank.has(picture.name)) {
        rank.set(picture.name, rank.size);
      }
    }
  }
  const listed = new Map(pictures.map((p, i) => [p.name, i]));
  const place = (p) => rank.get(p.name) ?? rank.size + listed.get(p.name);
  return [...pictures].sort((a, b) => place(a) - place(b));
}
