// Start-up page, main menu, navigation and help.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, HELP_URL } from './harness.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

function readStartup(page) {
  return page.evaluate(() => {
    const step = (id) => {
      const el = document.getElementById(id);
      return `${el.className.replace('loading-step', '').trim() || '-'} ${el.querySelector('.step-text').textContent}`;
    };
    const loading = document.getElementById('loading-page');
    const menu = document.getElementById('main-menu');
    return {
      frame: step('step-frame'),
      ui: step('step-ui'),
      ready: step('step-ready'),
      text: document.getElementById('loading-text').textContent,
      menu: getComputedStyle(menu).display !== 'none' && menu.classList.contains('fade-in'),
      loading: getComputedStyle(loading).display !== 'none',
      fadingOut: loading.classList.contains('fade-out'),
      listeners: window.__fake.listenerCount('progress-update'),
      status: document.getElementById('status-message').textContent,
    };
  });
}

test('start-up steps run in order and the menu appears after 2700 ms', async () => {
  const kit = await openPage(browser, server.url, { ready: false });
  const checkpoints = [
    // [advance to ms, expected state]
    [0, { frame: 'active 正在初始化程序框架...', ui: '- 加载用户界面', ready: '- 准备就绪', text: '正在启动...', listeners: 0, status: '准备就绪' }],
    [799, { frame: 'active 正在初始化程序框架...', ui: '- 加载用户界面' }],
    [800, { frame: 'completed 程序框架初始化完成', ui: 'active 正在加载用户界面...' }],
    [1399, { ui: 'active 正在加载用户界面...', status: '准备就绪' }],
    [1400, { ui: 'completed 用户界面加载完成', ready: 'active 正在准备就绪...', status: '界面已重置，准备就绪', listeners: 0 }],
    [1700, { ready: 'completed 准备就绪', text: '应用程序已准备就绪', listeners: 1, menu: false }],
    [2699, { menu: false, loading: true, fadingOut: false }],
    [2700, { menu: true, loading: true, fadingOut: true }],
    [3199, { loading: true }],
    [3200, { loading: false, menu: true }],
  ];
  let now = 0;
  for (const [at, expected] of checkpoints) {
    if (at > now) await kit.page.clock.runFor(at - now);
    now = at;
    const state = await readStartup(kit.page);
    for (const [key, value] of Object.entries(expected)) {
      assert.equal(state[key], value, `${key} at ${at} ms`);
    }
  }
  // The single-file screen was initialised during start-up.
  assert.equal(await kit.text('#slicing-percent'), '0.0%');
  assert.equal(await kit.page.locator('#start-btn').isDisabled(), true);
  assert.deepEqual(kit.pageErrors, []);
  await kit.close();
});

test('a failing start-up step shows the failure text and still reaches the menu', async () => {
  const kit = await openPage(browser, server.url, { ready: false, shell: { listenFails: true } });
  await kit.page.clock.runFor(1700);
  let state = await readStartup(kit.page);
  assert.equal(state.text, '初始化失败，请刷新页面重试');
  assert.equal(await kit.page.$eval('#loading-text', (e) => getComputedStyle(e).color), 'rgb(255, 107, 107)');
  await kit.page.clock.runFor(1999);
  assert.equal((await readStartup(kit.page)).menu, false);
  await kit.page.clock.runFor(1);
  state = await readStartup(kit.page);
  assert.deepEqual([state.menu, state.fadingOut], [true, true]);
  await kit.page.clock.runFor(500);
  assert.equal((await readStartup(kit.page)).loading, false);
  assert.ok(kit.consoleLines.some((l) => l.type === 'error' && l.text.includes('listen failed')));
  await kit.close();
});

test('menu cards open their screen and the back button keeps the fields', async () => {
  const kit = await openPage(browser, server.url);
  const cards = await kit.page.$$eval('.menu-item', (els) => els.map((e) => [
    e.dataset.target, e.querySelector('.menu-icon').textContent,
    e.querySelector('h3').textContent, e.querySelector('p').textContent]));
  assert.deepEqual(cards, [
    ['single-media', '📁', '媒体切片加密', '单个MP4文件的切片和加密处理'],
    ['batch-media', '📂', '批量媒体切片加密', '一次性处理多个媒体文件的切片和加密'],
    ['help', '❓', '帮助文档', '使用说明和帮助文档'],
  ]);
  const visible = () => kit.page.evaluate(() => ['main-menu', 'single-media', 'batch-media']
    .filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none'));

  for (const [target, field] of [['single-media', '#domain-whitelist'], ['batch-media', '#batch-domain-whitelist']]) {
    await kit.page.click(`.menu-item[data-target="${target}"]`);
    assert.deepEqual(await visible(), [target]);
    await kit.page.fill(field, 'a.example.com');
    await kit.page.click(`#${target} .back-btn`);
    assert.deepEqual(await visible(), ['main-menu']);
    await kit.page.click(`.menu-item[data-target="${target}"]`);
    assert.equal(await kit.page.inputValue(field), 'a.example.com');
    await kit.page.click(`#${target} .back-btn`);
  }
  assert.equal(await kit.page.textContent('#single-media .back-btn'), '← 返回主界面');
  await kit.close();
});

test('help opens through a target=_blank link and the menu stays', async () => {
  const kit = await openPage(browser, server.url);
  await kit.context.route('https://help.example.com/**', (route) => route.fulfill({ body: 'help' }));
  const [popup] = await Promise.all([
    kit.context.waitForEvent('page'),
    kit.page.click('.menu-item[data-target="help"]'),
  ]);
  assert.equal(popup.url(), HELP_URL);
  assert.equal(kit.page.url().startsWith('http://127.0.0.1'), true);
  assert.equal(await kit.page.locator('#main-menu').isVisible(), true);
  assert.equal(await kit.page.locator('body > a').count(), 0, 'the temporary link is removed');
  assert.equal(await kit.text('#status-message'), '界面已重置，准备就绪');
  await kit.close();
});

test('help tries the shell open-URL function first when one is present', async (t) => {
  for (const fails of [false, true]) {
    await t.test(fails ? 'it fails: the link click follows' : 'it succeeds: nothing else', async () => {
      const kit = await openPage(browser, server.url, { ready: false });
      await kit.page.evaluate((f) => {
        window.__opened = [];
        window.kelm.shell = {
          open: (url) => { window.__opened.push(url); return f ? Promise.reject('no browser') : Promise.resolve(); },
        };
      }, fails);
      await kit.boot();
      await kit.context.route('https://help.example.com/**', (route) => route.fulfill({ body: 'help' }));
      const popups = [];
      kit.context.on('page', (p) => popups.push(p));
      await kit.page.click('.menu-item[data-target="help"]');
      await kit.waitFor(() => window.__opened.length === 1);
      for (let i = 0; fails && popups.length === 0 && i < 200; i += 1) await new Promise((r) => setTimeout(r, 10));
      assert.deepEqual(await kit.page.evaluate(() => window.__opened), [HELP_URL]);
      assert.equal(popups.length, fails ? 1 : 0);
      if (fails) assert.ok(kit.consoleLines.some((l) => l.type === 'warning' && l.text.includes('no browser')));
      await kit.close();
    });
  }
});
