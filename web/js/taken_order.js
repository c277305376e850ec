// A folder's pictures in the order of their times taken, as the index
// knows them: what the folder lists stays what is shown, only its order
// comes from the index. Pictures the index has no time for (or does not
// know yet) follow in the order they were listed.
import { ApiError, NOT_LOGGED_IN } from './api.js';
import { queryPictures } from './search_api.js';

const WINDOW = 5000; // the most one answer of the index holds

// The place of each name of the folder (itself, not below) in the index's
// order of times taken; none where the index cannot say.
export async function takenRanks(folder, sortDir) {
  const ranks = new Map();
  try {
    let [seen, total] = [0, Infinity];
    while (seen < total) {
      // Counted once, by the first window; the others are read alone.
      const window = await queryPictures({ folder, below: false }, seen, WINDOW,
        { sortBy: 'taken', sortDir, counted: seen === 0 });
      total = window.total ?? total;
      seen += WINDOW;
      if (window.pictures.length === 0) {
        break;
      }
      for (const picture of window.pictures) {
        if (picture.taken && !ranks.has(picture.name)) {
          ranks.set(picture.name, ranks.size);
        }
      }
    }
  } catch (error) {
    // No index here: the listing's own order stands. An ended session
    // is for the listing to find.
    if (!(error instanceof ApiError) || error.code === NOT_LOGGED_IN) {
      throw error;
    }
  }
  return ranks;
}

// pictures ordered by ranks, the unranked after them as they were.
export function byRank(pictures, ranks) {
  const listed = new Map(pictures.map((p, i) => [p.name, i]));
  const place = (p) => ranks.get(p.name) ?? ranks.size + listed.get(p.name);
  return [...pictures].sort((a, b) => place(a) - place(b));
}
