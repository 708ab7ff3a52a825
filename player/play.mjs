#!/usr/bin/env node
// Checks that a KELM package plays: serves the package and a page with the
// reference player on loopback, opens Debian's Chromium headless with the asked
// host name mapped to loopback, plays and prints one line.
//
//   node player/play.mjs PLAYLIST --seed FILE [--host NAME] [--at ISO-TIME] [--seconds N]
//
// Prints "played X.X s" and exits 0, or prints "refused: <reason>" and exits 1.
// Wrong arguments exit 2.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const PLAYER_DIR = path.dirname(fileURLToPath(import.meta.url));
const HLS_FILE = fileURLToPath(import.meta.resolve('hls.js'));
const PLAYER_FILES = ['kelm-player.mjs', 'kelm-package.mjs'];
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
};

// Serves the page, the player, hls.js and, under /package/N/, the files directly
// inside the N-th package folder. Links and sub-folders are not served.
async function startServer(packageDirs) {
  const send = async (response, file) => {
    const body = await fsp.readFile(file);
    response.writeHead(200, {
      'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
      'cache-control': 'no-store',
    });
    response.end(body);
  };
  const server = http.createServer(async (request, response) => {
    try {
      const { pathname } = new URL(request.url, 'http://loopback');
      if (pathname === '/') return await send(response, path.join(PLAYER_DIR, 'play-page.html'));
      if (pathname === '/vendor/hls.mjs') return await send(response, HLS_FILE);
      const player = pathname.match(/^\/player\/([^/]+)$/);
      if (player && PLAYER_FILES.includes(player[1])) return await send(response, path.join(PLAYER_DIR, player[1]));
      const packaged = pathname.match(/^\/package\/(\d+)\/([^/]+)$/);
      const folder = packaged && packageDirs[Number(packaged[1])];
      if (folder) {
        const name = decodeURIComponent(packaged[2]);
        if (!/[/\\]/.test(name) && name !== '.' && name !== '..') {
          const file = path.join(folder, name);
          const info = await fsp.lstat(file).catch(() => null);
          if (info?.isFile()) return await send(response, file);
        }
      }
      response.writeHead(404).end();
    } catch {
      if (!response.headersSent) response.writeHead(500);
      response.end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// Debian's Chromium, kept off the network: only `hosts` resolve, to loopback.
function launchChromium(hosts, port) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      `--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
      // WebCrypto needs a secure context; a plain-HTTP test host is not one.
      `--unsafely-treat-insecure-origin-as-secure=${hosts.map((h) => `http://${h}:${port}`).join(',')}`,
    ],
  });
}

// One server and one browser for several plays, on the given host names.
//   play({ playlist, seed, host, at, seconds, timeoutMs }) resolves to
//   { outcome: 'played' | 'refused', seconds, code?, reason?, hlsErrors, frame, pageErrors }
// `seed` is the seed material's JSON text; `at` the moment to play at (ms since
// the epoch, or null for now).
export async function startChecker(hosts) {
  const packageDirs = [];
  const server = await startServer(packageDirs);
  let browser;
  try {
    browser = await launchChromium(hosts, server.port);
  } catch (error) {
    await server.close();
    throw error;
  }
  return {
    async play({ playlist, seed, host = hosts[0], at = null, seconds = 3, timeoutMs }) {
      if (!hosts.includes(host)) throw new Error(`host ${host} was not mapped when the browser started`);
      const index = packageDirs.push(path.dirname(path.resolve(playlist))) - 1;
      const context = await browser.newContext();
      try {
        const page = await context.newPage();
        const pageErrors = [];
        page.on('pageerror', (error) => pageErrors.push(error.message));
        await page.goto(`http://${host}:${server.port}/`);
        await page.waitForFunction(() => window.kelmReady === true);
        const playlistUrl = `/package/${index}/${encodeURIComponent(path.basename(playlist))}`;
        const result = await page.evaluate((args) => window.kelmPlay(args), {
          seed, playlistUrl, at, seconds, timeoutMs: timeoutMs ?? seconds * 1000 + 30_000,
        });
        return { ...result, pageErrors };
      } finally {
        await context.close();
      }
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Plays one package in a browser of its own.
export async function playPackage(options) {
  const host = options.host ?? 'localhost';
  const checker = await startChecker([host]);
  try {
    return await checker.play({ ...options, host });
  } finally {
    await checker.close();
  }
}

function usage(message) {
  process.stderr.write(`${message}\nusage: play.mjs PLAYLIST --seed FILE [--host NAME] [--at ISO-TIME] [--seconds N]\n`);
  return 2;
}

async function main(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        seed: { type: 'string' }, host: { type: 'string' }, at: { type: 'string' }, seconds: { type: 'string' },
      },
    });
  } catch (error) {
    return usage(error.message);
  }
  const { values, positionals } = parsed;
  if (positionals.length !== 1) return usage('give exactly one playlist');
  if (!values.seed) return usage('--seed FILE is required');
  const seconds = values.seconds === undefined ? 3 : Number(values.seconds);
  if (!Number.isFinite(seconds) || seconds <= 0) return usage(`--seconds must be a positive number, got ${values.seconds}`);
  const at = values.at === undefined ? null : Date.parse(values.at);
  if (Number.isNaN(at)) return usage(`--at must be an ISO time, got ${values.at}`);
  const host = values.host ?? 'localhost';
  if (!/^[A-Za-z0-9.-]+$/.test(host)) return usage(`--host must be a host name, got ${host}`);
  const playlist = positionals[0];
  if (!fs.statSync(playlist, { throwIfNoEntry: false })?.isFile()) return usage(`no playlist file at ${playlist}`);
  let seed;
  try {
    seed = fs.readFileSync(values.seed, 'utf8');
  } catch (error) {
    return usage(`cannot read the seed material: ${error.message}`);
  }

  const result = await playPackage({ playlist, seed, host, at, seconds });
  if (result.outcome === 'played') {
    process.stdout.write(`played ${result.seconds.toFixed(1)} s\n`);
    return 0;
  }
  process.stdout.write(`refused: ${result.reason}\n`);
  return 1;
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  // Playwright closes the browser on these signals and exits; the play in
  // progress then fails, which is no fault to report.
  let signalled = null;
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => { signalled = signal; });
  main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (error) => {
    if (signalled) {
      process.stderr.write(`play.mjs: stopped by ${signalled}\n`);
      process.exitCode = 130;
      return;
    }
    process.stderr.write(`play.mjs: ${error.stack ?? error}\n`);
    process.exitCode = 3;
  });
}
