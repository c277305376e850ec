// Live photos: a phone saves a still (HEIC or JPEG) and a short clip of the
// same name beside it (IMG_1234.HEIC and IMG_1234.MOV). The page shows the
// pair as the one picture, which names its clip; on the server they stay two
// files, downloaded, listed and read each as itself.
import { isClip, isLiveStill, stemOf } from './file_kinds.js';

export class LivePhotos {
  constructor() {
    this.stills = new Map(); // stem -> the first still of that name seen
  }

  // The entries of one window of a listing ([{name, ...}], in order) as the
  // page shows them: a clip that a still of this or an earlier window
  // pairs with leaves the list, and the still gets its name as `clip`.
  pair(entries) {
    for (const entry of entries) {
      const stem = stemOf(entry.name);
      if (isLiveStill(entry.name) && !this.stills.has(stem)) {
        this.stills.set(stem, entry);
      }
    }
    return entries.filter((entry) => {
      if (!isClip(entry.name)) {
        return true;
      }
      const still = this.stills.get(stemOf(entry.name));
      if (!still || still.clip) {
        return true;
      }
      still.clip = entry.name;
      return false;
    });
  }
}

// How many of the shown entries are pictures (live photos among them) and
// how many clips.
export function countKinds(entries) {
  let clips = 0;
  for (const entry of entries) {
    clips += isClip(entry.name) ? 1 : 0;
  }
  return { pictures: entries.length - clips, clips };
}
