// Page benchmark: 1,000 batch tasks listed, progress events sent to them, and
// the median time the page takes per event (the listeners' work plus the
// style and layout it causes), measured inside the page.
//
//   node bench/page/progress_bench.mjs [events per scenario]
import { launchBrowser, startServer } from '../../src/tests/harness.mjs';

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

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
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

  const result = await page.evaluate((events) => {
    // The user watches the list: its first rows are on screen.
    document.getElementById('task-list').scrollIntoView();
    const ids = [...document.querySelectorAll('.task-item')]
      .filter((row) => row.querySelector('.task-status').textContent === '处理中')
      .map((row) => row.dataset.taskId);
    const handlerOnly = [];
    const withLayout = [];
    for (let i = 0; i < events; i += 1) {
      const payloadText = JSON.stringify({
        task_id: ids[i % ids.length],
        stage: i % 2 ? 'Encryption' : 'Slicing',
        progress: (i * 7.3) % 100,
      });
      const t0 = performance.now();
      window.__bench.deliver('progress-update', payloadText);
      const t1 = performance.now();
      void document.body.offsetHeight; // style and layout caused by the event
      const t2 = performance.now();
      handlerOnly.push(t1 - t0);
      withLayout.push(t2 - t0);
    }
    return { running: ids.length, handlerOnly, withLayout };
  }, EVENTS);
  await page.close();
  return {
    threads,
    running: result.running,
    handlerMedian: median(result.handlerOnly),
    median: median(result.withLayout),
    p95: [...result.withLayout].sort((a, b) => a - b)[Math.floor(result.withLayout.length * 0.95)],
  };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  console.log(`${TASKS} tasks listed, ${EVENTS} progress events per scenario`);
  let worst = 0;
  for (const threads of [8, TASKS]) {
    const r = await scenario(browser, server.url, threads);
    worst = Math.max(worst, r.median);
    console.log(`thread count ${String(threads).padStart(4)} (${r.running} running, one listener each): `
      + `median ${r.median.toFixed(3)} ms per event (listeners alone ${r.handlerMedian.toFixed(3)} ms), `
      + `p95 ${r.p95.toFixed(3)} ms`);
  }
  console.log(`median per event, worst scenario: ${worst.toFixed(3)} ms (target under ${TARGET_MS} ms)`);
} finally {
  await browser.close();
  await server.close();
}
