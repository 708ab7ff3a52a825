// The real window program under Xvfb, driven through WebKitWebDriver.
// One program start is shared by every test in this file.
//
// Environment (set by CTest): KELM_BINARY, KELM_WEBDRIVER, KELM_ARTIFACT_DIR,
// KELM_HELP_URL, KELM_PAGE_DIR (folder of the embedded page files).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';
import { keepWindowPicture, removeWorkDir, startSession, waitFor } from '../e2e_support.mjs';

const binary = process.env.KELM_BINARY;
const webdriverBinary = process.env.KELM_WEBDRIVER || 'WebKitWebDriver';
const artifactDir = process.env.KELM_ARTIFACT_DIR || path.join(os.tmpdir(), 'kelm-shell-artifacts');
const helpUrl = process.env.KELM_HELP_URL || '';
const pageDir = process.env.KELM_PAGE_DIR;

let workDir;
let recordFile;
let session;
let driverProcess;
let driver;
let foreignServer;
let foreignRequests = [];
let foreignOrigin;
let programTmp;

// A fake default web browser: records every address it is asked to open.
function installFakeOpener() {
  const dataHome = path.join(workDir, 'data');
  const configHome = path.join(workDir, 'config');
  fs.mkdirSync(path.join(dataHome, 'applications'), { recursive: true });
  fs.mkdirSync(configHome, { recursive: true });
  const recorder = path.join(workDir, 'record-url.sh');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${recordFile}'\n`, { mode: 0o755 });
  const schemes = ['http', 'https', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(path.join(dataHome, 'applications', 'kelm-test-opener.desktop'),
    ['[Desktop Entry]', 'Type=Application', 'Name=Recorder', `Exec=${recorder} %u`,
      `MimeType=${schemes.join(';')};`, 'NoDisplay=true', ''].join('\n'));
  fs.writeFileSync(path.join(configHome, 'mimeapps.list'),
    ['[Default Applications]', ...schemes.map((s) => `${s}=kelm-test-opener.desktop`), ''].join('\n'));
  // The cache folder stays the user's: a warm shader cache makes the first paint quick.
  return { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome };
}

function recordedUrls() {
  return fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean) : [];
}

// Runs `body` in the page; it gets `done` as its last argument.
function inPage(body, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${body}`, ...args);
}

// One bridge call; returns {value} or {error, type} (the rejection and its JS type).
function invoke(command, args) {
  return inPage(`window.kelm.core.invoke(arguments[0], arguments[1]).then(
      (value) => done({ value: value === undefined ? '<undefined>' : value }),
      (error) => done({ error, type: typeof error }));`, command, args);
}

// Processes (pid and command line) whose command line contains `text`.
function processesWith(text) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const commandLine = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ');
      if (commandLine.includes(text)) found.push({ pid: Number(entry), commandLine });
    } catch { /* ended meanwhile */ }
  }
  return found;
}

// The children of `pid`.
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) found.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

function makeFixture(file, seconds) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc=size=96x64:rate=10:duration=${seconds}`, '-c:v', 'libx264', '-g', '10', '-pix_fmt', 'yuv420p',
    '-movflags', '+faststart', file]);
}

before(async () => {
  assert.ok(binary && fs.existsSync(binary), `KELM_BINARY must name the built program (got ${binary})`);
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-shell-e2e-'));
  recordFile = path.join(workDir, 'opened-urls.txt');
  fs.mkdirSync(artifactDir, { recursive: true });

  foreignServer = http.createServer((request, response) => {
    foreignRequests.push(request.url);
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<script>window.webkit.messageHandlers.kelm.postMessage("{}")</script>foreign');
  });
  await new Promise((resolve) => foreignServer.listen(0, '127.0.0.1', resolve));
  foreignOrigin = `http://127.0.0.1:${foreignServer.address().port}`;

  // The program's temporary folder is ours, to see its work folders go.
  programTmp = path.join(workDir, 'tmp');
  fs.mkdirSync(programTmp);
  const env = { ...process.env, ...installFakeOpener(), GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1',
    TMPDIR: programTmp };
  session = await startSession({ webdriverBinary, binary, env, scriptTimeoutMs: 60000 });
  ({ driver, driverProcess } = session);
  await waitFor('the page to load', async () =>
    (await driver.executeScript('return document.readyState')) === 'complete');
});

after(async () => {
  if (session) await session.end(artifactDir);
  if (foreignServer) foreignServer.close();
  removeWorkDir(workDir);
});

test('the page loads from the embedded files', async () => {
  assert.equal(await driver.getCurrentUrl(), 'kelm://localhost/index.html');
  const served = await inPage(`
    const read = async (p) => { const r = await fetch(p); return { status: r.status,
      type: r.headers.get('content-type'), body: await r.text() }; };
    Promise.all(['/index.html', '/main.js', '/styles.css', '/no-such-file.js'].map(read)).then(done);`);
  const [html, script, styles, missing] = served;
  assert.equal(html.status, 200);
  assert.equal(html.type, 'text/html; charset=utf-8');
  assert.equal(script.type, 'text/javascript; charset=utf-8');
  assert.equal(styles.type, 'text/css; charset=utf-8');
  assert.equal(missing.status, 404);
  // The build put the help address in place of its token.
  assert.ok(!html.body.includes('__KELM_HELP_URL__'));
  if (pageDir) {
    for (const [name, file] of [['index.html', html], ['main.js', script], ['styles.css', styles]]) {
      const source = fs.readFileSync(path.join(pageDir, name), 'utf8').replaceAll('__KELM_HELP_URL__', helpUrl);
      const digest = (text) => crypto.createHash('sha256').update(text).digest('hex');
      assert.equal(digest(file.body), digest(source), `${name} is served as it is in the tree (rebuild after a change)`);
    }
  }
  // The style sheet applied and the module script ran.
  const state = await driver.executeScript(`return {
    sheets: document.styleSheets.length,
    moduleRan: document.documentElement.dataset.moduleLoaded === 'yes' || typeof window.showMainMenu === 'function',
    facilities: Object.keys(window.kelm).sort(),
    nativeAlert: window.alert.toString().includes('[native code]') };`);
  assert.ok(state.sheets >= 1);
  assert.ok(state.moduleRan, 'main.js ran as a module');
  assert.deepEqual(state.facilities, ['core', 'dialog', 'event', 'opener']);
  assert.equal(state.nativeAlert, false, 'alert is replaced by the native message box');
});

test('greet answers through the bridge', async () => {
  const answer = await invoke('greet', { name: 'Kelm' });
  assert.equal(typeof answer.value, 'string');
  assert.match(answer.value, /^Hello, Kelm/);
});

test('rejected calls get the exact text as a string', async () => {
  const job = { mp4File: '/nowhere/a.mp4', outputDir: '/nowhere', controlJson: '{}', taskId: 't' };
  const cases = [
    ['Process_mp4', {}, 'Command Process_mp4 not found'],
    ['process_mp4', { outputDir: '/o', segmentDuration: 5, controlJson: '{}' },
      'command process_mp4 missing required key mp4File'],
    ['process_mp4', { ...job, segmentDuration: Number.NaN },
      'invalid args `segmentDuration` for command `process_mp4`: invalid type: null, expected u32'],
    ['process_mp4', { ...job, segmentDuration: 10.5 },
      'invalid args `segmentDuration` for command `process_mp4`: invalid type: floating point `10.5`, expected u32'],
    ['process_mp4', { ...job, segmentDuration: 4294967296 },
      'invalid args `segmentDuration` for command `process_mp4`: invalid value: integer `4294967296`, expected u32'],
    ['process_mp4', { ...job, segmentDuration: '10' },
      'invalid args `segmentDuration` for command `process_mp4`: invalid type: string "10", expected u32'],
    ['greet', {}, 'command greet missing required key name'],
  ];
  for (const [command, args, text] of cases) {
    assert.deepEqual(await invoke(command, args), { error: text, type: 'string' }, `${command} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(await invoke('interrupt_task_operation', { taskId: 'no-such-task' }), { value: null });
  assert.deepEqual(await invoke('reset_operation'), { value: null });
});

test('interruption is answered at once while a job runs', async () => {
  // FFmpeg blocks reading a named pipe until a writer comes: the job stays busy.
  const fifo = path.join(workDir, 'blocked.mp4');
  execFileSync('mkfifo', [fifo]);
  await driver.executeScript(`
    window.__blockedJob = { settled: false };
    window.kelm.core.invoke('process_mp4', { mp4File: arguments[0], outputDir: arguments[1],
        segmentDuration: 1, controlJson: '{}', taskId: 'blocked' })
      .then((value) => { window.__blockedJob = { settled: true, value }; },
            (error) => { window.__blockedJob = { settled: true, error }; });`, fifo, path.join(workDir, 'out-blocked'));
  await sleep(300);
  const answers = await inPage(`
    const k = window.kelm.core;
    Promise.all([k.invoke('interrupt_operation'), k.invoke('interrupt_task_operation', { taskId: 'blocked' }),
                 k.invoke('greet', { name: 'still here' })])
      .then((values) => done({ values, jobSettled: window.__blockedJob.settled }));`);
  assert.deepEqual(answers.values.slice(0, 2), [null, null]);
  assert.match(answers.values[2], /^Hello, still here/);
  assert.equal(answers.jobSettled, false, 'the job was still running when the interruptions were answered');

  // Let the job go: every open of the pipe for writing gives FFmpeg an end of file.
  const job = await waitFor('the blocked job to end', async () => {
    try {
      const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      fs.closeSync(fd);
    } catch { /* no reader at this moment */ }
    const state = await driver.executeScript('return window.__blockedJob');
    return state.settled ? state : null;
  }, 30000, 100);
  assert.equal(typeof job.error, 'string', 'an empty input fails the job with a message');
  assert.deepEqual(await invoke('reset_operation'), { value: null });
});

test('process_mp4 answers with the playlist while progress events arrive in order', async () => {
  const input = path.join(workDir, 'clip.mp4');
  makeFixture(input, 3);
  const outputDir = path.join(workDir, 'out');
  const result = await inPage(`
    const events = [];
    window.kelm.event.listen('progress-update', (event) => events.push({
        keys: Object.keys(event.payload), ...event.payload })).then((unlisten) =>
      window.kelm.core.invoke('process_mp4', { mp4File: arguments[0], outputDir: arguments[1],
          segmentDuration: 1, controlJson: JSON.stringify({ domain_whitelist: ['example.com'],
          auth_time: null, other_info: {} }), taskId: 'e2e-task' })
        .then((value) => ({ value }), (error) => ({ error }))
        // Events sent before the answer are delivered before it.
        .then((answer) => { unlisten(); done({ answer, events }); }));`, input, outputDir);
  assert.equal(result.answer.error, undefined, `job failed: ${result.answer.error}`);
  const playlist = result.answer.value;
  assert.ok(playlist.startsWith(path.join(outputDir, 'clip')), playlist);
  assert.ok(fs.existsSync(playlist));

  const events = result.events;
  assert.ok(events.length >= 2, `only ${events.length} events`);
  for (const event of events) {
    assert.deepEqual(event.keys, ['task_id', 'stage', 'progress']);
    assert.equal(event.task_id, 'e2e-task');
    assert.ok(event.stage === 'Slicing' || event.stage === 'Encryption', event.stage);
    assert.equal(typeof event.progress, 'number');
  }
  const stages = events.map((e) => e.stage);
  assert.ok(stages.includes('Encryption'));
  assert.ok(stages.lastIndexOf('Slicing') < stages.indexOf('Encryption'), 'slicing reports come first');
  const encryption = events.filter((e) => e.stage === 'Encryption').map((e) => e.progress);
  assert.deepEqual(encryption, [...encryption].sort((a, b) => a - b), 'encryption reports in the order sent');
  assert.equal(encryption.at(-1), 100);
});

test('the help opens in the default browser and a screenshot is kept', async () => {
  // The real page shows its menu after its start-up sequence.
  const hasMenu = await driver.executeScript('return Boolean(document.getElementById("main-menu"))');
  if (hasMenu) {
    await waitFor('the main menu', () => driver.executeScript(`
      const menu = document.getElementById('main-menu');
      return getComputedStyle(menu).display !== 'none' && Number(getComputedStyle(menu).opacity) > 0.99;`), 10000);
    const before = recordedUrls().length;
    const help = await driver.findElements(By.css('.menu-item[data-target="help"]'));
    if (help.length === 1 && helpUrl) {
      await help[0].click();
      const urls = await waitFor('the help address', () => {
        const seen = recordedUrls();
        return seen.length > before ? seen : null;
      });
      assert.equal(urls.at(-1), helpUrl);
      assert.equal(await driver.getCurrentUrl(), 'kelm://localhost/index.html');
    }
  }
  // Kept once the page shows.
  await keepWindowPicture(path.join(artifactDir, 'window.png'), 'the page to be painted', 40000, 500);
  try {
    // The whole screen as well, with the window's frame as the user sees it.
    execFileSync('import', ['-window', 'root', path.join(artifactDir, 'screen.png')]);
  } catch { /* ImageMagick is optional here */ }
  const innerSize = () => driver.executeScript('return [window.innerWidth, window.innerHeight]');
  assert.deepEqual(await innerSize(), [800, 700]);
  // It cannot be made smaller than 400 x 300, and grows freely.
  await driver.manage().window().setRect({ width: 200, height: 150 });
  const smallest = await waitFor('the window to shrink', async () => {
    const size = await innerSize();
    return size[0] < 800 ? size : null;
  });
  assert.deepEqual(smallest, [400, 300]);
  await driver.manage().window().setRect({ width: 1000, height: 900 });
  await waitFor('the window to grow', async () => (await innerSize())[0] === 1000);
  await driver.manage().window().setRect({ width: 800, height: 700 });
  await waitFor('the window to return to its size', async () => (await innerSize())[0] === 800);
});

test('native dialogs answer the page', async () => {
  // Finds the dialog by its title, gives it the keyboard and presses `keys`.
  const answer = async (title, keys, text) => {
    const id = await waitFor(`the dialog "${title}"`, () => {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).toString().split('\n')[0] || null;
      } catch {
        return null;  // not shown yet
      }
    });
    await sleep(200);
    execFileSync('xdotool', ['windowfocus', '--sync', id]);
    if (text) execFileSync('xdotool', ['type', '--delay', '20', text]);
    for (const key of keys) execFileSync('xdotool', ['key', key]);
  };
  const settle = (name) => waitFor(`the ${name} dialog's answer`, async () => {
    const state = await driver.executeScript(`return window.__dialogs[arguments[0]]`, name);
    return state && state.done ? state : null;
  });
  await driver.executeScript(`window.__dialogs = {};
    window.__track = (name, promise) => { window.__dialogs[name] = { done: false };
      promise.then((value) => { window.__dialogs[name] = { done: true, value }; },
                   (error) => { window.__dialogs[name] = { done: true, error: String(error) }; }); };`);

  const confirmOptions = { title: 'KELM confirm', kind: 'warning', okLabel: '作废', cancelLabel: '不作废' };
  await driver.executeScript(`__track('yes', kelm.dialog.confirm('作废?', arguments[0]))`, confirmOptions);
  await answer('KELM confirm', ['Return']);
  assert.deepEqual(await settle('yes'), { done: true, value: true });
  await driver.executeScript(`__track('no', kelm.dialog.confirm('作废?', arguments[0]))`, confirmOptions);
  await answer('KELM confirm', ['Escape']);
  assert.deepEqual(await settle('no'), { done: true, value: false });

  // The page's own confirm and alert are the native ones; alert does not wait.
  const kinds = await driver.executeScript(`const answer = window.confirm('sure?');
    __track('native', answer);
    const before = Date.now(); const alertAnswer = window.alert('hello');
    return { promise: answer instanceof Promise, alertAnswer: alertAnswer === undefined, quick: Date.now() - before < 100 };`);
  assert.deepEqual(kinds, { promise: true, alertAnswer: true, quick: true });
  await answer('Kelmora maker 1.0.0', ['Return']);  // one of the two boxes
  await answer('Kelmora maker 1.0.0', ['Return']);  // and the other
  assert.equal((await settle('native')).done, true);

  // Typing into the file chooser is not reliable without a window manager:
  // closing it shows the page's "nothing chosen" answer.
  const openOptions = { title: 'KELM open', multiple: false, directory: false,
    filters: [{ name: 'MP4 Files', extensions: ['mp4'] }] };
  await driver.executeScript(`__track('closed', kelm.dialog.open(arguments[0]))`, openOptions);
  await answer('KELM open', ['Escape']);
  assert.deepEqual(await settle('closed'), { done: true, value: null });
});

test('web links go to the default handler and the window keeps the page', async () => {
  const earlier = recordedUrls().length;
  await driver.executeScript(`
    window.__samePage = true;
    const add = (id, href, target) => { const a = document.createElement('a'); a.id = id; a.href = href;
      if (target) a.target = target; a.textContent = id; a.style.cssText =
        'position:fixed;left:10px;z-index:99999;display:block;background:#fff;top:' + (10 + 30 * document.querySelectorAll('[data-test-link]').length) + 'px';
      a.dataset.testLink = '1'; document.body.appendChild(a); };
    add('file-link', 'file:///etc/hostname', '_blank');
    add('blank-link', 'https://example.com/kelm-e2e-blank', '_blank');
    add('ctrl-link', 'https://example.com/kelm-e2e-ctrl');
    add('plain-link', 'https://example.com/kelm-e2e-plain');`);
  await driver.findElement(By.id('file-link')).click();
  await driver.findElement(By.id('blank-link')).click();
  // A plain web link without target stays with the page, whose navigation is refused.
  await driver.findElement(By.id('plain-link')).click();
  // Ctrl-click (WebDriver's key actions are slow here; the interception only reads the event).
  await driver.executeScript(`document.getElementById('ctrl-link').dispatchEvent(
    new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: true }));`);
  // A window opened by script without a click is neither shown nor handed on.
  const popup = await driver.executeScript(`return window.open(arguments[0] + '/popup', '_blank');`, foreignOrigin);
  assert.equal(popup, null);

  await waitFor('the default handler to be called', () => recordedUrls().length >= earlier + 2);
  await sleep(300);
  assert.deepEqual(recordedUrls().slice(earlier),
    ['https://example.com/kelm-e2e-blank', 'https://example.com/kelm-e2e-ctrl']);
  assert.equal(await driver.getCurrentUrl(), 'kelm://localhost/index.html');
  assert.equal(await driver.executeScript('return window.__samePage === true'), true);
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  assert.deepEqual(foreignRequests, [], 'the popup was not loaded in the program');
  await driver.executeScript(`document.querySelectorAll('[data-test-link]').forEach((a) => a.remove());`);
});

test('a foreign origin cannot load and so cannot reach the bridge', async () => {
  await driver.executeScript(`
    window.__samePage = true;
    const frame = document.createElement('iframe');
    frame.src = arguments[0] + '/frame.html';
    document.body.appendChild(frame);`, foreignOrigin);
  await driver.executeScript('location.href = arguments[0] + "/top.html";', foreignOrigin);
  await sleep(800);
  assert.deepEqual(foreignRequests, [], 'no request reached the foreign server');
  assert.equal(await driver.getCurrentUrl(), 'kelm://localhost/index.html');
  assert.equal(await driver.executeScript('return window.__samePage === true'), true);
  // A frame of the page itself gets no interface: it is injected into the top frame only.
  const frameHasInterface = await inPage(`
    const frame = document.createElement('iframe');
    frame.src = '/index.html';
    frame.onload = () => done(Boolean(frame.contentWindow.kelm));
    document.body.appendChild(frame);`);
  assert.equal(frameHasInterface, false);
  await driver.executeScript(`document.querySelectorAll('iframe').forEach((f) => f.remove());`);
});

// Last: it closes the window and so ends the program.
test('closing the window during a job ends the program and leaves no FFmpeg, work folder or package files', async () => {
  const fixture = path.join(workDir, 'feed.mp4');
  makeFixture(fixture, 2);
  const fifo = path.join(workDir, 'slow-input.mp4');
  execFileSync('mkfifo', [fifo]);
  const [program] = childrenOf(driverProcess.pid).filter((pid) =>
    fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === binary);
  assert.ok(program, 'the program runs under WebKitWebDriver');

  await driver.executeScript(`window.kelm.core.invoke('process_mp4', { mp4File: arguments[0],
      outputDir: arguments[1], segmentDuration: 1, controlJson: '{}', taskId: 'closing' });`,
  fifo, path.join(workDir, 'out-closing'));
  // The slicer reads the pipe; with its writer kept open, it waits there for more.
  const fd = await waitFor('the slicer to open its input', () => {
    try {
      return fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    } catch {
      return null;  // no reader yet
    }
  });
  try {
    fs.writeSync(fd, fs.readFileSync(fixture).subarray(0, 4096));
  } catch { /* the pipe is full: the slicer is busy reading */ }
  await waitFor('the slicer to wait on the input', () =>
    processesWith(fifo).some((p) => p.commandLine.includes('hls')), 15000);
  assert.ok(fs.readdirSync(programTmp).length > 0, 'the job made its work folder');

  await driver.close();
  await waitFor('the program to end', () => !fs.existsSync(`/proc/${program}`) ||
    fs.readFileSync(`/proc/${program}/stat`, 'utf8').includes(') Z'), 10000);
  await waitFor('FFmpeg to be gone', () => processesWith(fifo).length === 0, 5000);
  fs.closeSync(fd);
  assert.deepEqual(fs.readdirSync(programTmp), [], 'no work folder is left behind');
  // The job was cancelled and cleaned up before the program ended: no staging
  // folder or partial segment, and no package folder it had made.
  assert.ok(!fs.existsSync(path.join(workDir, 'out-closing')), 'no package folder is left behind');
});
