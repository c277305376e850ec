// node bench/viewer/archive.mjs [RUNS] [PICTURES] [MB]
//
// The multi-file download against the real web server on loopback (started
// as the browser tests start it, as root, with the build in ZUVAV_BUILD_DIR
// or build/): a ZIP of PICTURES (default 1,000) 24-megapixel JPEGs of MB
// megabytes each (default 5, a camera's; the generated picture is filled up
// after its end of image) streamed from "VORNA.Vaultry.Archive", against
// downloading the same number of bytes as one file from
// "VORNA.Vaultry.Download". The pictures are hard links of one file and the
// single file is sparse, so that the disk holds little and both are read
// from memory; curl reads each answer to its end. Prints the median rate of
// RUNS (default 3) of each and their ratio.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFileSync, closeSync, linkSync, mkdirSync, openSync, statSync, ftruncateSync } from 'node:fs';
import { join } from 'node:path';

import { ViewerServer, buildDir, canRun } from '../../tests/web/harness.mjs';

const runs = Number(process.argv[2] || 3);
const count = Number(process.argv[3] || 1000);
const megabytes = Number(process.argv[4] || 5);
const why = canRun();
if (why) {
  console.error(`archive: ${why}`);
  process.exit(2);
}

const hex = (text) => Buffer.from(text).toString('hex');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = new ViewerServer();
try {
  await server.start({ crashPreload: '' });
  const folder = join(server.share, 'archive-bench');
  mkdirSync(folder);
  const source = join(folder, 'source.bin');
  const first = join(folder, 'pic-0001.jpg');
  execFileSync(join(buildDir, 'bin', 'zuvav-make-gallery'), ['--large', first]);
  const fill = megabytes * 1e6 - statSync(first).size;
  if (fill > 0) {
    appendFileSync(first, randomBytes(fill));
  }
  const paths = ['/photo/archive-bench/pic-0001.jpg'];
  for (let i = 2; i <= count; i += 1) {
    const name = `pic-${String(i).padStart(4, '0')}.jpg`;
    linkSync(join(folder, 'pic-0001.jpg'), join(folder, name));
    paths.push(`/photo/archive-bench/${name}`);
  }
  const bytes = statSync(join(folder, 'pic-0001.jpg')).size * count;
  const single = openSync(source, 'w', 0o644);
  ftruncateSync(single, bytes);
  closeSync(single);

  const login = await fetch(`${server.url}webapi/auth.cgi`, {
    method: 'POST', body: new URLSearchParams({ method: 'login', account: 'alice', passwd: server.passwords.alice }),
  });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  const origin = server.url.replace(/\/$/, '');
  const form = join(server.dir, 'archive-form.txt');
  execFileSync('sh', ['-c', 'cat > "$0"', form], {
    input: new URLSearchParams({
      api: 'VORNA.Vaultry.Archive', version: '1', method: 'get', paths: JSON.stringify(paths.map(hex)), name: 'bench',
    }).toString(),
  });
  const curl = (args) => {
    const [size, seconds, status] = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{size_download} %{time_total} %{http_code}',
      '-H', `Cookie: ${cookie}`, ...args]).toString().split(' ');
    if (status !== '200') {
      throw new Error(`HTTP ${status}`);
    }
    return { size: Number(size), seconds: Number(seconds) };
  };
  const archiveRates = [];
  const fileRates = [];
  let archiveSize = 0;
  for (let run = 0; run < runs; run += 1) {
    const zip = curl(['-H', `Origin: ${origin}`, '--data-binary', `@${form}`,
      '-H', 'Content-Type: application/x-www-form-urlencoded', `${server.url}webapi/entry.cgi`]);
    archiveSize = zip.size;
    archiveRates.push(zip.size / zip.seconds);
    const file = curl([`${server.url}webapi/entry.cgi?api=VORNA.Vaultry.Download&version=1&method=get&path=${hex('/photo/archive-bench/source.bin')}`]);
    if (file.size !== bytes) {
      throw new Error(`the file came with ${file.size} of ${bytes} bytes`);
    }
    fileRates.push(file.size / file.seconds);
  }
  const mb = (rate) => `${(rate / 1e6).toFixed(0)} MB/s`;
  console.log(`ZIP of ${count} pictures of ${megabytes} MB (${(archiveSize / 1e9).toFixed(2)} GB)   median ${mb(median(archiveRates))}   (${runs} runs)`);
  console.log(`one file of the same bytes              median ${mb(median(fileRates))}   (${runs} runs)`);
  console.log(`ZIP rate / file rate                    ${(median(archiveRates) / median(fileRates)).toFixed(2)}`);
} finally {
  await server.stop();
}
