// What both page benchmarks share: the measuring loop that runs inside the page
// and the summary they print.

// Runs in the page: delivers `events` progress events to the running tasks
// through `window[deliverer].deliver` and times each, with and without the
// style and layout it causes.
export function measureEvents({ events, deliverer }) {
  document.getElementById('task-list').scrollIntoView();  // the user watches the list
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
    window[deliverer].deliver('progress-update', payloadText);
    const t1 = performance.now();
    void document.body.offsetHeight; // style and layout caused by the event
    const t2 = performance.now();
    handlerOnly.push(t1 - t0);
    withLayout.push(t2 - t0);
  }
  return { running: ids.length, handlerOnly, withLayout };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export function summarise(threads, result) {
  return {
    threads,
    running: result.running,
    handlerMedian: median(result.handlerOnly),
    median: median(result.withLayout),
    p95: [...result.withLayout].sort((a, b) => a - b)[Math.floor(result.withLayout.length * 0.95)],
  };
}

// Runs `scenario(threads)` for a few and a thousand running tasks and prints them.
export async function runScenarios(tasks, targetMs, scenario) {
  let worst = 0;
  for (const threads of [8, tasks]) {
    const r = await scenario(threads);
    worst = Math.max(worst, r.median);
    console.log(`thread count ${String(threads).padStart(4)} (${r.running} running, one listener each): `
      + `median ${r.median.toFixed(3)} ms per event (listeners alone ${r.handlerMedian.toFixed(3)} ms), `
      + `p95 ${r.p95.toFixed(3)} ms`);
  }
  console.log(`median per event, worst scenario: ${worst.toFixed(3)} ms (target under ${targetMs} ms)`);
}
