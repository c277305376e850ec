// A folder as a phone writes it, made by Debian's tools from the generated
// pictures of the share (never checked in): HEIC (one stored sideways as
// phones store it: its turn in its own irot box and in its EXIF
// orientation), AVIF, WebP, JPEG XL, two live photos (a still and a clip of
// the same name, one of the stills a JPEG stored sideways with its EXIF
// orientation), two clips with a recording time and place,
// a few files of other kinds, and crafted files that must fail cleanly.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const PHONE_TOOLS = ['heif-enc', 'cwebp', 'cjxl', 'ffmpeg'];

export const CLIP_TIME = '2026-05-01T10:20:30Z';
export const CLIP_PLACE = '+48.8577+002.2950/';

// name -> what it is, as the page should show it.
export const PHONE_PICTURES = ['IMG_0001.HEIC', 'IMG_0002.HEIC', 'IMG_0003.JPG', 'IMG_0004.AVIF',
  'IMG_0005.webp', 'IMG_0006.jxl', 'PXL_0007.heif'];
// Stills with a clip of the same name beside them.
export const LIVE_PHOTOS = { 'IMG_0001.HEIC': 'IMG_0001.MOV', 'IMG_0003.JPG': 'IMG_0003.MOV' };
export const CLIPS = { 'VID_0008.mp4': 2, 'VID_0009.MOV': 3 };
export const OTHER_FILES = ['notes.txt', 'IMG_0001.AAE', '.nomedia'];
// Crafted: cut short, or a header that claims 16383 x 16383 pixels.
export const CRAFTED = ['broken-still.heic', 'broken-clip.mp4', 'huge.webp'];
// Stored sideways, upright as shown.
export const SIDEWAYS = ['IMG_0002.HEIC', 'IMG_0003.JPG'];

// The boxes of an ISO media file between start and end: {type, at, size}.
function boxesOf(bytes, start, end) {
  const found = [];
  for (let at = start; at + 8 <= end;) {
    const size = bytes.readUInt32BE(at);
    if (size < 8 || at + size > end) {
      throw new Error('a box that does not fit');
    }
    found.push({ type: bytes.toString('latin1', at + 4, at + 8), at, size });
    at += size;
  }
  return found;
}

const child = (boxes, type) => {
  const box = boxes.find((b) => b.type === type);
  if (!box) {
    throw new Error(`no ${type} box`);
  }
  return box;
};

function readField(bytes, at, length) {
  return length === 8 ? bytes.readBigUInt64BE(at) : BigInt(length === 0 ? 0 : bytes.readUIntBE(at, length));
}

function writeField(bytes, at, length, value) {
  if (length === 8) {
    bytes.writeBigUInt64BE(value, at);
  } else {
    bytes.writeUIntBE(Number(value), at, length);
  }
}

// Moves every file offset of the item locations (iloc) by shift, for bytes
// inserted before the data.
function shiftLocations(bytes, iloc, shift) {
  const version = bytes[iloc.at + 8];
  let at = iloc.at + 12;
  const offsetSize = bytes[at] >> 4;
  const lengthSize = bytes[at] & 15;
  const baseSize = bytes[at + 1] >> 4;
  const indexSize = version >= 1 ? bytes[at + 1] & 15 : 0;
  at += 2;
  const idSize = version < 2 ? 2 : 4;
  const items = bytes.readUIntBE(at, idSize);
  at += idSize;
  for (let i = 0; i < items; i += 1) {
    at += idSize;
    if (version >= 1) {
      if ((bytes.readUInt16BE(at) & 15) !== 0) {
        throw new Error('an item that is not located by file offset');
      }
      at += 2;
    }
    at += 2; // data reference
    const base = readField(bytes, at, baseSize);
    const shiftBase = baseSize > 0 && base !== 0n;
    if (shiftBase) {
      writeField(bytes, at, baseSize, base + BigInt(shift));
    }
    at += baseSize;
    const extents = bytes.readUInt16BE(at);
    at += 2;
    for (let e = 0; e < extents; e += 1) {
      at += indexSize;
      if (!shiftBase && offsetSize > 0) {
        writeField(bytes, at, offsetSize, readField(bytes, at, offsetSize) + BigInt(shift));
      }
      at += offsetSize + lengthSize;
    }
  }
}

// The HEIC with its primary picture turned by an irot box: quarter turns
// anticlockwise, as the box counts them. The box joins the properties
// (ipco) and the primary item's associations (ipma); the boxes around them
// grow, and the data behind them moves.
export function turnHeic(heic, quarterTurns) {
  const bytes = Buffer.from(heic);
  const meta = child(boxesOf(bytes, 0, bytes.length), 'meta');
  const inMeta = boxesOf(bytes, meta.at + 12, meta.at + meta.size);
  const iprp = child(inMeta, 'iprp');
  const inIprp = boxesOf(bytes, iprp.at + 8, iprp.at + iprp.size);
  const ipco = child(inIprp, 'ipco');
  const ipma = child(inIprp, 'ipma');
  if (ipma.at < ipco.at) {
    throw new Error('associations before the properties');
  }
  const primary = bytes.readUInt16BE(child(inMeta, 'pitm').at + 12);
  const index = boxesOf(bytes, ipco.at + 8, ipco.at + ipco.size).length + 1;
  const wide = (bytes.readUIntBE(ipma.at + 9, 3) & 1) === 1;
  const idSize = bytes[ipma.at + 8] < 1 ? 2 : 4;
  // Where the primary item's associations end.
  let at = ipma.at + 16;
  let end = -1;
  for (let i = bytes.readUInt32BE(ipma.at + 12); i > 0; i -= 1) {
    const id = bytes.readUIntBE(at, idSize);
    const count = bytes[at + idSize];
    const next = at + idSize + 1 + count * (wide ? 2 : 1);
    if (id === primary) {
      bytes[at + idSize] = count + 1;
      end = next;
    }
    at = next;
  }
  if (end < 0) {
    throw new Error('the primary item has no properties');
  }
  // Marked essential: a reader that cannot turn it must not show it.
  const association = Buffer.from(wide ? [0x80 | (index >> 8), index & 0xff] : [0x80 | index]);
  const irot = Buffer.from([0, 0, 0, 9, ...Buffer.from('irot'), quarterTurns & 3]);
  const grown = irot.length + association.length;
  for (const [box, more] of [[meta, grown], [iprp, grown], [ipco, irot.length], [ipma, association.length]]) {
    bytes.writeUInt32BE(box.size + more, box.at);
  }
  if (child(inMeta, 'iloc').at > ipco.at) {
    throw new Error('item locations after the properties');
  }
  shiftLocations(bytes, child(inMeta, 'iloc'), grown);
  const endOfIpco = ipco.at + ipco.size;
  return Buffer.concat([bytes.subarray(0, endOfIpco), irot, bytes.subarray(endOfIpco, end), association,
    bytes.subarray(end)]);
}

const run = (program, args) => execFileSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });

function clip(file, seconds, extra = []) {
  // Two halves, red and blue, so that a frame can be told from a blank one.
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-threads', '1',
    '-filter_complex', `color=c=0xE61414:s=320x360:r=25:d=${seconds}[l];color=c=0x1414E6:s=320x360:r=25:d=${seconds}[r];[l][r]hstack,format=yuv420p`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-g', '25', '-metadata', `creation_time=${CLIP_TIME}`,
    '-metadata', `location=${CLIP_PLACE}`, ...extra, file]);
}

// Makes the folder at dir from the share's generated pictures; returns dir.
export function makePhoneFolder(share, dir) {
  mkdirSync(dir);
  const landscape = join(share, 'glacier.jpg');
  const sideways = join(share, 'portrait-sideways.jpg');
  run('heif-enc', ['-q', '60', landscape, '-o', join(dir, 'IMG_0001.HEIC')]);
  // heif-enc keeps the sideways pixels and the EXIF orientation (6, a
  // quarter turn clockwise to stand upright); a phone says the same turn in
  // an irot box of three quarter turns anticlockwise.
  const stored = join(dir, 'IMG_0002-stored.heic');
  run('heif-enc', ['-q', '60', sideways, '-o', stored]);
  writeFileSync(join(dir, 'IMG_0002.HEIC'), turnHeic(readFileSync(stored), 3));
  rmSync(stored);
  copyFileSync(sideways, join(dir, 'IMG_0003.JPG'));
  run('heif-enc', ['-A', '-q', '60', landscape, '-o', join(dir, 'IMG_0004.AVIF')]);
  run('cwebp', ['-quiet', '-q', '70', landscape, '-o', join(dir, 'IMG_0005.webp')]);
  run('cjxl', ['--quiet', landscape, join(dir, 'IMG_0006.jxl')]);
  run('heif-enc', ['-q', '60', landscape, '-o', join(dir, 'PXL_0007.heif')]);
  for (const name of Object.values(LIVE_PHOTOS)) {
    clip(join(dir, name), 2, ['-f', 'mov']);
  }
  clip(join(dir, 'VID_0008.mp4'), CLIPS['VID_0008.mp4']);
  clip(join(dir, 'VID_0009.MOV'), CLIPS['VID_0009.MOV'], ['-f', 'mov']);
  for (const name of OTHER_FILES) {
    writeFileSync(join(dir, name), 'not a picture\n');
  }
  const heic = readFileSync(join(dir, 'PXL_0007.heif'));
  writeFileSync(join(dir, 'broken-still.heic'), heic.subarray(0, Math.floor(heic.length / 2)));
  const mp4 = readFileSync(join(dir, 'VID_0008.mp4'));
  writeFileSync(join(dir, 'broken-clip.mp4'), mp4.subarray(0, 2000));
  // A lossy WebP's frame header: 14 bits of width, then of height.
  const webp = Buffer.from(readFileSync(join(dir, 'IMG_0005.webp')));
  if (webp.toString('latin1', 12, 16) !== 'VP8 ') {
    throw new Error('cwebp wrote no plain lossy WebP');
  }
  webp.writeUInt16LE(0x3fff, 26);
  webp.writeUInt16LE(0x3fff, 28);
  writeFileSync(join(dir, 'huge.webp'), webp);
  execFileSync('chmod', ['-R', 'a+rX', dir]);
  return dir;
}
