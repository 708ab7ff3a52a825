// The finished program through its page, under Xvfb, driven through
// WebKitWebDriver: start-up to the menu, one real job on the single-file
// screen, a batch of two files. Every package is read back with kelm-cli.
//
// The native file dialogs are real: GTK asks the desktop's file chooser
// (GTK_USE_PORTAL=1), which here is a stand-in on a private session bus that
// answers with the paths this test gives it.
//
// Environment (set by CTest): KELM_BINARY, KELM_CLI, KELM_WEBDRIVER,
// KELM_DBUS_DAEMON, KELM_SYSTEM_PYTHON, KELM_ARTIFACT_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { keepWindowPicture, removeWorkDir, startFileChooser, startSession, waitFor } from '../e2e_support.mjs';

const binary = process.env.KELM_BINARY;
const cli = process.env.KELM_CLI;
const webdriverBinary = process.env.KELM_WEBDRIVER || 'WebKitWebDriver';
const dbusDaemon = process.env.KELM_DBUS_DAEMON || 'dbus-daemon';
const systemPython = process.env.KELM_SYSTEM_PYTHON || '/usr/bin/python3';
const artifactDir = process.env.KELM_ARTIFACT_DIR || path.join(os.tmpdir(), 'kelm-page-e2e-artifacts');

let workDir;
let programTmp;
let stopDesktop;
let portal;
let session;
let driver;

// The program's window as the user sees it, taken from the X server: WebDriver's
// own screenshot waits for the next frame, which a page at rest never draws.
async function keepScreenshot(name) {
  const file = path.join(artifactDir, name);
  // Fades, rises and bar widths end first; the endless light bands do not count.
  await waitFor(`the page to come to rest for ${name}`, () => driver.executeScript(`return document.getAnimations()
    .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);`), 5000);
  await keepWindowPicture(file, `the window to be painted for ${name}`, 20000, 300);
}

function makeFixture(file) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc=size=64x48:rate=10', '-t', '3', '-c:v', 'libx264', '-g', '10', '-pix_fmt', 'yuv420p', file]);
}

// Clicks a picker button and answers its native dialog with `paths`; returns
// what the page asked the dialog for.
async function choose(buttonId, paths) {
  const before = portal.requests().length;
  portal.answer(paths);
  await driver.findElement(By.id(buttonId)).click();
  return waitFor(`the file dialog of #${buttonId}`, () => portal.requests()[before], 10000);
}

function isShown(id) {
  return driver.executeScript(`const e = document.getElementById(arguments[0]);
    return getComputedStyle(e).display !== 'none' && Number(getComputedStyle(e).opacity) > 0.99;`, id);
}

async function typeInto(id, text) {
  const field = await driver.findElement(By.id(id));
  await field.clear();
  await field.sendKeys(text);
}

// Reads a package back as a player would; returns its sealed configuration.
function verifyPackage(playlist) {
  const run = spawnSync(cli, ['verify', playlist], { encoding: 'utf8' });
  assert.equal(run.status, 0, `kelm-cli verify ${playlist}: ${run.stderr}`);
  const [configLine, ...segmentLines] = run.stdout.trim().split('\n');
  assert.ok(segmentLines.length >= 2, `a 3 s clip in 1 s pieces gives several segments:\n${run.stdout}`);
  for (const line of segmentLines) assert.match(line, / bytes OK$/);
  return JSON.parse(configLine);
}

// The one playlist in a per-video output folder.
function playlistIn(folder) {
  const playlists = fs.readdirSync(folder).filter((name) => name.endsWith('.m3u8'));
  assert.equal(playlists.length, 1, `one playlist in ${folder}: ${playlists}`);
  return path.join(folder, playlists[0]);
}

before(async () => {
  assert.ok(binary && fs.existsSync(binary), `KELM_BINARY must name the built program (got ${binary})`);
  assert.ok(cli && fs.existsSync(cli), `KELM_CLI must name kelm-cli (got ${cli})`);
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-page-e2e-'));
  fs.mkdirSync(artifactDir, { recursive: true });
  for (const name of ['single.png', 'batch.png', 'menu.png']) fs.rmSync(path.join(artifactDir, name), { force: true });

  const desktop = await startFileChooser({ workDir, dbusDaemon, systemPython });
  stopDesktop = desktop.stop;
  ({ portal } = desktop);

  programTmp = path.join(workDir, 'tmp');
  fs.mkdirSync(programTmp);
  const env = { ...process.env, ...desktop.env, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', TMPDIR: programTmp };
  session = await startSession({ webdriverBinary, binary, env, scriptTimeoutMs: 30000 });
  ({ driver } = session);
});

after(async () => {
  if (session) await session.end(artifactDir);
  if (stopDesktop) await stopDesktop();
  removeWorkDir(workDir);
});

test('the start-up page gives way to the main menu', async () => {
  await waitFor('the main menu', () => isShown('main-menu'), 15000);
  await waitFor('the start-up page to go', async () => !(await isShown('loading-page')), 3000);
  const cards = await driver.executeScript(`return [...document.querySelectorAll('#main-menu .menu-item')]
    .map((card) => [card.dataset.target, card.querySelector('h3').textContent]);`);
  assert.deepEqual(cards, [['single-media', '媒体切片加密'], ['batch-media', '批量媒体切片加密'], ['help', '帮助文档']]);
  await keepScreenshot('menu.png');
});

test('one real job on the single-file screen gives a sound package', async () => {
  await driver.findElement(By.css('.menu-item[data-target="single-media"]')).click();
  await waitFor('the single-file screen', () => isShown('single-media'));
  assert.equal(await isShown('main-menu'), false);

  const input = path.join(workDir, 'clip.mp4');
  makeFixture(input);
  const outputDir = path.join(workDir, 'out-single');
  fs.mkdirSync(outputDir);

  const fileDialog = await choose('select-mp4-btn', [input]);
  assert.equal(fileDialog.multiple, false);
  assert.equal(fileDialog.directory, false);
  assert.equal(fileDialog.filters.length, 1);
  assert.equal(fileDialog.filters[0].name, 'MP4 Files');
  // GTK's glob patterns: '*' and '[..]' as in a regular expression.
  const globs = fileDialog.filters[0].patterns.map((glob) =>
    new RegExp(`^${glob.replaceAll('.', '\\.').replaceAll('*', '.*')}$`));
  for (const name of ['a.mp4', 'a.MP4', 'a.m4v', 'a.mov']) assert.ok(globs.some((g) => g.test(name)), name);
  assert.ok(!globs.some((g) => g.test('a.mkv')));
  await waitFor('the input path in its field', async () =>
    (await driver.findElement(By.id('mp4-file')).getAttribute('value')) === input);
  assert.equal(await driver.findElement(By.id('start-btn')).isEnabled(), false, 'no output folder yet');

  const folderDialog = await choose('select-output-btn', [outputDir]);
  assert.equal(folderDialog.directory, true);
  await waitFor('the output folder in its field', async () =>
    (await driver.findElement(By.id('output-dir')).getAttribute('value')) === outputDir);

  await typeInto('segment-duration', '1');
  await typeInto('domain-whitelist', ' example.com , ,player.example.org ');
  const start = await driver.findElement(By.id('start-btn'));
  assert.equal(await start.isEnabled(), true);
  await start.click();

  const status = await waitFor('the job to end', async () => {
    const text = await driver.findElement(By.id('status-message')).getText();
    return /^(处理完成|错误|操作已取消)/.test(text) ? text : null;
  }, 30000, 100);
  const done = /^处理完成: (.+)$/.exec(status);
  assert.ok(done, `status line: ${status}`);
  const playlist = done[1];
  assert.equal(path.dirname(playlist), path.join(outputDir, 'clip'));
  const idle = await driver.executeScript(`const $ = (id) => document.getElementById(id);
    return { start: $('start-btn').disabled, cancel: $('cancel-btn').disabled,
             encryption: $('encryption-percent').textContent, width: $('encryption-progress').style.width };`);
  assert.deepEqual(idle, { start: false, cancel: true, encryption: '100.0%', width: '100%' });
  await keepScreenshot('single.png');

  const config = verifyPackage(playlist);
  assert.deepEqual(config.domain_whitelist, ['example.com', 'player.example.org']);
});

test('a batch of two files ends with two completed rows and two sound packages', async () => {
  await driver.findElement(By.css('#single-media .back-btn')).click();
  await waitFor('the main menu again', () => isShown('main-menu'));
  await driver.findElement(By.css('.menu-item[data-target="batch-media"]')).click();
  await waitFor('the batch screen', () => isShown('batch-media'));

  // A blank and Chinese in a file name travel through the dialog and the job.
  const inputs = [path.join(workDir, 'batch-a.mp4'), path.join(workDir, '片段 b.mp4')];
  inputs.forEach(makeFixture);
  const outputDir = path.join(workDir, 'out-batch');
  fs.mkdirSync(outputDir);

  await choose('select-batch-output-btn', [outputDir]);
  await waitFor('the batch output folder in its field', async () =>
    (await driver.findElement(By.id('batch-output-dir')).getAttribute('value')) === outputDir);
  await typeInto('batch-segment-duration', '1');
  await typeInto('batch-domain-whitelist', 'batch.example.com');

  const filesDialog = await choose('add-files-btn', inputs);
  assert.equal(filesDialog.multiple, true);
  assert.equal(filesDialog.directory, false);
  const rows = () => driver.executeScript(`return [...document.querySelectorAll('#task-list .task-item')].map((row) => ({
    name: row.querySelector('.task-filename').textContent,
    status: row.querySelector('.task-status').textContent,
    percents: [...row.querySelectorAll('.progress-mini-percent')].map((p) => p.textContent) }));`);
  const added = await waitFor('two task rows', async () => {
    const list = await rows();
    return list.length === 2 ? list : null;
  });
  assert.deepEqual(added.map((row) => row.name).sort(), ['batch-a.mp4', '片段 b.mp4']);
  assert.deepEqual(added.map((row) => row.status), ['等待处理', '等待处理']);
  assert.equal(await driver.findElement(By.id('total-tasks')).getText(), '2');

  await driver.findElement(By.id('batch-start-btn')).click();
  const finished = await waitFor('both tasks to end', async () => {
    const list = await rows();
    return list.every((row) => row.status === '已完成' || row.status.startsWith('错误')) ? list : null;
  }, 40000, 100);
  for (const row of finished) {
    assert.deepEqual(row, { name: row.name, status: '已完成', percents: ['100.0%', '100.0%'] });
  }
  const stats = await driver.executeScript(`const $ = (id) => document.getElementById(id);
    return [$('total-tasks').textContent, $('completed-tasks').textContent, $('processing-tasks').textContent,
            $('batch-start-btn').disabled, $('batch-cancel-btn').disabled];`);
  assert.deepEqual(stats, ['2', '2', '0', false, true]);
  await driver.executeScript(`document.getElementById('task-list').scrollIntoView({ block: 'end' });`);
  await keepScreenshot('batch.png');

  for (const stem of ['batch-a', '片段 b']) {
    const config = verifyPackage(playlistIn(path.join(outputDir, stem)));
    assert.deepEqual(config.domain_whitelist, ['batch.example.com']);
  }
  assert.deepEqual(fs.readdirSync(programTmp), [], 'no work folder is left behind');
});
