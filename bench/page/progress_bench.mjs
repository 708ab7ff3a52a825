// Page benchmark: 1,000 batch tasks listed, progress events sent to them, and
// the median time the page takes per event (the listeners' work plus the
// style and layout it causes), measured inside the page.
//
//   node bench/page/progress_bench.mjs [events per scenario]
import { launchBrowser, startServer } from '../../src/tests/harness.mjs';
import { measureEvents, runScenarios, summarise } from './measure.mjs';

const TASKS = 1000;
const EVENTS = Number(process.argv[2]) || 3000;
const TARGET_MS = 2;

// A stand-in for the shell's interface: jobs never end, dialogs answer from
// a queue, and events are delivered as the shell does (payload parsed once,
// then every listener of the name called).
function fakeShell() {
  const listeners = new Map();
  let nextId = 1;
  const dialogAnswers = [];
  let jobs = 0;
  window.kelm = {
    core: {
      invoke(command) {
        if (command === 'process_mp4') { jobs += 1; return new Promise(() => {}); }
        return Promise.resolve(null);
      },
    },
    event: {
      listen(name, handler) {
        const id = nextId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return Promise.resolve(() => listeners.get(name).delete(id));
      },
    },
    dialog: {
      open: () => Promise.resolve(dialogAnswers.shift() ?? null),
      confirm: () => Promise.resolve(false),
    },
  };
  window.__bench = {
    queueDialog: (value) => dialogAnswers.push(value),
    jobs: () => jobs,
    deliver(name, payloadText) {
      const payload = JSON.parse(payloadText);
      for (const handler of Array.from(listeners.get(name)?.values() ?? [])) handler({ payload });
    },
  };
}

async function scenario(browser, url, threads) {
  const page = await browser.newPage({ viewport: { width: 900, height: 800 } });
  await page.addInitScript(fakeShell);
  await page.goto(url);
  await page.waitForSelector('#main-menu', { state: 'visible', timeout: 10_000 });
  await page.click('.menu-item[data-target="batch-media"]');
  await page.evaluate((n) => {
    window.__bench.queueDialog('/srv/hls');
    window.__bench.queueDialog(Array.from({ length: n }, (_, i) => `/videos/part-${String(i).padStart(4, '0')}.mp4`));
  }, TASKS);
  await page.click('#select-batch-output-btn');
  await page.click('#add-files-btn');
  await page.waitForFunction((n) => document.querySelectorAll('.task-item').length === n, TASKS);
  await page.fill('#thread-count', String(threads));
  await page.click('#batch-start-btn');
  await page.waitForFunction((n) => window.__bench.jobs() === n, Math.min(threads, TASKS));

  const result = await page.evaluate(measureEvents, { events: EVENTS, deliverer: '__bench' });
  await page.close();
  return summarise(threads, result);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  console.log(`${TASKS} tasks listed, ${EVENTS} progress events per scenario`);
  await runScenarios(TASKS, TARGET_MS, (threads) => scenario(browser, server.url, threads));
} finally {
  await browser.close();
  await server.close();
}
