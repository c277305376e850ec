// What kind of file a name is, by its extension: the pictures the page
// lists, the clips beside them, and the name pattern it lists them with.
// The module's "list" keeps its own table (its first part here, in its
// order); the page lists through the file-listing service with this one.

// The module's table of picture extensions, in its order.
export const MODULE_PICTURE_EXTENSIONS = [
  'jpg', 'jpeg', 'jpe', 'bmp', 'png', 'tif', 'tiff', 'gif', 'arw', 'srf',
  'sr2', 'dcr', 'k25', 'kdc', 'cr2', 'crw', 'nef', 'mrw', 'ptx', 'pef',
  'raf', '3fr', 'erf', 'mef', 'mos', 'orf', 'rw2', 'dng', 'x3f', 'raw',
];

// The pictures phones save beside them; browsers differ in which of them
// they draw, so the page shows them through the thumbnail service.
export const PHONE_PICTURE_EXTENSIONS = ['heic', 'heif', 'hif', 'avif', 'webp', 'jxl'];

export const CLIP_EXTENSIONS = ['mp4', 'm4v', 'mov', '3gp', 'mkv', 'webm'];

export const PICTURE_EXTENSIONS = [...MODULE_PICTURE_EXTENSIONS, ...PHONE_PICTURE_EXTENSIONS];

// Everything the page lists, in this order.
export const LISTED_EXTENSIONS = [...PICTURE_EXTENSIONS, ...CLIP_EXTENSIONS];

export const LISTED_PATTERN = LISTED_EXTENSIONS.map((e) => `*.${e}`).join(',');

// The pictures a live photo's still may be: its clip has the same name.
const LIVE_STILL_EXTENSIONS = new Set(['heic', 'heif', 'hif', 'jpg', 'jpeg']);

const clips = new Set(CLIP_EXTENSIONS);
const phonePictures = new Set(PHONE_PICTURE_EXTENSIONS);

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

// The name without its extension, for pairing a still with its clip.
export function stemOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export const isClip = (name) => clips.has(extensionOf(name));

export const isPhonePicture = (name) => phonePictures.has(extensionOf(name));

export const isLiveStill = (name) => LIVE_STILL_EXTENSIONS.has(extensionOf(name));
