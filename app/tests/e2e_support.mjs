// Helpers for the end-to-end tests of the real window program under Xvfb:
// waiting, a WebKitWebDriver session, and pictures of the window taken from
// the X server.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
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

// Decodes an 8-bit RGB or RGBA PNG (as ImageMagick writes them) into
// { width, height, channels, pixels }; null for any other form.
export function decodePng(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[png[25]];
  if (png[24] !== 8 || !channels || png[28] !== 0) return null;
  const parts = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') parts.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = pixels.subarray(y * stride, (y + 1) * stride);
    raw.copy(line, 0, y * (stride + 1) + 1, (y + 1) * (stride + 1));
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
    previous = line;
  }
  return { width, height, channels, pixels };
}

// The 24-bit colours of the pixels in a rectangle of a decoded picture.
export function coloursIn(image, { x, y, width, height }) {
  const colours = [];
  const left = Math.max(0, Math.round(x));
  const top = Math.max(0, Math.round(y));
  const right = Math.min(image.width, Math.round(x + width));
  const bottom = Math.min(image.height, Math.round(y + height));
  for (let row = top; row < bottom; row++) {
    for (let column = left; column < right; column++) {
      colours.push(image.pixels.readUIntBE((row * image.width + column) * image.channels, 3));
    }
  }
  return colours;
}

// Number of distinct colours in an 8-bit RGB(A) PNG: a page painted with text
// and cards has hundreds, the background alone a few dozen.
export function pngColourCount(png) {
  const image = decodePng(png);
  if (!image) return Infinity;  // not a form this check reads: do not wait
  return new Set(coloursIn(image, { x: 0, y: 0, width: image.width, height: image.height })).size;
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

const portalScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page_e2e', 'fake_file_portal.py');

// A private session bus with a stand-in desktop file chooser on it: GTK asks
// it for every native file dialog (GTK_USE_PORTAL=1) and it answers with the
// paths the test gives through `portal.answer`. `env` is what the program
// needs to use them; `stop()` ends both.
export async function startFileChooser({ workDir, dbusDaemon = 'dbus-daemon', systemPython = '/usr/bin/python3' }) {
  const busConfig = path.join(workDir, 'bus.conf');
  fs.writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${workDir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  // The usual session policy and no services of its own: nothing is started on it.
  const busProcess = spawn(dbusDaemon, [`--config-file=${busConfig}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const busAddress = await new Promise((resolve, reject) => {
    readline.createInterface({ input: busProcess.stdout }).once('line', resolve);
    busProcess.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  // With GTK_USE_PORTAL, GIO would ask the portal for proxies and the network
  // state too; those stay local, as without a desktop.
  const env = { DBUS_SESSION_BUS_ADDRESS: busAddress, GTK_USE_PORTAL: '1',
    GIO_USE_PROXY_RESOLVER: 'dummy', GIO_USE_NETWORK_MONITOR: 'base', GIO_USE_VFS: 'local' };
  const child = spawn(systemPython, [portalScript], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(JSON.parse(line)));
  const portal = {
    child,
    // What each dialog asked for, in order.
    requests: () => lines.filter((line) => line.method),
    // One answer per dialog: the chosen paths (an empty list closes it).
    answer: (paths) => child.stdin.write(`${JSON.stringify(paths)}\n`),
  };
  await waitFor('the stand-in file chooser to own its name', () => lines.some((line) => line.ready), 10000);
  return {
    env,
    portal,
    async stop() {
      child.stdin.end();  // the stand-in ends with its input
      await stopChild(child);
      await stopChild(busProcess);
    },
  };
}
