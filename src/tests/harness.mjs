// Shared set-up for the page tests (and the page benchmark): a loopback
// server for src/, Debian's Chromium through Playwright, and a fake
// `window.kelm` that records every call and lets the test answer it and send
// events.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SRC_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const HELP_URL = 'https://help.example.com/kelm/';
// 2025-03-01 08:00 in Shanghai (UTC+8), where the tests' browser lives.
export const CLOCK_START = new Date('2025-03-01T00:00:00.000Z');
export const TIMEZONE = 'Asia/Shanghai';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export async function startServer() {
  const server = http.createServer(async (request, response) => {
    const name = new URL(request.url, 'http://localhost').pathname;
    const file = name === '/' ? 'index.html' : name.slice(1);
    if (!['index.html', 'main.js', 'styles.css'].includes(file)) {
      response.writeHead(404).end();
      return;
    }
    let body = await fs.readFile(path.join(SRC_DIR, file), 'utf8');
    body = body.replaceAll('__KELM_HELP_URL__', HELP_URL);
    response.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(file)] });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Runs in the page before its own script. Commands without an automatic
// answer stay pending until the test answers them by call number.
function installFakeShell(options) {
  const calls = [];
  const pending = new Map();
  let listeners = [];
  const dialogAnswers = [];
  const confirmAnswers = [];
  const autoAnswers = options.autoAnswers;
  const record = (entry) => { entry.seq = calls.length; calls.push(entry); return entry.seq; };
  const fromQueue = (queue, fallback) => {
    const next = queue.length ? queue.shift() : fallback;
    return next && 'error' in next ? Promise.reject(next.error) : Promise.resolve(next?.value ?? null);
  };

  const shell = {
    core: {
      invoke(command, args) {
        const seq = record({ kind: 'invoke', command, args: JSON.parse(JSON.stringify(args ?? {})) });
        if (command in autoAnswers) {
          const auto = autoAnswers[command];
          return 'error' in auto ? Promise.reject(auto.error) : Promise.resolve(auto.value);
        }
        return new Promise((resolve, reject) => pending.set(seq, { resolve, reject }));
      },
    },
    event: {
      listen(name, handler) {
        if (options.listenFails) return Promise.reject('listen failed');
        record({ kind: 'listen', name });
        const entry = { name, handler };
        listeners.push(entry);
        return Promise.resolve(() => { listeners = listeners.filter((e) => e !== entry); });
      },
    },
    dialog: {
      open(opts) {
        record({ kind: 'open', opts });
        return fromQueue(dialogAnswers, null);
      },
      confirm(message, opts) {
        record({ kind: 'confirm', message, opts });
        return fromQueue(confirmAnswers, { value: false });
      },
      message() { return Promise.resolve(); },
      ask() { return Promise.resolve(false); },
      save() { return Promise.resolve(null); },
    },
    opener: {},
  };
  if (!options.noShell) window.kelm = shell;

  window.__fake = {
    calls,
    invokes: (command) => calls.filter((c) => c.kind === 'invoke' && (!command || c.command === command)),
    answer(seq, outcome) {
      const waiter = pending.get(seq);
      if (!waiter) throw new Error(`no pending call ${seq}`);
      pending.delete(seq);
      if ('error' in outcome) waiter.reject(outcome.error);
      else waiter.resolve(outcome.value);
    },
    emit(name, payload) {
      for (const entry of listeners.slice()) if (entry.name === name) entry.handler({ payload });
    },
    listenerCount: (name) => listeners.filter((e) => e.name === name).length,
    queueDialog: (outcome) => dialogAnswers.push(outcome),
    queueConfirm: (outcome) => confirmAnswers.push(outcome),
    setAuto: (command, outcome) => { autoAnswers[command] = outcome; },
  };
}

const DEFAULT_AUTO = {
  interrupt_operation: { value: null },
  interrupt_task_operation: { value: null },
  reset_operation: { value: null },
};

// Opens the page with the fake shell and a paused clock; `ready` runs the
// start-up to the main menu.
export async function openPage(browser, serverUrl, {
  colorScheme = 'light', viewport = { width: 900, height: 800 }, ready = true, shell = {},
  still = true,
} = {}) {
  const context = await browser.newContext({ timezoneId: TIMEZONE, colorScheme, viewport });
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.clock.install({ time: new Date(CLOCK_START.getTime() - 60_000) });
  await page.clock.pauseAt(CLOCK_START);
  await page.addInitScript(installFakeShell, {
    autoAnswers: { ...DEFAULT_AUTO, ...(shell.autoAnswers ?? {}) },
    listenFails: Boolean(shell.listenFails),
    noShell: Boolean(shell.noShell),
  });
  await page.goto(serverUrl);
  // Entry animations make every click wait for the element to stand still;
  // functional tests switch them off (the look test keeps them).
  if (still) {
    await page.addStyleTag({ content: '*, *::before, *::after { animation-duration: 0s !important; '
      + 'animation-delay: 0s !important; transition-duration: 0s !important; transition-delay: 0s !important; }' });
  }
  const kit = makeKit(page, context, consoleLines, pageErrors);
  if (ready) await kit.boot();
  return kit;
}

function makeKit(page, context, consoleLines, pageErrors) {
  const kit = {
    page,
    context,
    consoleLines,
    pageErrors,
    // Every test ends here: an uncaught error in the page fails it.
    async close() {
      await context.close();
      if (pageErrors.length) throw new Error(`page errors: ${pageErrors.map((e) => e.message).join('; ')}`);
    },
    // Runs the start-up to the menu, then lets time flow again.
    async boot() {
      await page.clock.runFor(3200);
      await page.clock.resume();
    },
    // Lets pending promise chains in the page run.
    settle: () => page.evaluate(() => new Promise((r) => queueMicrotask(r))),
    calls: () => page.evaluate(() => window.__fake.calls),
    invokes: (command) => page.evaluate((c) => window.__fake.invokes(c), command),
    async answer(seq, outcome) {
      await page.evaluate(([s, o]) => window.__fake.answer(s, o), [seq, outcome]);
      await kit.settle();
    },
    async emit(payload) {
      await page.evaluate((p) => window.__fake.emit('progress-update', p), payload);
    },
    queueDialog: (outcome) => page.evaluate((o) => window.__fake.queueDialog(o), outcome),
    queueConfirm: (outcome) => page.evaluate((o) => window.__fake.queueConfirm(o), outcome),
    setAuto: (command, outcome) => page.evaluate(([c, o]) => window.__fake.setAuto(c, o), [command, outcome]),
    text: (selector) => page.locator(selector).textContent(),
    async waitFor(predicate, arg, what = 'condition') {
      for (let i = 0; i < 200; i += 1) {
        if (await page.evaluate(predicate, arg)) return;
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error(`timed out waiting for ${what}`);
    },
    async waitForInvokes(command, count) {
      await kit.waitFor(([c, n]) => window.__fake.invokes(c).length >= n, [command, count],
        `${count} ${command} call(s)`);
      return kit.invokes(command);
    },
  };
  return kit;
}

// Single-file screen with both paths chosen through the (fake) dialogs.
export async function openSingleScreen(kit, { mp4 = '/videos/clip.mp4', out = '/out' } = {}) {
  await kit.page.click('.menu-item[data-target="single-media"]');
  await kit.queueDialog({ value: mp4 });
  await kit.page.click('#select-mp4-btn');
  await kit.queueDialog({ value: out });
  await kit.page.click('#select-output-btn');
  await kit.waitFor(() => !document.getElementById('start-btn').disabled, null, 'start enabled');
}

// Batch screen with an output folder and the given files added.
export async function openBatchScreen(kit, files, { out = '/out' } = {}) {
  await kit.page.click('.menu-item[data-target="batch-media"]');
  if (out !== null) {
    await kit.queueDialog({ value: out });
    await kit.page.click('#select-batch-output-btn');
    await kit.waitFor((o) => document.getElementById('batch-output-dir').value === o, out, 'folder');
  }
  if (files.length) {
    await kit.queueDialog({ value: files });
    await kit.page.click('#add-files-btn');
    await kit.waitFor((n) => document.querySelectorAll('.task-item').length === n, files.length, 'rows');
  }
}

// Rows as the user sees them.
export function readRows(page) {
  return page.$$eval('.task-item', (rows) => rows.map((row) => ({
    id: row.dataset.taskId,
    name: row.querySelector('.task-filename').textContent,
    status: row.querySelector('.task-status').textContent,
    percents: [...row.querySelectorAll('.progress-mini-percent')].map((e) => e.textContent),
    startOff: row.querySelector('.task-btn.start').disabled,
    cancelOff: row.querySelector('.task-btn.cancel').disabled,
    deleteOff: row.querySelector('.task-btn.delete').disabled,
  })));
}

export function readStats(page) {
  return page.$$eval(['#total-tasks', '#completed-tasks', '#processing-tasks'].join(','),
    (els) => els.map((e) => Number(e.textContent)));
}
