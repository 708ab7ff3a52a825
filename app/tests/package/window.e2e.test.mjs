// The unpacked package's window program starts under Xvfb and shows the main
// menu. Environment (set by CTest): KELM_PACKAGE_ROOT (the unpacked package),
// KELM_WEBDRIVER, KELM_ARTIFACT_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { keepWindowPicture, removeWorkDir, startSession, waitFor } from '../e2e_support.mjs';

const root = process.env.KELM_PACKAGE_ROOT;
const binary = root && path.join(root, 'usr/bin/kelm');
const webdriverBinary = process.env.KELM_WEBDRIVER || 'WebKitWebDriver';
const artifactDir = process.env.KELM_ARTIFACT_DIR || path.join(os.tmpdir(), 'kelm-package-artifacts');

let workDir;
let session;
let driver;

before(async () => {
  assert.ok(binary && fs.existsSync(binary), `KELM_PACKAGE_ROOT must hold usr/bin/kelm (got ${root})`);
  fs.mkdirSync(artifactDir, { recursive: true });
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-package-window-'));
  const env = { ...process.env, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', TMPDIR: workDir };
  session = await startSession({ webdriverBinary, binary: fs.realpathSync(binary), env, scriptTimeoutMs: 30000 });
  ({ driver } = session);
});

after(async () => {
  if (session) await session.end(artifactDir);
  removeWorkDir(workDir);
});

test('the packaged window program shows the main menu', async () => {
  await waitFor('the main menu', () => driver.executeScript(`const menu = document.getElementById('main-menu');
    return getComputedStyle(menu).display !== 'none' && Number(getComputedStyle(menu).opacity) > 0.99;`), 15000);
  const cards = await driver.executeScript(`return [...document.querySelectorAll('#main-menu .menu-item')]
    .map((card) => card.dataset.target);`);
  assert.deepEqual(cards, ['single-media', 'batch-media', 'help']);
  await keepWindowPicture(path.join(artifactDir, 'menu.png'), 'the window to be painted', 20000, 300);
  const titled = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Kelmora maker 1\\.0\\.0$']);
  assert.ok(titled.toString().trim(), 'a visible window titled "Kelmora maker 1.0.0"');
});
