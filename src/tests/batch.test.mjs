// Batch screen: grouping, per-task start/cancel/delete, statistics, the
// time window, progress routing and the run/cancel rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openPage, openBatchScreen, readRows, readStats,
} from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const files = (prefix, n) => Array.from({ length: n }, (_, i) => `/v/${prefix}${i + 1}.mp4`);
const INTERRUPTED = { error: '操作被用户中断' };

async function addFiles(kit, paths) {
  const before = await kit.page.locator('.task-item').count();
  await kit.queueDialog({ value: paths });
  await kit.page.click('#add-files-btn');
  await kit.waitFor((n) => document.querySelectorAll('.task-item').length === n, before + paths.length, 'rows');
}

async function rowOf(kit, id) {
  return (await readRows(kit.page)).find((r) => r.id === id);
}

const clickTask = (kit, id, action) => kit.page.click(`.task-item[data-task-id="${id}"] .task-btn.${action}`);

const consoleHas = (kit, type, text) => kit.consoleLines.some((l) => l.type === type && l.text === text);

test('runs waiting tasks in groups of the thread count', async (t) => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, []);
  let sent = 0;
  const cases = [
    // thread-count field, expected group sizes over five waiting tasks
    ['2', [2, 2, 1]],
    ['3', [3, 2]],
    ['', [2, 2, 1]],
    ['0', [2, 2, 1]],
    ['-3', [2, 2, 1]],
    ['0.5', [2, 2, 1]],
    ['9', [5]],
  ];
  for (const [index, [threads, groups]] of cases.entries()) {
    await t.test(`thread count "${threads}"`, async () => {
      const paths = files(`run${index}-`, 5);
      await addFiles(kit, paths);
      await kit.page.fill('#thread-count', threads);
      await kit.page.click('#batch-start-btn');
      assert.equal(await kit.page.isDisabled('#batch-start-btn'), true);
      assert.equal(await kit.page.isEnabled('#batch-cancel-btn'), true);
      let done = 0;
      for (const size of groups) {
        const calls = (await kit.waitForInvokes('process_mp4', sent + size)).slice(sent);
        assert.equal(calls.length, size, 'group size');
        assert.deepEqual(calls.map((c) => c.args.mp4File), paths.slice(done, done + size));
        const [, , processing] = await readStats(kit.page);
        assert.equal(processing, size);
        // A slot freed early stays empty until the whole group has ended.
        for (const [i, call] of calls.entries()) {
          await kit.answer(call.seq, i === 0 ? { value: 'ok' } : { error: `bad ${i}` });
          if (i < calls.length - 1) {
            assert.equal((await kit.invokes('process_mp4')).length, sent + size, 'no early start');
          }
        }
        sent += size;
        done += size;
      }
      assert.equal((await kit.invokes('process_mp4')).length, sent, 'nothing more sent');
      assert.equal(await kit.page.isEnabled('#batch-start-btn'), true);
      assert.equal(await kit.page.isDisabled('#batch-cancel-btn'), true);
      assert.ok(consoleHas(kit, 'log', '批量处理状态: 批量处理完成'));
    });
  }
  // Failed tasks from earlier runs are not run again by a run.
  const calls = await kit.invokes('process_mp4');
  assert.equal(new Set(calls.map((c) => c.args.taskId)).size, calls.length);
  const rows = await readRows(kit.page);
  const completed = rows.filter((r) => r.status === '已完成').length;
  assert.deepEqual(await readStats(kit.page), [35, completed, 0]);
  assert.ok(rows.some((r) => r.status === '错误: bad 1'));
  assert.deepEqual(await kit.invokes('reset_operation'), []);
  await kit.close();
});

test('job arguments, ids and statistics', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, ['C:\\in\\a.mp4', '/in/a.mp4'], { out: 'D:\\out' });
  await kit.page.fill('#batch-domain-whitelist', ' a.com ,, b.com ');
  await kit.page.fill('#batch-segment-duration', '6.9');
  const rows = await readRows(kit.page);
  assert.deepEqual(rows.map((r) => [r.name, r.status, r.percents]), [
    ['a.mp4', '等待处理', ['0.0%', '0.0%']],
    ['a.mp4', '等待处理', ['0.0%', '0.0%']],
  ]);
  assert.notEqual(rows[0].id, rows[1].id);
  for (const row of rows) assert.match(row.id, /^\d+(\.\d+)?$/);
  assert.deepEqual(await readStats(kit.page), [2, 0, 0]);
  await kit.page.click('#batch-start-btn');
  const calls = await kit.waitForInvokes('process_mp4', 2);
  const json = JSON.parse(calls[0].args.controlJson);
  assert.deepEqual(calls[0].args, {
    mp4File: 'C:\\in\\a.mp4', outputDir: 'D:\\out', segmentDuration: 6,
    controlJson: calls[0].args.controlJson, taskId: rows[0].id,
  });
  assert.deepEqual(Object.keys(json), ['domain_whitelist', 'auth_time', 'other_info']);
  assert.deepEqual([json.domain_whitelist, json.auth_time, json.other_info.segment_duration], [['a.com', 'b.com'], null, 6]);
  assert.equal(calls[1].args.taskId, rows[1].id);
  assert.deepEqual(await readStats(kit.page), [2, 0, 2]);
  await kit.answer(calls[0].seq, { value: 'D:\\out\\a\\a.m3u8' });
  assert.deepEqual(await readStats(kit.page), [2, 1, 1]);
  assert.deepEqual((await rowOf(kit, rows[0].id)).percents, ['100.0%', '100.0%']);
  await kit.close();
});

test('ids stay distinct when many files are added in the same millisecond', async () => {
  const kit = await openPage(browser, server.url);
  await kit.page.clock.pauseAt(new Date('2025-03-01T03:00:00.000Z'));
  await openBatchScreen(kit, files('same', 300));
  const ids = (await readRows(kit.page)).map((r) => r.id);
  assert.equal(new Set(ids).size, 300);
  assert.ok(ids.every((id) => id !== 'single' && id !== '' && Number.isFinite(Number(id))));
  await kit.close();
});

test('progress events move only their own task', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, files('p', 3));
  const [a, b, c] = (await readRows(kit.page)).map((r) => r.id);
  await kit.page.click('#batch-start-btn');
  const calls = await kit.waitForInvokes('process_mp4', 2);
  const events = [
    [{ task_id: a, stage: 'Slicing', progress: 33.33 }, [['33.3%', '0.0%'], ['0.0%', '0.0%']]],
    [{ task_id: b, stage: 'Encryption', progress: 12.5 }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
    [{ task_id: 'single', stage: 'Slicing', progress: 99 }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
    [{ task_id: c, stage: 'Slicing', progress: 50 }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
    [{ task_id: '', stage: 'Slicing', progress: 70 }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
    // Values that are not numbers are ignored (null stands for one not finite).
    [{ task_id: a, stage: 'Slicing', progress: null }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
    [{ task_id: b, stage: 'Encryption', progress: null }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
    [{ task_id: b, stage: 'Encryption', progress: '99' }, [['33.3%', '0.0%'], ['0.0%', '12.5%']]],
  ];
  for (const [payload, expected] of events) {
    await kit.emit(payload);
    const rows = await readRows(kit.page);
    assert.deepEqual(rows.slice(0, 2).map((r) => r.percents), expected, JSON.stringify(payload));
    assert.deepEqual(rows[2].percents, ['0.0%', '0.0%']);
  }
  assert.equal(await kit.text('#slicing-percent'), '0.0%', 'the single-file screen, without a job, takes none of them');
  const width = await kit.page.$eval(`.task-item[data-task-id="${a}"] .progress-mini-fill`, (e) => e.style.width);
  assert.equal(width, '33.33%');
  // Each running task listens while its job runs; the single-file screen keeps its own.
  assert.equal(await kit.page.evaluate(() => window.__fake.listenerCount('progress-update')), 3);
  await kit.answer(calls[0].seq, { value: 'ok' });
  await kit.answer(calls[1].seq, { value: 'ok' });
  assert.equal(await kit.page.evaluate(() => window.__fake.listenerCount('progress-update')), 2);
  await kit.close();
});

test('task buttons: start, cancel, delete', async (t) => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, files('t', 3), { out: null });
  const [a, b, c] = (await readRows(kit.page)).map((r) => r.id);

  await t.test('▶ starts a waiting task at once, even without an output folder', async () => {
    await clickTask(kit, a, 'start');
    const [call] = await kit.waitForInvokes('process_mp4', 1);
    assert.deepEqual([call.args.taskId, call.args.outputDir], [a, '']);
    const row = await rowOf(kit, a);
    assert.deepEqual([row.status, row.startOff, row.cancelOff, row.deleteOff], ['处理中', true, false, true]);
    assert.deepEqual(await readStats(kit.page), [3, 0, 1]);
  });

  await t.test('⏹ keeps a cancelled task out of reach until its job ends', async () => {
    await kit.emit({ task_id: a, stage: 'Slicing', progress: 40 });
    await clickTask(kit, a, 'cancel');
    await kit.waitFor((id) => window.__fake.invokes('interrupt_task_operation').some((x) => x.args.taskId === id), a);
    let row = await rowOf(kit, a);
    assert.deepEqual([row.status, row.percents, row.startOff, row.cancelOff, row.deleteOff],
      ['正在取消操作...', ['0.0%', '0.0%'], true, true, true]);
    // Late events of the cancelled job no longer move its bars.
    await kit.emit({ task_id: a, stage: 'Slicing', progress: 60 });
    assert.deepEqual((await rowOf(kit, a)).percents, ['0.0%', '0.0%']);
    // Nothing can start a second job for it meanwhile.
    await kit.page.evaluate((id) => window.startSingleTask(id), a);
    assert.equal((await kit.invokes('process_mp4')).length, 1);
    const job = (await kit.invokes('process_mp4'))[0];
    await kit.answer(job.seq, INTERRUPTED);
    row = await rowOf(kit, a);
    assert.deepEqual([row.status, row.percents, row.startOff, row.cancelOff, row.deleteOff],
      ['等待处理', ['0.0%', '0.0%'], false, true, false]);
    assert.deepEqual(await readStats(kit.page), [3, 0, 0]);
  });

  await t.test('⏹ whose call fails leaves the task running', async () => {
    await kit.setAuto('interrupt_task_operation', { error: 'no flag' });
    await clickTask(kit, b, 'start');
    await kit.waitForInvokes('process_mp4', 2);
    await clickTask(kit, b, 'cancel');
    await kit.waitFor(() => window.__fake.invokes('interrupt_task_operation').length === 2);
    await kit.settle();
    assert.equal((await rowOf(kit, b)).status, '处理中');
    assert.ok(consoleHas(kit, 'error', '批量处理错误: 取消任务失败: no flag'));
    const job = (await kit.invokes('process_mp4'))[1];
    await kit.answer(job.seq, { error: 'FFmpeg执行失败: <b>x</b>' });
  });

  await t.test('▶ on a failed task runs it again', async () => {
    let row = await rowOf(kit, b);
    assert.deepEqual([row.status, row.startOff, row.deleteOff], ['错误: FFmpeg执行失败: <b>x</b>', false, false]);
    assert.equal(await kit.page.locator('.task-list b').count(), 0);
    await clickTask(kit, b, 'start');
    const calls = await kit.waitForInvokes('process_mp4', 3);
    assert.equal(calls[2].args.taskId, b);
    row = await rowOf(kit, b);
    assert.equal(row.status, '处理中');
    await kit.answer(calls[2].seq, { value: 'ok' });
    row = await rowOf(kit, b);
    assert.deepEqual([row.status, row.startOff, row.cancelOff, row.deleteOff], ['已完成', true, true, false]);
    assert.deepEqual(await readStats(kit.page), [3, 1, 0]);
  });

  await t.test('✕ removes the task; an empty list shows the empty state', async () => {
    for (const id of [a, b, c]) await clickTask(kit, id, 'delete');
    assert.deepEqual(await readRows(kit.page), []);
    assert.equal(await kit.text('#task-list .empty-state'), '暂无任务，请先添加文件');
    assert.deepEqual(await readStats(kit.page), [0, 0, 0]);
  });
  await kit.close();
});

test('a run skips tasks started with ▶ and tasks deleted meanwhile', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, files('d', 4));
  const [a, b, c, d] = (await readRows(kit.page)).map((r) => r.id);
  await kit.page.fill('#thread-count', '1');
  await kit.page.click('#batch-start-btn');
  let calls = await kit.waitForInvokes('process_mp4', 1);
  assert.equal(calls[0].args.taskId, a);
  await clickTask(kit, c, 'start');
  calls = await kit.waitForInvokes('process_mp4', 2);
  assert.equal(calls[1].args.taskId, c, '▶ starts beyond the thread count');
  await clickTask(kit, b, 'delete');
  await kit.answer(calls[0].seq, { value: 'ok' });
  await kit.answer(calls[1].seq, { value: 'ok' });
  calls = await kit.waitForInvokes('process_mp4', 3);
  assert.equal(calls[2].args.taskId, d, 'the deleted task and the ▶ task are skipped');
  await kit.answer(calls[2].seq, { value: 'ok' });
  assert.equal((await kit.invokes('process_mp4')).length, 3);
  assert.ok(consoleHas(kit, 'log', '批量处理状态: 批量处理完成'));
  await kit.close();
});

test('a cancelled run ends for good even when a new run starts at once', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, files('c', 3));
  const [a, b, c] = (await readRows(kit.page)).map((r) => r.id);
  await kit.page.fill('#thread-count', '1');
  await kit.page.click('#batch-start-btn');
  let calls = await kit.waitForInvokes('process_mp4', 1);

  await kit.page.click('#batch-cancel-btn');
  await kit.waitFor(() => window.__fake.invokes('interrupt_operation').length === 1);
  await kit.settle();
  assert.equal((await rowOf(kit, a)).status, '正在取消操作...');
  assert.equal(await kit.page.isEnabled('#batch-start-btn'), true, 'folder set and tasks waiting');
  assert.equal(await kit.page.isDisabled('#batch-cancel-btn'), true);
  assert.ok(consoleHas(kit, 'log', '批量处理状态: 批量处理已取消'));

  // The new run takes b and c; a is still cancelling and stays out.
  await kit.page.click('#batch-start-btn');
  calls = await kit.waitForInvokes('process_mp4', 2);
  assert.equal(calls[1].args.taskId, b);
  await kit.answer(calls[0].seq, INTERRUPTED);
  assert.equal((await rowOf(kit, a)).status, '等待处理');
  assert.equal((await kit.invokes('process_mp4')).length, 2, 'the cancelled run does not go on with c');
  assert.equal(await kit.page.isEnabled('#batch-cancel-btn'), true, 'the new run keeps its cancel button');
  await kit.answer(calls[1].seq, { value: 'ok' });
  calls = await kit.waitForInvokes('process_mp4', 3);
  assert.equal(calls[2].args.taskId, c);
  await kit.answer(calls[2].seq, { value: 'ok' });
  assert.equal((await kit.invokes('process_mp4')).length, 3);
  assert.equal(await kit.page.isDisabled('#batch-cancel-btn'), true);
  assert.deepEqual((await readRows(kit.page)).map((r) => r.status), ['等待处理', '已完成', '已完成']);
  assert.deepEqual(await kit.invokes('reset_operation'), []);
  await kit.close();
});

test('batch cancel whose call fails', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, files('f', 1));
  await kit.setAuto('interrupt_operation', { error: 'down' });
  await kit.page.click('#batch-start-btn');
  const [call] = await kit.waitForInvokes('process_mp4', 1);
  await kit.page.click('#batch-cancel-btn');
  await kit.waitFor(() => window.__fake.invokes('interrupt_operation').length === 1);
  await kit.settle();
  assert.ok(consoleHas(kit, 'error', '批量处理错误: 取消批量处理失败: down'));
  assert.equal((await readRows(kit.page))[0].status, '处理中');
  await kit.answer(call.seq, { value: 'ok' });
  assert.equal(await kit.page.isEnabled('#batch-start-btn'), true);
  assert.equal(await kit.page.isDisabled('#batch-cancel-btn'), true);
  assert.ok(consoleHas(kit, 'log', '批量处理状态: 批量处理已取消'));
  await kit.close();
});

test('time-window errors fail the tasks without sending a job', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, files('w', 2));
  await kit.page.check('#batch-enable-auth-time');
  assert.equal(await kit.page.isVisible('#batch-auth-time-container'), true);
  await kit.page.fill('#batch-auth-end-time', await kit.page.inputValue('#batch-auth-start-time'));
  await kit.page.click('#batch-start-btn');
  await kit.waitFor(() => document.getElementById('batch-cancel-btn').disabled);
  assert.deepEqual((await readRows(kit.page)).map((r) => r.status), ['错误: 授权时间设置错误', '错误: 授权时间设置错误']);
  assert.ok(consoleHas(kit, 'error', '批量处理错误: 结束时间必须晚于起始时间'));

  await kit.page.fill('#batch-auth-start-time', '');
  const first = (await readRows(kit.page))[0].id;
  await clickTask(kit, first, 'start');
  assert.match((await rowOf(kit, first)).status, /^错误: .*[Ii]nvalid/);
  assert.deepEqual(await kit.invokes(), []);
  await kit.close();
});

test('start without folder or tasks, and file names holding markup', async () => {
  const kit = await openPage(browser, server.url);
  await openBatchScreen(kit, [], { out: null });
  assert.equal(await kit.page.isEnabled('#batch-start-btn'), true, 'enabled when the page loads');
  await kit.page.click('#batch-start-btn');
  assert.ok(consoleHas(kit, 'error', '批量处理错误: 请先选择输出目录并添加文件'));
  const nasty = ['/v/<img src=x onerror="window.__pwned=1">.mp4', 'C:\\v\\<b>bold&amp;.mp4'];
  await addFiles(kit, nasty);
  assert.equal(await kit.page.isDisabled('#batch-start-btn'), true, 'no folder yet');
  assert.deepEqual((await readRows(kit.page)).map((r) => r.name),
    ['<img src=x onerror="window.__pwned=1">.mp4', '<b>bold&amp;.mp4']);
  assert.equal(await kit.page.locator('#task-list img, #task-list b').count(), 0);
  assert.equal(await kit.page.evaluate(() => window.__pwned), undefined);
  await kit.queueDialog({ error: 'gone' });
  await kit.page.click('#add-files-btn');
  await kit.waitFor(() => true);
  await kit.settle();
  assert.ok(consoleHas(kit, 'error', '批量处理错误: 添加文件失败: gone'));
  const opens = (await kit.calls()).filter((c) => c.kind === 'open').map((c) => c.opts);
  assert.deepEqual(opens[0], { multiple: true, directory: false, filters: [{ name: 'MP4 Files', extensions: ['mp4', 'm4v', 'mov'] }] });
  await kit.close();
});
