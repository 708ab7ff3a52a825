// Page benchmark in the real window program (WebKitGTK): 1,000 batch tasks
// listed, progress events delivered to them the way the back end delivers
// them, and the median time the page takes per event (the listeners' work
// plus the style and layout it causes), measured inside the page. The same
// scenarios as progress_bench.mjs, which measures Chromium.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" node bench/page/progress_bench_webkit.mjs BUILD/kelm [events]
//
// Tasks are added through the native file dialog (answered by the stand-in
// file chooser of the window tests). Their inputs are named pipes: the jobs
// that get a worker wait on them and the rest wait for a worker, so every
// started task stays running while the events arrive.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { removeWorkDir, startFileChooser, startSession, waitFor } from '../../app/tests/e2e_support.mjs';

const binary = path.resolve(process.argv[2] || 'build/kelm');
const EVENTS = Number(process.argv[3]) || 3000;
const TASKS = 1000;
const TARGET_MS = 2;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Runs in the page: delivers `events` progress events to the running tasks.
function measure(events) {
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
    window.__KELM_INTERNAL__.deliver('progress-update', payloadText);
    const t1 = performance.now();
    void document.body.offsetHeight; // style and layout caused by the event
    const t2 = performance.now();
    handlerOnly.push(t1 - t0);
    withLayout.push(t2 - t0);
  }
  return { running: ids.length, handlerOnly, withLayout };
}

async function scenario(desktop, workDir, pipes, threads) {
  const env = { ...process.env, ...desktop.env, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', TMPDIR: workDir };
  const session = await startSession({ webdriverBinary: 'WebKitWebDriver', binary, env, scriptTimeoutMs: 120000 });
  const { driver } = session;
  try {
    await waitFor('the main menu', () => driver.executeScript(
      'return getComputedStyle(document.getElementById("main-menu")).display !== "none"'), 20000);
    await driver.executeScript('document.querySelector(\'.menu-item[data-target="batch-media"]\').click()');
    desktop.portal.answer([workDir]);
    await driver.executeScript('document.getElementById("select-batch-output-btn").click()');
    await waitFor('the output folder', () => driver.executeScript('return document.getElementById("batch-output-dir").value !== ""'));
    desktop.portal.answer(pipes);
    await driver.executeScript('document.getElementById("add-files-btn").click()');
    await waitFor('the tasks', () => driver.executeScript(
      'return document.querySelectorAll(".task-item").length === arguments[0]', TASKS), 60000);
    await driver.executeScript(`const field = document.getElementById('thread-count');
      field.value = String(arguments[0]); document.getElementById('batch-start-btn').click();`, threads);
    await waitFor('the tasks to run', () => driver.executeScript(
      'return document.getElementById("processing-tasks").textContent === String(arguments[0])', Math.min(threads, TASKS)), 60000);
    const result = await driver.executeScript(`return (${measure})(arguments[0]);`, EVENTS);
    return {
      threads,
      running: result.running,
      handlerMedian: median(result.handlerOnly),
      median: median(result.withLayout),
      p95: [...result.withLayout].sort((a, b) => a - b)[Math.floor(result.withLayout.length * 0.95)],
    };
  } finally {
    await session.end(workDir);
    // Blocked FFmpeg processes, if any outlived the program, get their end of file.
    for (const pipe of pipes.slice(0, 16)) {
      try {
        fs.closeSync(fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
      } catch { /* no reader */ }
    }
  }
}

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-bench-webkit-'));
const desktop = await startFileChooser({ workDir });
try {
  const pipes = Array.from({ length: TASKS }, (_, i) => path.join(workDir, `part-${String(i).padStart(4, '0')}.mp4`));
  for (const pipe of pipes) execFileSync('mkfifo', [pipe]);
  console.log(`WebKitGTK (${binary}): ${TASKS} tasks listed, ${EVENTS} progress events per scenario`);
  let worst = 0;
  for (const threads of [8, TASKS]) {
    const r = await scenario(desktop, workDir, pipes, threads);
    worst = Math.max(worst, r.median);
    console.log(`thread count ${String(threads).padStart(4)} (${r.running} running, one listener each): `
      + `median ${r.median.toFixed(3)} ms per event (listeners alone ${r.handlerMedian.toFixed(3)} ms), `
      + `p95 ${r.p95.toFixed(3)} ms`);
  }
  console.log(`median per event, worst scenario: ${worst.toFixed(3)} ms (target under ${TARGET_MS} ms)`);
} finally {
  await desktop.stop();
  removeWorkDir(workDir);
}
