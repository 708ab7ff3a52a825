// Takes the AppStream screenshots of the real window program: the main menu,
// the single-file screen and the batch screen, filled in as a user would.
// Run by hand when the page's look changes:
//   xvfb-run -a -s "-screen 0 1280x1024x24" node app/data/screenshots/take_screenshots.mjs build/kelm
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By } from 'selenium-webdriver';
import { keepWindowPicture, removeWorkDir, startSession, waitFor } from '../../tests/e2e_support.mjs';

const binary = path.resolve(process.argv[2] || 'build/kelm');
const here = path.dirname(fileURLToPath(import.meta.url));
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-screenshots-'));
const env = { ...process.env, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', TMPDIR: workDir };
const session = await startSession({
  webdriverBinary: process.env.KELM_WEBDRIVER || 'WebKitWebDriver', binary, env, scriptTimeoutMs: 30000,
});
const { driver } = session;

const shown = (id) => driver.executeScript(`const e = document.getElementById(arguments[0]);
  return getComputedStyle(e).display !== 'none' && Number(getComputedStyle(e).opacity) > 0.99;`, id);
const atRest = () => driver.executeScript(`return document.getAnimations()
  .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);`);
const fill = (values) => driver.executeScript(`for (const [id, value] of Object.entries(arguments[0])) {
  const field = document.getElementById(id);
  if (field.type === 'checkbox') { field.checked = value; } else { field.value = value; }
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new Event('change', { bubbles: true }));
}`, values);

async function picture(name) {
  await waitFor(`the page to come to rest for ${name}`, atRest, 5000);
  // A fresh file each time: the wait below reads what it wrote.
  fs.rmSync(path.join(here, name), { force: true });
  await keepWindowPicture(path.join(here, name), `the window for ${name}`, 20000, 300);
  console.log(`wrote ${path.join(here, name)}`);
}

async function openScreen(target) {
  await driver.findElement(By.css(`.menu-item[data-target="${target}"]`)).click();
  await waitFor(target, () => shown(target), 5000);
}

try {
  await waitFor('the main menu', () => shown('main-menu'), 15000);
  await picture('menu.png');

  await openScreen('single-media');
  await fill({
    'mp4-file': '/home/user/视频/产品介绍.mp4', 'output-dir': '/home/user/发布',
    'segment-duration': '6', 'domain-whitelist': 'example.com,www.example.com',
  });
  await picture('single.png');

  await driver.executeScript('showMainMenu()');
  await openScreen('batch-media');
  await fill({
    'batch-output-dir': '/home/user/发布', 'thread-count': '3', 'batch-segment-duration': '6',
    'batch-domain-whitelist': 'example.com',
  });
  await picture('batch.png');
} finally {
  await session.end(workDir);
  removeWorkDir(workDir);
}
