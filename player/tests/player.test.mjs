// The reference player against real packages from `kelm-cli package`, made from
// tiny H.264 + AAC videos generated here, played in Debian's Chromium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  buildRootKey, checkRules, importRootKey, mixRounds, openPlaylist, openSegment, readSeedMaterial,
} from '../kelm-package.mjs';
import { startChecker } from '../play.mjs';

const PLAYER_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SOURCE_DIR = path.resolve(PLAYER_DIR, '..');
const KELM_CLI = process.env.KELM_CLI ?? path.join(SOURCE_DIR, 'build', 'kelm-cli');
const SEED_FILE = process.env.KELM_SEED_MATERIAL ?? path.join(SOURCE_DIR, 'veverera-verir-arudiv', 'seed_material.json');
const SEED = fs.readFileSync(SEED_FILE, 'utf8');
const CHINESE_NAME = '我的 视频 clip';

let work;
const pkg = {};  // name -> playlist path

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// 12 s of colour bars and a tone, a key frame every second so 2 s segments cut cleanly.
function makeVideo(file) {
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-t', '12', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '64k', '-shortest', file]);
}

// One `kelm-cli package` run (local times read as UTC); returns the playlist path.
function makePackage(name, input, args) {
  const out = path.join(work, name);
  run(KELM_CLI, ['package', '-o', out, ...args, input], { env: { ...process.env, TZ: 'UTC' } });
  const stem = path.basename(input, '.mp4');
  const playlist = path.join(out, stem, `${stem}.m3u8`);
  assert.ok(fs.existsSync(playlist), `kelm-cli made no ${playlist}`);
  return playlist;
}

// A copy of a package folder, changed by `change(folder)`.
function variant(name, playlist, change) {
  const folder = path.join(work, 'variants', name);
  fs.cpSync(path.dirname(playlist), folder, { recursive: true });
  change(folder);
  return path.join(folder, path.basename(playlist));
}

function flipByte(file, offset) {
  const bytes = fs.readFileSync(file);
  bytes[offset] ^= 0x01;
  fs.writeFileSync(file, bytes);
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-player-'));
  const clip = path.join(work, 'clip.mp4');
  makeVideo(clip);
  const chinese = path.join(work, `${CHINESE_NAME}.mp4`);
  fs.copyFileSync(clip, chinese);

  pkg.allowed = makePackage('allowed', clip, ['-s', '2', '-w', 'allowed.test']);
  pkg.anyHost = makePackage('any-host', chinese, ['-s', '10']);
  pkg.window = makePackage('window', clip, ['-s', '2', '--auth-start', '2030-06-01T00:00', '--auth-end', '2030-06-02T00:00']);

  const segment = 'clip_00000001.ts';
  pkg.flippedSegment = variant('flipped-segment', pkg.allowed, (dir) => {
    flipByte(path.join(dir, segment), Math.floor(fs.statSync(path.join(dir, segment)).size / 2));
  });
  pkg.flippedSeal = variant('flipped-seal', pkg.allowed, (dir) => {
    const file = path.join(dir, 'clip.m3u8');
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    // Swap one Base64 letter for another, so the text still decodes and only the tag can tell.
    const at = 40;
    lines[1] = lines[1].slice(0, at) + (lines[1][at] === 'A' ? 'B' : 'A') + lines[1].slice(at + 1);
    fs.writeFileSync(file, lines.join('\n'));
  });
  const renamedDir = path.dirname(variant('renamed', pkg.allowed,
    (dir) => fs.renameSync(path.join(dir, 'clip.m3u8'), path.join(dir, 'clap.m3u8'))));
  pkg.renamed = path.join(renamedDir, 'clap.m3u8');
  pkg.swappedSegment = variant('swapped-segment', pkg.allowed, (dir) => {
    fs.copyFileSync(path.join(path.dirname(pkg.window), segment), path.join(dir, segment));
  });
  pkg.missingSegment = variant('missing-segment', pkg.allowed, (dir) => fs.rmSync(path.join(dir, segment)));
  pkg.linkedSegment = variant('linked-segment', pkg.allowed, (dir) => {
    fs.rmSync(path.join(dir, segment));
    fs.symlinkSync(path.join(path.dirname(pkg.allowed), segment), path.join(dir, segment));
  });
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

describe('root key and package format, without a browser', () => {
  test('the root key and its mixing rounds match the desktop program', async () => {
    const state = Uint8Array.from({ length: 32 }, (_, i) => i);
    mixRounds(state, 4, { columnMask: 0x5a, scheduleOffset1: 3, scheduleOffset2: 13 });
    assert.equal(Buffer.from(state).toString('hex'),
      'da3352334bd03879a0721ea2648921a38ada904790ab32668b034fd9417d55b8');
    if (SEED_FILE.endsWith(path.join('veverera-verir-arudiv', 'seed_material.json'))) {
      // The development seed's key, by its digest only.
      const key = buildRootKey(SEED);
      const digest = Buffer.from(await crypto.subtle.digest('SHA-256', key)).toString('hex');
      key.fill(0);
      assert.equal(digest, '2e8b37bc7c665dda8c26875585d330937246bf870341593eb51df2daea09c984');
    }
  });

  test('every segment opens to the bytes kelm-cli verify decrypts', async () => {
    const plainDir = fs.mkdtempSync(path.join(work, 'plain-'));
    const printed = run(KELM_CLI, ['verify', pkg.allowed, '--decrypt-to', plainDir]);
    const key = await importRootKey(SEED);
    const { config, rootNonce, entries } = await openPlaylist(
      fs.readFileSync(pkg.allowed, 'utf8'), path.basename(pkg.allowed), key);
    assert.deepEqual(config, JSON.parse(printed.split('\n')[0]));
    assert.deepEqual(config.domain_whitelist, ['allowed.test']);
    assert.ok(entries.length >= 5, `12 s in 2 s segments gave ${entries.length} entries`);
    for (const entry of entries) {
      const plain = await openSegment(key, rootNonce, entry, fs.readFileSync(path.join(path.dirname(pkg.allowed), entry)));
      assert.ok(Buffer.from(plain).equals(fs.readFileSync(path.join(plainDir, entry))), entry);
    }
  });

  test('seed material of the wrong form is refused naming the field', () => {
    const good = JSON.parse(SEED);
    const cases = [
      [{ seed_words: ['0x1234'] }, 'seed_words'],
      [{ seed_words: [good.seed_words[0], '1234567890abcdef0'] }, 'seed_words[1]'],
      [{ masks: good.masks.slice(1) }, 'masks'],
      [{ probe_values: [1, 2, 3, 256, 5] }, 'probe_values[3]'],
      [{ spreading: [good.spreading[0], { offset: 1, multiplier: 4 }] }, 'spreading[1].multiplier'],
      [{ whitening_offsets: [0, 3] }, 'whitening_offsets[0]'],
      [{ column_mask: undefined }, 'column_mask'],
    ];
    for (const [change, field] of cases) {
      assert.throws(() => readSeedMaterial({ ...good, ...change }),
        (error) => error.code === 'seed' && error.message.includes(`"${field}"`), field);
    }
    assert.throws(() => readSeedMaterial('{not json'), /not JSON/);
  });

  test('the rules: whitelist entries and the playback window', () => {
    const at = Date.parse('2030-06-01T12:00:00Z');
    const cases = [
      [{ domain_whitelist: [] }, 'anything.example', null],
      [{ domain_whitelist: ['Allowed.Test'] }, 'allowed.test', null],
      [{ domain_whitelist: ['https://allowed.test:8443/page'] }, 'allowed.test', null],
      [{ domain_whitelist: ['allowed.test'] }, 'sub.allowed.test', 'whitelist'],
      [{ domain_whitelist: ['allowed.test'] }, 'notallowed.test', 'whitelist'],
      [{ domain_whitelist: ['*.allowed.test'] }, 'sub.allowed.test', null],
      [{ domain_whitelist: ['*.allowed.test'] }, 'allowed.test', 'whitelist'],
      [{ auth_time: { start_time: '2030-06-01T00:00:00.000Z', end_time: '2030-06-02T00:00:00.000Z' } }, 'h', null],
      [{ auth_time: { start_time: '2030-06-01T12:00:00.001Z', end_time: '2030-06-02T00:00:00.000Z' } }, 'h', 'auth_time'],
      [{ auth_time: { start_time: '2030-06-01T00:00:00.000Z', end_time: '2030-06-01T12:00:00.000Z' } }, 'h', 'auth_time'],
      [{ auth_time: { start_time: 'soon' } }, 'h', 'auth_time'],
      [{ auth_time: 'always' }, 'h', 'auth_time'],
    ];
    for (const [config, host, code] of cases) {
      const refusal = checkRules({ domain_whitelist: [], auth_time: null, ...config }, { host, now: at });
      assert.equal(refusal?.code ?? null, code, `${JSON.stringify(config)} on ${host}`);
    }
  });
});

describe('playing in Chromium', { concurrency: 2 }, () => {
  // One browser for every case; each play gets a fresh browser context.
  let checker;
  const playPackage = (options) => checker.play(options);
  before(async () => {
    checker = await startChecker(['allowed.test', 'other.test', 'anywhere.test', 'localhost']);
  });
  after(() => checker?.close());

  test('a package plays: time passes, no player error, the frame is not blank', async () => {
    const result = await playPackage({ playlist: pkg.allowed, seed: SEED, host: 'allowed.test', seconds: 3 });
    assert.equal(result.outcome, 'played', result.reason);
    assert.ok(result.seconds >= 3, `stopped at ${result.seconds}`);
    assert.deepEqual(result.hlsErrors.filter((e) => e.fatal), []);
    assert.deepEqual(result.pageErrors, []);
    assert.equal(result.frame.width, 320);
    assert.ok(result.frame.colours > 16 && result.frame.meanLuma > 20, JSON.stringify(result.frame));
  });

  const refusals = [
    ['another host than the whitelist names', () => pkg.allowed, { host: 'other.test' }, 'whitelist', /"other\.test" is not in domain_whitelist/],
    ['before the playback window', () => pkg.window, { at: '2030-05-31T23:59:00Z' }, 'auth_time', /opens at 2030-06-01T00:00:00\.000Z/],
    ['after the playback window', () => pkg.window, { at: '2030-06-02T00:00:00Z' }, 'auth_time', /closed at 2030-06-02T00:00:00\.000Z/],
    ['a flipped byte in a segment', () => pkg.flippedSegment, { host: 'allowed.test' }, 'tamper', /"clip_00000001\.ts" failed verification/],
    ['a segment from another package', () => pkg.swappedSegment, { host: 'allowed.test' }, 'tamper', /"clip_00000001\.ts" failed verification/],
    ['a flipped byte in the seal line', () => pkg.flippedSeal, { host: 'allowed.test' }, 'seal', /does not open/],
    ['a renamed playlist', () => pkg.renamed, { host: 'allowed.test' }, 'seal', /its name here is "clap\.m3u8"/],
    ['seed material of another build', () => pkg.allowed, { host: 'allowed.test', seed: otherSeed() }, 'seal', /key differs/],
    ['a missing segment', () => pkg.missingSegment, { host: 'allowed.test' }, 'network', /clip_00000001\.ts/],
    ['a link where a segment should be', () => pkg.linkedSegment, { host: 'allowed.test' }, 'network', /clip_00000001\.ts/],
  ];
  for (const [name, playlist, options, code, reason] of refusals) {
    test(`refused: ${name}`, async () => {
      const at = options.at ? Date.parse(options.at) : null;
      const result = await playPackage({ seed: SEED, seconds: 5, ...options, at, playlist: playlist() });
      assert.equal(result.outcome, 'refused', `played ${result.seconds} s`);
      assert.equal(result.code, code, result.reason);
      assert.match(result.reason, reason);
      // A refused package never gets past its first segment.
      assert.ok(result.seconds < 2.5, `played ${result.seconds} s`);
    });
  }

  test('the playback window closing while the video plays stops it', async () => {
    const result = await playPackage({
      playlist: pkg.window, seed: SEED, host: 'localhost', at: Date.parse('2030-06-01T23:59:56Z'), seconds: 8,
    });
    assert.equal(result.outcome, 'refused', `played ${result.seconds} s`);
    assert.equal(result.code, 'auth_time', result.reason);
    assert.match(result.reason, /closed at 2030-06-02T00:00:00\.000Z/);
    assert.ok(result.seconds < 5, `played ${result.seconds} s`);
  });

  const plays = [
    ['an empty whitelist plays on any host, 10 s segments, a Chinese name with spaces', () => pkg.anyHost, { host: 'anywhere.test' }],
    ['inside the playback window', () => pkg.window, { host: 'localhost', at: '2030-06-01T08:00:00Z' }],
  ];
  for (const [name, playlist, options] of plays) {
    test(`plays: ${name}`, async () => {
      const at = options.at ? Date.parse(options.at) : null;
      const result = await playPackage({ seed: SEED, seconds: 2.5, ...options, at, playlist: playlist() });
      assert.equal(result.outcome, 'played', result.reason);
      assert.ok(result.seconds >= 2.5 && result.frame.colours > 16, JSON.stringify(result));
    });
  }
});

function otherSeed() {
  const seed = JSON.parse(SEED);
  seed.masks[3] ^= 0x40;
  return JSON.stringify(seed);
}

describe('play.mjs on the command line', () => {
  const play = (args, whileRunning = () => {}) => new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(PLAYER_DIR, 'play.mjs'), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
    whileRunning(child);
  });

  // Processes whose parent is `pid`, from /proc (field 4 of stat, after the name in parentheses).
  const childPids = (pid) => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((name) => {
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === String(pid);
    } catch {
      return false;  // gone meanwhile
    }
  });
  const alive = (pid) => {
    try { process.kill(Number(pid), 0); return true; } catch { return false; }
  };

  test('prints one line and exits 0 only when the package played', async () => {
    const played = await play([pkg.anyHost, '--seed', SEED_FILE, '--host', 'anywhere.test', '--seconds', '2']);
    assert.equal(played.code, 0, played.stderr);
    assert.match(played.stdout, /^played [2-9]\.\d s\n$/);

    const refused = await play([pkg.allowed, '--seed', SEED_FILE, '--host', 'other.test']);
    assert.equal(refused.code, 1, refused.stderr);
    assert.match(refused.stdout, /^refused: host "other\.test" is not in domain_whitelist \(allowed\.test\)\n$/);

    for (const args of [[pkg.allowed], [pkg.allowed, '--seed', SEED_FILE, '--at', 'tomorrow'],
      [path.join(work, 'none.m3u8'), '--seed', SEED_FILE]]) {
      const wrong = await play(args);
      assert.equal(wrong.code, 2, args.join(' '));
      assert.equal(wrong.stdout, '');
    }
  });

  test('a signal while playing ends it with 130, no verdict and no browser left behind', async () => {
    let browserPids = [];
    const stopped = await play([pkg.allowed, '--seed', SEED_FILE, '--host', 'allowed.test', '--seconds', '60'], async (child) => {
      for (let i = 0; i < 600 && !browserPids.length; i += 1) {
        await new Promise((r) => setTimeout(r, 50));
        browserPids = childPids(child.pid);
      }
      await new Promise((r) => setTimeout(r, 1500));
      child.kill('SIGTERM');
    });
    assert.ok(browserPids.length, 'play.mjs never started a browser');
    assert.equal(stopped.code, 130, stopped.stderr);
    assert.equal(stopped.stdout, '');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(browserPids.filter(alive), []);
  });
});
