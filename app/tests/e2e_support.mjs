// Helpers for the end-to-end tests of the real window program under Xvfb:
// waiting, a WebKitWebDriver session, and pictures of the window taken from
// the X server.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import zlib from 'node:zlib';
import { Builder } from 'selenium-webdriver';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, check, timeoutMs = 10000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Ends a child process and waits for it; one that has already ended is left alone.
export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill();
  await ended;
}

// Starts WebKitWebDriver with `env` and opens a session on the program
// `binary`. `end(artifactDir)` closes both and keeps the driver's log.
export async function startSession({ webdriverBinary, binary, env, scriptTimeoutMs }) {
  const port = await freePort();
  const driverProcess = spawn(webdriverBinary, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  driverProcess.stdout.on('data', (chunk) => { log += chunk; });
  driverProcess.stderr.on('data', (chunk) => { log += chunk; });
  await waitFor('WebKitWebDriver to listen', () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  }));
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'kelm', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: scriptTimeoutMs });
  return {
    driver,
    driverProcess,
    async end(artifactDir) {
      await driver.quit().catch(() => {});
      await stopChild(driverProcess);
      if (log.trim()) fs.writeFileSync(path.join(artifactDir, 'webdriver.log'), log);
    },
  };
}

// The work folder goes unless KELM_KEEP_WORKDIR=1 asks to keep it.
export function removeWorkDir(workDir) {
  if (process.env.KELM_KEEP_WORKDIR === '1' || !workDir) return;
  // The web view's helper processes may still be flushing their caches.
  fs.rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// Number of distinct colours in an 8-bit RGB(A) PNG: a page painted with text
// and cards has hundreds, the background alone a few dozen.
export function pngColourCount(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[png[25]];
  if (png[24] !== 8 || !channels) return Infinity;  // not a form this check reads: do not wait
  const parts = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') parts.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  let previous = Buffer.alloc(stride);
  const colours = new Set();
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? line[x - channels] : 0;
      const b = previous[x];
      const c = x >= channels ? previous[x - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a); const pb = Math.abs(p - b); const pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = (line[x] + predictor) & 0xff;
    }
    for (let x = 0; x < stride; x += channels) colours.add(line.readUIntBE(x, 3));
    previous = line;
  }
  return colours.size;
}

// Takes the program's window into `file` until the page shows in it. Taken
// from the X server: WebDriver's own screenshot waits for the next frame,
// which a page at rest never draws.
export function keepWindowPicture(file, what, timeoutMs, stepMs) {
  return waitFor(what, () => {
    let window;
    try {
      window = execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'kelm']).toString().split('\n')[0];
    } catch {
      return false;  // not mapped yet
    }
    execFileSync('import', ['-window', window, `PNG24:${file}`]);
    return pngColourCount(fs.readFileSync(file)) > 150;
  }, timeoutMs, stepMs);
}
