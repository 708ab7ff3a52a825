// Single-file screen: control JSON, time window, job outcomes, cancel,
// progress routing, reset and dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openSingleScreen } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// 10:00 in Shanghai.
const JOB_TIME = new Date('2025-03-01T02:00:00.000Z');
const RED = 'rgb(244, 67, 54)';

const controls = (page) => page.evaluate(() => Object.fromEntries(
  ['start-btn', 'reset-btn', 'select-mp4-btn', 'select-output-btn', 'segment-duration',
    'domain-whitelist', 'cancel-btn', 'enable-auth-time', 'auth-start-time']
    .map((id) => [id, !document.getElementById(id).disabled])));

const statusColor = (page) => page.$eval('#status-message', (e) => getComputedStyle(e).color);

test('control JSON text and the job arguments', async (t) => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit, { mp4: 'C:\\videos\\clip.mp4', out: 'D:\\out' });
  await kit.page.clock.pauseAt(JOB_TIME);
  const stamp = JOB_TIME.toISOString();
  const cases = [
    {
      name: 'whitelist trimmed, empty pieces dropped, 12.7 read as 12',
      whitelist: '  a.example.com , , b.example.com  ', segment: '12.7', auth: null,
      json: `{"domain_whitelist":["a.example.com","b.example.com"],"auth_time":null,"other_info":{"timestamp":"${stamp}","segment_duration":12}}`,
      segmentDuration: 12,
    },
    {
      name: 'empty whitelist and empty segment length',
      whitelist: '', segment: '', auth: null,
      json: `{"domain_whitelist":[],"auth_time":null,"other_info":{"timestamp":"${stamp}","segment_duration":null}}`,
      segmentDuration: null,
    },
    {
      name: 'full-width comma does not split, duplicates kept, window in UTC',
      whitelist: 'x.com，y.com,a.com,a.com', segment: '75',
      auth: ['2025-03-02T08:30', '2025-03-03T08:30'],
      json: '{"domain_whitelist":["x.com，y.com","a.com","a.com"],'
        + '"auth_time":{"start_time":"2025-03-02T00:30:00.000Z","end_time":"2025-03-03T00:30:00.000Z"},'
        + `"other_info":{"timestamp":"${stamp}","segment_duration":75}}`,
      segmentDuration: 75,
    },
  ];
  let seen = 0;
  for (const c of cases) {
    await t.test(c.name, async () => {
      await kit.page.fill('#domain-whitelist', c.whitelist);
      await kit.page.fill('#segment-duration', c.segment);
      await kit.page.setChecked('#enable-auth-time', Boolean(c.auth));
      if (c.auth) {
        await kit.page.fill('#auth-start-time', c.auth[0]);
        await kit.page.fill('#auth-end-time', c.auth[1]);
      }
      await kit.page.click('#start-btn');
      const calls = await kit.waitForInvokes('process_mp4', ++seen);
      const call = calls.at(-1);
      assert.equal(call.args.controlJson, c.json);
      assert.deepEqual(call.args, {
        mp4File: 'C:\\videos\\clip.mp4', outputDir: 'D:\\out',
        segmentDuration: c.segmentDuration, controlJson: c.json, taskId: 'single',
      });
      await kit.answer(call.seq, { value: 'D:\\out\\clip\\clip.m3u8' });
      assert.equal(await kit.text('#status-message'), '处理完成: D:\\out\\clip\\clip.m3u8');
    });
  }
  await t.test('clearing the tick sends null although the fields keep their values', async () => {
    await kit.page.setChecked('#enable-auth-time', false);
    assert.equal(await kit.page.inputValue('#auth-start-time'), '2025-03-02T08:30');
    await kit.page.click('#start-btn');
    const call = (await kit.waitForInvokes('process_mp4', ++seen)).at(-1);
    assert.equal(JSON.parse(call.args.controlJson).auth_time, null);
    await kit.answer(call.seq, { value: 'ok' });
  });
  // A job start never clears the interruption flags.
  assert.deepEqual(await kit.invokes('reset_operation'), []);
  await kit.close();
});

test('ticking the box fills now and now plus 24 hours, every time', async () => {
  const kit = await openPage(browser, server.url);
  await kit.page.click('.menu-item[data-target="single-media"]');
  await kit.page.clock.pauseAt(JOB_TIME);
  assert.equal(await kit.page.isVisible('#auth-time-container'), false);
  assert.equal(await kit.page.isDisabled('#auth-start-time'), true);
  await kit.page.check('#enable-auth-time');
  const values = async () => [await kit.page.inputValue('#auth-start-time'), await kit.page.inputValue('#auth-end-time')];
  assert.deepEqual(await values(), ['2025-03-01T10:00', '2025-03-02T10:00']);
  assert.equal(await kit.page.isVisible('#auth-time-container'), true);
  assert.equal(await kit.page.isEnabled('#auth-end-time'), true);
  await kit.page.fill('#auth-start-time', '2030-01-01T00:00');
  await kit.page.uncheck('#enable-auth-time');
  assert.deepEqual(await values(), ['2030-01-01T00:00', '2025-03-02T10:00']);
  assert.equal(await kit.page.isVisible('#auth-time-container'), false);
  await kit.page.check('#enable-auth-time');
  assert.deepEqual(await values(), ['2025-03-01T10:00', '2025-03-02T10:00']);
  await kit.close();
});

test('time-window errors send nothing and leave the screen idle', async () => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit);
  await kit.page.check('#enable-auth-time');
  const cases = [
    ['equal times', '2025-03-02T08:30', '2025-03-02T08:30', /^错误: 结束时间必须晚于起始时间$/],
    ['end before start', '2025-03-02T08:30', '2025-03-01T08:30', /^错误: 结束时间必须晚于起始时间$/],
    ['start emptied', '', '2025-03-01T08:30', /^错误: 处理失败: .*[Ii]nvalid/],
    ['end emptied', '2025-03-01T08:30', '', /^错误: 处理失败: .*[Ii]nvalid/],
  ];
  for (const [name, start, end, expected] of cases) {
    await kit.page.fill('#auth-start-time', start);
    await kit.page.fill('#auth-end-time', end);
    await kit.page.click('#start-btn');
    assert.match(await kit.text('#status-message'), expected, name);
    assert.equal(await statusColor(kit.page), RED, name);
    const state = await controls(kit.page);
    assert.equal(state['start-btn'], true, `${name}: can start at once`);
    assert.equal(state['cancel-btn'], false, name);
  }
  assert.deepEqual(await kit.invokes(), []);
  await kit.close();
});

test('processing state and the three job outcomes', async () => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit);
  const outcomes = [
    [{ value: '/out/clip/clip.m3u8' }, '处理完成: /out/clip/clip.m3u8', false],
    [{ error: '操作被用户中断' }, '操作已取消', false],
    [{ error: '获取视频时长失败: FFmpeg不存在: /x/ffmpeg' }, '错误: 处理失败: 获取视频时长失败: FFmpeg不存在: /x/ffmpeg', true],
  ];
  let seen = 0;
  for (const [outcome, text, red] of outcomes) {
    await kit.page.click('#start-btn');
    const call = (await kit.waitForInvokes('process_mp4', ++seen)).at(-1);
    assert.equal(await kit.text('#status-message'), '开始处理...');
    assert.deepEqual(await controls(kit.page), {
      'start-btn': false, 'reset-btn': false, 'select-mp4-btn': false, 'select-output-btn': false,
      'segment-duration': false, 'domain-whitelist': false, 'cancel-btn': true,
      'enable-auth-time': true, 'auth-start-time': false,
    });
    assert.equal(await kit.page.isEnabled('#single-media .back-btn'), true);
    await kit.answer(call.seq, outcome);
    assert.equal(await kit.text('#status-message'), text);
    assert.equal((await statusColor(kit.page)) === RED, red, text);
    const idle = await controls(kit.page);
    assert.deepEqual([idle['start-btn'], idle['reset-btn'], idle['cancel-btn']], [true, true, false]);
  }
  await kit.close();
});

test('cancel asks first and handles both answers and a failing call', async () => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit);
  await kit.page.click('#start-btn');
  const job = (await kit.waitForInvokes('process_mp4', 1))[0];

  await kit.queueConfirm({ value: false });
  await kit.page.click('#cancel-btn');
  await kit.waitFor(() => document.getElementById('status-message').textContent === '操作继续执行中...');
  const confirm = (await kit.calls()).find((c) => c.kind === 'confirm');
  assert.equal(confirm.message, '当前操作将使已经完成的切片和加密工作作废！请确认是否作废本次工作？');
  assert.deepEqual(confirm.opts, { title: '取消操作确认', kind: 'warning', okLabel: '作废', cancelLabel: '不作废' });
  assert.deepEqual(await kit.invokes('interrupt_operation'), []);
  assert.equal(await kit.page.isEnabled('#cancel-btn'), true);

  await kit.setAuto('interrupt_operation', { error: '<b>boom</b>' });
  await kit.queueConfirm({ value: true });
  await kit.page.click('#cancel-btn');
  await kit.waitFor(() => document.getElementById('status-message').textContent.startsWith('错误: 取消操作失败'));
  assert.equal(await kit.text('#status-message'), '错误: 取消操作失败: <b>boom</b>');
  assert.equal(await kit.page.locator('#status-message b').count(), 0);
  assert.equal(await kit.page.isEnabled('#cancel-btn'), true);

  await kit.setAuto('interrupt_operation', { value: null });
  await kit.queueConfirm({ value: true });
  await kit.page.click('#cancel-btn');
  await kit.waitFor(() => document.getElementById('status-message').textContent === '正在取消操作...');
  assert.equal(await kit.page.isDisabled('#cancel-btn'), true);
  assert.equal((await kit.invokes('interrupt_operation')).length, 2);
  await kit.answer(job.seq, { error: '操作被用户中断' });
  assert.equal(await kit.text('#status-message'), '操作已取消');
  assert.deepEqual(await kit.invokes('reset_operation'), []);
  await kit.close();
});

test('progress events are routed by task id and stage', async () => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit);
  await kit.page.click('#start-btn');
  await kit.waitForInvokes('process_mp4', 1);
  const read = () => kit.page.evaluate(() => [
    document.getElementById('slicing-progress').style.width,
    document.getElementById('slicing-percent').textContent,
    document.getElementById('encryption-progress').style.width,
    document.getElementById('encryption-percent').textContent,
    document.getElementById('status-message').textContent,
  ]);
  const steps = [
    [{ task_id: 'single', stage: 'Slicing', progress: 42.5 }, ['42.5%', '42.5%', '0%', '0.0%', '切片进度: 42.5%']],
    [{ task_id: '1740000000000.123', stage: 'Slicing', progress: 90 }, ['42.5%', '42.5%', '0%', '0.0%', '切片进度: 42.5%']],
    [{ task_id: 'single', stage: 'Encryption', progress: 37.25 }, ['42.5%', '42.5%', '37.25%', '37.3%', '加密进度: 37.3%']],
    [{ task_id: '', stage: 'Slicing', progress: 100 }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
    [{ task_id: 'single', stage: 'Muxing', progress: 5 }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
    // What is not a number changes nothing; null is what the back end sends
    // for a value that is not finite.
    [{ task_id: 'single', stage: 'Encryption', progress: null }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
    [{ task_id: 'single', stage: 'Slicing', progress: null }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
    [{ task_id: 'single', stage: 'Slicing', progress: '50' }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
    [{ task_id: 'single', stage: 'Slicing', progress: true }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
    [{ task_id: 'single', stage: 'Slicing' }, ['100%', '100.0%', '37.3%', '37.3%', '切片进度: 100.0%']],
  ];
  for (const [payload, expected] of steps) {
    await kit.emit(payload);
    assert.deepEqual(await read(), expected, JSON.stringify(payload));
  }
  await kit.close();
});

test('events arriving after the job has answered change nothing', async () => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit);
  const texts = () => kit.page.evaluate(() => ['#slicing-percent', '#encryption-percent', '#status-message']
    .map((s) => document.querySelector(s).textContent));
  const outcomes = [
    [{ value: '/out/clip/clip.m3u8' }, '处理完成: /out/clip/clip.m3u8'],
    [{ error: '操作被用户中断' }, '操作已取消'],
    [{ error: 'FFmpeg执行失败' }, '错误: 处理失败: FFmpeg执行失败'],
  ];
  let seen = 0;
  for (const [outcome, status] of outcomes) {
    await kit.page.click('#start-btn');
    const call = (await kit.waitForInvokes('process_mp4', ++seen)).at(-1);
    await kit.emit({ task_id: 'single', stage: 'Encryption', progress: 50 });
    await kit.answer(call.seq, outcome);
    const settled = await texts();
    assert.deepEqual(settled, ['0.0%', '50.0%', status]);
    // Delivery threads can bring events after the answer.
    await kit.emit({ task_id: 'single', stage: 'Encryption', progress: 75 });
    await kit.emit({ task_id: '', stage: 'Slicing', progress: 100 });
    assert.deepEqual(await texts(), settled, JSON.stringify(outcome));
  }
  await kit.close();
});

test('error colour lasts 3000 ms per error; reset keeps it and restores the form', async () => {
  const kit = await openPage(browser, server.url);
  await openSingleScreen(kit);
  await kit.page.fill('#domain-whitelist', 'a.com');
  await kit.page.fill('#segment-duration', '20');
  await kit.page.check('#enable-auth-time');
  await kit.page.fill('#auth-end-time', (await kit.page.inputValue('#auth-start-time')));
  await kit.page.clock.pauseAt(JOB_TIME);
  await kit.page.click('#start-btn');
  assert.equal(await statusColor(kit.page), RED);
  await kit.page.clock.runFor(1000);
  await kit.page.click('#reset-btn');
  assert.equal(await kit.text('#status-message'), '界面已重置，准备就绪');
  assert.equal(await statusColor(kit.page), RED, 'reset keeps the red of a running error timer');
  await kit.page.clock.runFor(2000);
  assert.notEqual(await statusColor(kit.page), RED);
  const form = await kit.page.evaluate(() => ({
    mp4: document.getElementById('mp4-file').value,
    out: document.getElementById('output-dir').value,
    segment: document.getElementById('segment-duration').value,
    whitelist: document.getElementById('domain-whitelist').value,
    ticked: document.getElementById('enable-auth-time').checked,
    start: document.getElementById('auth-start-time').value,
    block: getComputedStyle(document.getElementById('auth-time-container')).display,
    percents: document.getElementById('slicing-percent').textContent + document.getElementById('encryption-percent').textContent,
    startOn: !document.getElementById('start-btn').disabled,
  }));
  assert.deepEqual(form, {
    mp4: '', out: '', segment: '10', whitelist: '', ticked: false, start: '', block: 'none',
    percents: '0.0%0.0%', startOn: false,
  });
  await kit.close();
});

test('dialogs: options, closed dialog and failure', async () => {
  const kit = await openPage(browser, server.url);
  await kit.page.click('.menu-item[data-target="single-media"]');
  await kit.queueDialog({ value: null });
  await kit.page.click('#select-mp4-btn');
  await kit.queueDialog({ error: 'dialog <i>broke</i>' });
  await kit.page.click('#select-output-btn');
  await kit.waitFor(() => document.getElementById('status-message').textContent.startsWith('错误'));
  assert.equal(await kit.text('#status-message'), '错误: 选择目录失败: dialog <i>broke</i>');
  await kit.queueDialog({ error: 'nope' });
  await kit.page.click('#select-mp4-btn');
  await kit.waitFor(() => document.getElementById('status-message').textContent.includes('选择文件失败'));
  assert.equal(await kit.text('#status-message'), '错误: 选择文件失败: nope');
  const opens = (await kit.calls()).filter((c) => c.kind === 'open').map((c) => c.opts);
  const fileOpts = { multiple: false, directory: false, filters: [{ name: 'MP4 Files', extensions: ['mp4', 'm4v', 'mov'] }] };
  assert.deepEqual(opens, [fileOpts, { multiple: false, directory: true }, fileOpts]);
  assert.equal(await kit.page.inputValue('#mp4-file'), '');
  assert.equal(await kit.page.isDisabled('#start-btn'), true);
  await kit.close();
});
