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
