// Keyboard and assistive use, and long paths in the read-only fields.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openPage, openSingleScreen, openBatchScreen, readRows,
} from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

// Presses Tab until `selector` has the focus; returns the number of presses.
async function tabTo(page, selector, limit = 40) {
  for (let presses = 1; presses <= limit; presses += 1) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return presses;
  }
  throw new Error(`Tab never reaches ${selector}`);
}

// The focused element's outline as drawn.
const focusOutline = (page) => page.evaluate(() => {
  const style = getComputedStyle(document.activeElement);
  return { style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
});

test('the menu cards and the back buttons work from the keyboard, with a visible focus', async () => {
  const kit = await openPage(browser, server.url);
  const { page } = kit;
  const cases = [
    ['single-media', 'Enter'],
    ['batch-media', ' '],
  ];
  for (const [target, key] of cases) {
    await tabTo(page, `.menu-item[data-target="${target}"]`);
    const outline = await focusOutline(page);
    assert.notEqual(outline.style, 'none', `${target}: focus is visible`);
    assert.ok(outline.width >= 2, `${target}: focus ring ${outline.width}px`);
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    assert.equal(await page.isVisible(`#${target}`), true, `${key} opens ${target}`);
    assert.equal(await page.isVisible('#main-menu'), false);
    await tabTo(page, `#${target} .back-btn`);
    assert.notEqual((await focusOutline(page)).style, 'none');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#main-menu'), true);
  }
  // The help card opens the help from the keyboard as well.
  await tabTo(page, '.menu-item[data-target="help"]');
  await kit.context.route('https://help.example.com/**', (route) => route.fulfill({ body: 'help' }));
  const opened = page.context().waitForEvent('page');
  await page.keyboard.press('Enter');
  assert.match((await opened).url(), /help\.example\.com/);
  assert.equal(await page.isVisible('#main-menu'), true);
  // Every card has the role of a button.
  assert.deepEqual(await page.$$eval('.menu-item', (cards) => cards.map((c) => [c.getAttribute('role'), c.tabIndex])),
    [['button', 0], ['button', 0], ['button', 0]]);
  await kit.close();
});

test('task buttons are named and operable from the keyboard', async () => {
  const kit = await openPage(browser, server.url);
  const { page } = kit;
  await openBatchScreen(kit, ['/v/第一课：导论.mp4', 'C:\\v\\second.mp4', '/v/third.mp4']);
  const names = await page.$$eval('.task-btn', (buttons) => buttons.map((b) => b.getAttribute('aria-label')));
  assert.deepEqual(names, [
    '开始 第一课：导论.mp4', '取消 第一课：导论.mp4', '删除 第一课：导论.mp4',
    '开始 second.mp4', '取消 second.mp4', '删除 second.mp4',
    '开始 third.mp4', '取消 third.mp4', '删除 third.mp4',
  ]);
  // Tab reaches the first row's delete button (disabled ⏹ is skipped); Enter deletes.
  await tabTo(page, '.task-btn.delete');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '删除 第一课：导论.mp4');
  assert.notEqual((await focusOutline(page)).style, 'none');
  await page.keyboard.press('Enter');
  assert.deepEqual((await readRows(page)).map((r) => r.name), ['second.mp4', 'third.mp4']);
  // The focus stays in the list, on the next row's delete button.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '删除 second.mp4');
  await page.keyboard.press('Space');
  assert.deepEqual((await readRows(page)).map((r) => r.name), ['third.mp4']);
  // Shift+Tab to ▶ of the last row, Enter starts it.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '开始 third.mp4');
  await page.keyboard.press('Enter');
  await kit.waitForInvokes('process_mp4', 1);
  assert.equal((await readRows(page))[0].status, '处理中');
  await kit.close();
});

test('long paths show whole on hover and keep their end in view', async () => {
  const kit = await openPage(browser, server.url, { viewport: { width: 420, height: 700 } });
  const { page } = kit;
  const deep = `/srv/媒体/${'很长的文件夹名称/'.repeat(8)}`;
  const mp4 = `${deep}第十二讲：结课总结与答疑.mp4`;
  await openSingleScreen(kit, { mp4, out: `${deep}输出` });
  const field = (id) => page.$eval(`#${id}`, (e) => ({
    title: e.title, overflowing: e.scrollWidth > e.clientWidth,
    endShown: e.scrollLeft + e.clientWidth >= e.scrollWidth - 1,
  }));
  assert.deepEqual(await field('mp4-file'), { title: mp4, overflowing: true, endShown: true });
  assert.deepEqual(await field('output-dir'), { title: `${deep}输出`, overflowing: true, endShown: true });
  // Still so after the window changes width and after the screen is shown again.
  await page.setViewportSize({ width: 600, height: 700 });
  await page.click('#single-media .back-btn');
  await page.click('.menu-item[data-target="single-media"]');
  await kit.waitFor(() => {
    const e = document.getElementById('mp4-file');
    return e.scrollLeft + e.clientWidth >= e.scrollWidth - 1 && e.scrollLeft > 0;
  }, null, 'the end of the path in view');
  // Reset empties the hover text with the field.
  await page.click('#reset-btn');
  assert.deepEqual(await field('mp4-file'), { title: '', overflowing: false, endShown: true });

  await page.click('#single-media .back-btn');
  await openBatchScreen(kit, [], { out: `${deep}批量输出` });
  assert.deepEqual(await field('batch-output-dir'), { title: `${deep}批量输出`, overflowing: true, endShown: true });
  await kit.close();
});
