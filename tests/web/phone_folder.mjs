// A folder as a phone writes it, made by Debian's tools from the generated
// pictures of the share (never checked in): HEIC, AVIF, WebP, JPEG XL, two
// live photos (a still and a clip of the same name, one of the stills a
// JPEG stored sideways with its EXIF orientation), two clips with a
// recording time and place,
// a few files of other kinds, and crafted files that must fail cleanly.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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
export const SIDEWAYS = 'IMG_0003.JPG';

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
  run('heif-enc', ['-q', '60', landscape, '-o', join(dir, 'IMG_0002.HEIC')]);
  copyFileSync(sideways, join(dir, SIDEWAYS));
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
