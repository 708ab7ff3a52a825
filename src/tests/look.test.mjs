// Visual style: light and dark schemes, the narrow layout, and a screenshot
// of every screen for a person to look at (folder from KELM_PAGE_ARTIFACTS).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  startServer, launchBrowser, openPage, openSingleScreen, openBatchScreen, readRows,
} from './harness.mjs';

const ARTIFACTS = process.env.KELM_PAGE_ARTIFACTS || path.join(os.tmpdir(), 'kelm-page-artifacts');

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await fs.mkdir(ARTIFACTS, { recursive: true });
});
after(async () => { await browser?.close(); await server?.close(); });

const shot = async (kit, name) => {
  await kit.page.mouse.move(0, 0);
  await kit.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
};

const style = (page, selector, property) =>
  page.$eval(selector, (e, p) => getComputedStyle(e).getPropertyValue(p), property);

// Puts each screen into a representative state.
async function fillScreens(kit) {
  await openSingleScreen(kit, { mp4: '/videos/lecture-01.mp4', out: '/srv/hls' });
  await kit.page.fill('#domain-whitelist', 'example.com,www.example.com');
  await kit.page.check('#enable-auth-time');
  await kit.page.click('#start-btn');
  await kit.waitForInvokes('process_mp4', 1);
  await kit.emit({ task_id: 'single', stage: 'Slicing', progress: 100 });
  await kit.emit({ task_id: 'single', stage: 'Encryption', progress: 42.5 });
  await kit.page.click('#single-media .back-btn');

  await openBatchScreen(kit, ['/v/intro.mp4', '/v/chapter-02.mp4', '/v/chapter-03.mp4', '/v/outro.mp4'], { out: '/srv/hls' });
  const ids = (await readRows(kit.page)).map((r) => r.id);
  await kit.page.click('#batch-start-btn');
  // The single-file job is call 0; the batch runs two at a time.
  const calls = await kit.waitForInvokes('process_mp4', 3);
  await kit.answer(calls[1].seq, { value: 'ok' });
  await kit.answer(calls[2].seq, { error: 'FFmpeg执行失败: 退出码 1' });
  await kit.waitForInvokes('process_mp4', 5);
  await kit.emit({ task_id: ids[2], stage: 'Slicing', progress: 100 });
  await kit.emit({ task_id: ids[2], stage: 'Encryption', progress: 64.2 });
  await kit.emit({ task_id: ids[3], stage: 'Slicing', progress: 23.5 });
  await kit.page.click('#batch-media .back-btn');
}

for (const scheme of ['light', 'dark']) {
  test(`${scheme} scheme: screens and colours`, async () => {
    // Tall enough that the whole page is in view: rows out of view are not painted.
    const kit = await openPage(browser, server.url, { colorScheme: scheme, viewport: { width: 900, height: 1400 } });
    await fillScreens(kit);
    await shot(kit, `${scheme}-menu`);
    await kit.page.click('.menu-item[data-target="single-media"]');
    await shot(kit, `${scheme}-single`);

    const dark = scheme === 'dark';
    assert.equal(await style(kit.page, '.section', 'background-color'),
      dark ? 'rgb(30, 30, 30)' : 'rgba(255, 255, 255, 0.9)');
    // The page background keeps its light gradient in both schemes.
    assert.match(await style(kit.page, 'body', 'background-image'), /linear-gradient\(135deg, rgb\(245, 247, 250\)/);
    assert.equal(await style(kit.page, '.progress-bar', 'height'), '24px');
    assert.match(await style(kit.page, '.progress-fill', 'background-image'),
      dark ? /^none$/ : /linear-gradient\(90deg, rgb\(33, 150, 243\), rgb\(25, 118, 210\)\)/);
    assert.equal(await style(kit.page, '#status-message', 'color'), dark ? 'rgb(204, 204, 204)' : 'rgb(44, 62, 80)');
    assert.equal(await style(kit.page, '#mp4-file', 'background-color'), dark ? 'rgb(66, 66, 66)' : 'rgba(255, 255, 255, 0.95)');
    // Rows are white at 50 % in the light scheme; over the dark cards only a faint
    // band, so white labels stay readable.
    assert.equal(await style(kit.page, '#single-media .input-group', 'background-color'),
      dark ? 'rgba(255, 255, 255, 0.05)' : 'rgba(255, 255, 255, 0.5)');

    await kit.page.click('#single-media .back-btn');
    await kit.page.click('.menu-item[data-target="batch-media"]');
    await shot(kit, `${scheme}-batch`);
    assert.equal(await style(kit.page, '.progress-mini-bar', 'height'), '8px');
    assert.equal(await style(kit.page, '.progress-mini-fill', 'background-color'),
      dark ? 'rgb(66, 165, 245)' : 'rgb(33, 150, 243)');
    assert.equal(await style(kit.page, '.task-btn.delete', 'background-color'),
      dark ? 'rgb(239, 83, 80)' : 'rgb(244, 67, 54)');
    assert.equal(await style(kit.page, '.input-group', 'flex-direction'), 'row');
    await kit.close();
  });
}

test('start-up page screenshot', async () => {
  const kit = await openPage(browser, server.url, { ready: false });
  await kit.page.clock.runFor(1000);
  await shot(kit, 'light-startup');
  assert.equal(await style(kit.page, '#loading-page', 'z-index'), '9999');
  await kit.close();
});

test('narrow window stacks the rows and the buttons', async () => {
  const kit = await openPage(browser, server.url, { viewport: { width: 600, height: 900 } });
  await kit.page.click('.menu-item[data-target="single-media"]');
  await shot(kit, 'narrow-single');
  assert.equal(await style(kit.page, '.input-group', 'flex-direction'), 'column');
  assert.equal(await style(kit.page, '.progress-stage', 'flex-direction'), 'column');
  assert.equal(await style(kit.page, '.progress-bar', 'height'), '24px');
  assert.equal(await style(kit.page, '.button-group', 'flex-direction'), 'column');
  assert.equal(await style(kit.page, '#single-media', 'padding-left'), '15px');
  const [button, group] = await kit.page.evaluate(() => [
    document.getElementById('start-btn').getBoundingClientRect().width,
    document.querySelector('.button-group').getBoundingClientRect().width,
  ]);
  assert.equal(Math.round(button), Math.round(group));
  await kit.page.click('#single-media .back-btn');
  await kit.page.click('.menu-item[data-target="batch-media"]');
  await shot(kit, 'narrow-batch');
  await kit.close();
});

// Size observers report after a frame's layout (under the tests' clock, a few
// frames later): waits until every row holds its content, or times out.
const settleFrames = (kit) => kit.waitFor(() => [...document.querySelectorAll('.task-item')].every((row) => {
  const box = row.getBoundingClientRect();
  return [...row.children].every((part) => part.getBoundingClientRect().bottom <= box.bottom + 0.5);
}), null, 'every row to hold its content');

// Rows have their heights fixed to their content (a layout boundary each); a
// longer status text or a narrower window must give them new heights, never
// cut their content off.
test('task rows keep their content whole when texts and widths change', async () => {
  const kit = await openPage(browser, server.url, { viewport: { width: 900, height: 800 } });
  const names = Array.from({ length: 4 }, (_, i) => `/v/第${i + 1}讲：视频切片与加密的完整流程（高清版本，含字幕与章节标记）.mp4`);
  await openBatchScreen(kit, names);
  const overflowing = () => kit.page.$$eval('.task-item', (rows) => rows.flatMap((row, i) => {
    const box = row.getBoundingClientRect();
    return [...row.children].filter((part) => {
      const r = part.getBoundingClientRect();
      return r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
    }).map((part) => `row ${i} ${part.className}`);
  }));
  assert.deepEqual(await overflowing(), []);
  const [first] = (await readRows(kit.page)).map((r) => r.id);
  await kit.page.click(`.task-item[data-task-id="${first}"] .task-btn.start`);
  const [job] = await kit.waitForInvokes('process_mp4', 1);
  await kit.answer(job.seq, { error: `获取视频时长失败: 输入视频不存在: ${'/很长的文件夹'.repeat(12)}/clip.mp4` });
  assert.match((await readRows(kit.page))[0].status, /^错误: /);
  assert.deepEqual(await overflowing(), [], 'after a long error text');
  for (const width of [420, 700, 900]) {
    await kit.page.setViewportSize({ width, height: 800 });
    await settleFrames(kit);
    assert.deepEqual(await overflowing(), [], `at ${width}px`);
  }
  // A list filled while hidden takes its heights when shown.
  await kit.page.click('#batch-media .back-btn');
  await kit.page.setViewportSize({ width: 420, height: 800 });
  await kit.page.click('.menu-item[data-target="batch-media"]');
  await settleFrames(kit);
  assert.deepEqual(await overflowing(), [], 'shown again at 420px');
  await kit.close();
});
