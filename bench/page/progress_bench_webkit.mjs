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
import { measureEvents, runScenarios, summarise } from './measure.mjs';

const binary = path.resolve(process.argv[2] || 'build/kelm');
const EVENTS = Number(process.argv[3]) || 3000;
const TASKS = 1000;
const TARGET_MS = 2;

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
    const result = await driver.executeScript(`return (${measureEvents})(arguments[0]);`,
      { events: EVENTS, deliverer: '__KELM_INTERNAL__' });
    return summarise(threads, result);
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
  await runScenarios(TASKS, TARGET_MS, (threads) => scenario(desktop, workDir, pipes, threads));
} finally {
  await desktop.stop();
  removeWorkDir(workDir);
}
