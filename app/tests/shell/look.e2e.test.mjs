// The page as users see it in the real program under Xvfb (WebKitGTK, through
// WebKitWebDriver): at the window's real sizes (400x300 and 800x700), in the
// light and the dark scheme, on the menu and on both screens with a batch of
// 60 tasks with long Chinese names. Everything is read from the engine itself:
// element boxes, hit tests at every button, computed colours with a contrast
// computation over every visible text, and pixels of the window's picture.
// Pictures are kept in KELM_ARTIFACT_DIR for a person to look at.
//
// Environment (set by CTest): KELM_BINARY, KELM_WEBDRIVER, KELM_DBUS_DAEMON,
// KELM_SYSTEM_PYTHON, KELM_ARTIFACT_DIR.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  coloursIn, decodePng, keepWindowPicture, removeWorkDir, startFileChooser, startSession, waitFor,
} from '../e2e_support.mjs';

const binary = process.env.KELM_BINARY;
const webdriverBinary = process.env.KELM_WEBDRIVER || 'WebKitWebDriver';
const dbusDaemon = process.env.KELM_DBUS_DAEMON || 'dbus-daemon';
const systemPython = process.env.KELM_SYSTEM_PYTHON || '/usr/bin/python3';
const artifactDir = process.env.KELM_ARTIFACT_DIR || path.join(os.tmpdir(), 'kelm-look-artifacts');

const SIZES = [[800, 700], [400, 300]];
const SCREENS = ['main-menu', 'single-media', 'batch-media'];

let workDir;
let desktop;
const fifos = [];

before(async () => {
  assert.ok(binary && fs.existsSync(binary), `KELM_BINARY must name the built program (got ${binary})`);
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-look-'));
  fs.mkdirSync(artifactDir, { recursive: true });
  for (const name of fs.readdirSync(artifactDir)) {
    if (name.endsWith('.png')) fs.rmSync(path.join(artifactDir, name));
  }
  desktop = await startFileChooser({ workDir, dbusDaemon, systemPython });
});

after(async () => {
  releaseFifos();
  if (desktop) await desktop.stop();
  removeWorkDir(workDir);
});

// Opening a named pipe for writing gives a blocked FFmpeg its end of file.
function releaseFifos() {
  for (const fifo of fifos) {
    try {
      fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch { /* no reader */ }
  }
}

// ---------------------------------------------------------------------------
// Measurements made inside the page (serialised into it; no outer variables).

// Everything wrong with the screen `screenId` as laid out now: text cut off or
// outside the window, wrapped lines that overlap, task rows squeezed, and
// controls that a click at their centre does not reach.
function layoutProblems(screenId) {
  const problems = [];
  const screen = document.getElementById(screenId);
  const viewWidth = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > viewWidth + 1) {
    problems.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${viewWidth}`);
  }
  const describe = (element) => `${element.localName}${element.id ? `#${element.id}` : ''}`
    + `${element.className && typeof element.className === 'string' ? `.${element.className.trim().split(/\s+/).join('.')}` : ''}`;
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility === 'visible';

  // Text: inside every box that clips it, inside the window's width, lines apart.
  const walker = document.createTreeWalker(screen, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const parent = node.parentElement;
    if (!text || !shown(parent)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    for (let box = parent; box && box !== document.documentElement; box = box.parentElement) {
      const style = getComputedStyle(box);
      const clipsX = style.overflowX !== 'visible';
      const clipsY = style.overflowY !== 'visible' && style.overflowY !== 'auto' && style.overflowY !== 'scroll';
      if (!clipsX && !clipsY) continue;
      const b = box.getBoundingClientRect();
      for (const r of rects) {
        if ((clipsX && (r.left < b.left - 1 || r.right > b.right + 1)) || (clipsY && (r.top < b.top - 1 || r.bottom > b.bottom + 1))) {
          problems.push(`"${text.slice(0, 30)}" is cut off by ${describe(box)}`);
          break;
        }
      }
    }
    for (const r of rects) {
      if (r.left < -1 || r.right > viewWidth + 1) {
        problems.push(`"${text.slice(0, 30)}" lies outside the window (${Math.round(r.left)}..${Math.round(r.right)})`);
        break;
      }
    }
    // Wrapped lines stand at least one font size apart, so glyphs never overlap.
    const fontSize = parseFloat(getComputedStyle(parent).fontSize);
    const tops = [...new Set(rects.map((r) => Math.round(r.top)))].sort((a, b) => a - b);
    for (let i = 1; i < tops.length; i += 1) {
      if (tops[i] - tops[i - 1] < fontSize * 0.95) {
        problems.push(`lines of "${text.slice(0, 30)}" overlap: ${tops[i] - tops[i - 1]}px apart at ${fontSize}px`);
        break;
      }
    }
  }

  const intersects = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
  // The heading and the back button of a screen never overlap.
  for (const header of screen.querySelectorAll('.page-header')) {
    const heading = header.querySelector('h1').getBoundingClientRect();
    if (intersects(heading, header.querySelector('.back-btn').getBoundingClientRect())) {
      problems.push(`the heading of #${screenId} overlaps its back button`);
    }
  }

  // Task rows: the name has room, the three parts do not overlap, nothing
  // sticks out of the list.
  const list = screen.querySelector('.task-list');
  if (list) {
    const listBox = list.getBoundingClientRect();
    for (const row of screen.querySelectorAll('.task-item')) {
      const parts = ['.task-info', '.task-progress', '.task-actions'].map((s) => row.querySelector(s).getBoundingClientRect());
      const name = row.querySelector('.task-filename');
      const nameWidth = name.getBoundingClientRect().width;
      if (nameWidth < 120) problems.push(`row ${name.textContent.slice(0, 20)}: the name has only ${Math.round(nameWidth)}px`);
      for (let i = 0; i < parts.length; i += 1) {
        for (let j = i + 1; j < parts.length; j += 1) {
          if (intersects(parts[i], parts[j])) problems.push(`row ${name.textContent.slice(0, 20)}: parts ${i} and ${j} overlap`);
        }
        if (parts[i].left < listBox.left || parts[i].right > listBox.left + list.clientLeft + list.clientWidth + 0.5) {
          problems.push(`row ${name.textContent.slice(0, 20)}: part ${i} sticks out of the list`);
        }
        // Rows clip their content (paint containment): it must fit their height.
        const rowBox = row.getBoundingClientRect();
        if (parts[i].top < rowBox.top - 0.5 || parts[i].bottom > rowBox.bottom + 0.5) {
          problems.push(`row ${name.textContent.slice(0, 20)}: part ${i} is taller than the row`);
        }
      }
    }
  }

  // Date fields are wide enough for their whole value (the engine clips it
  // inside the field without any overflow to read).
  const canvas = document.createElement('canvas').getContext('2d');
  for (const field of screen.querySelectorAll('input[type="datetime-local"]')) {
    if (!shown(field)) continue;
    const style = getComputedStyle(field);
    canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const needed = canvas.measureText('12/31/2026, 23:59').width + parseFloat(style.paddingLeft)
      + parseFloat(style.paddingRight) + 28;  // the picker's button
    if (field.clientWidth < needed) {
      problems.push(`#${field.id} is ${field.clientWidth}px wide, its value needs ${Math.round(needed)}px`);
    }
  }

  // Every control is hit by a click at its centre once scrolled into view.
  const controls = [...screen.querySelectorAll('button, input, .menu-item')].filter(shown);
  for (const control of controls) {
    control.scrollIntoView({ block: 'center', inline: 'center' });
    const r = control.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === control || control.contains(hit))) {
      problems.push(`${describe(control)} "${control.getAttribute('aria-label') || control.textContent.trim().slice(0, 20)}"`
        + ` is not hit at its centre (${hit ? describe(hit) : 'nothing'})`);
    }
  }
  window.scrollTo(0, 0);
  if (list) list.scrollTop = 0;
  return { problems, controls: controls.length };
}

// Contrast of every visible text of the screen against what is painted behind
// it: backgrounds of the element and its ancestors composed over the page,
// gradients at each of their stops, opacity of every ancestor applied.
// Disabled controls are left out (inactive controls have no contrast need).
function contrastFindings(screenId) {
  const screen = document.getElementById(screenId);
  const parse = (text) => [...text.matchAll(/rgba?\(([^)]+)\)/g)].map((m) => {
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  });
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
  const mix = (top, below, alpha) => top.map((v, i) => v * alpha + below[i] * (1 - alpha));
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };

  // Text colours and layers behind `element`, worst case over gradient stops.
  function worstContrast(element, colourOf) {
    const chain = [];
    for (let e = element; e; e = e.parentElement) chain.unshift(e);
    const own = getComputedStyle(element);
    const clippedToText = own.webkitBackgroundClip === 'text' || own.backgroundClip === 'text';
    const layers = chain.map((e) => {
      const style = getComputedStyle(e);
      const gradient = e === element && clippedToText ? [] : parse(style.backgroundImage);
      return { opacity: Number(style.opacity), colour: parse(style.backgroundColor)[0] ?? [0, 0, 0, 0], gradient };
    });
    let textColours = colourOf(own);
    if (clippedToText) textColours = parse(own.backgroundImage);
    let worst = Infinity;
    const choices = layers.map((l) => (l.gradient.length ? l.gradient : [null]));
    const combos = choices.reduce((all, options) => all.flatMap((c) => options.map((o) => [...c, o])), [[]]);
    for (const combo of combos.slice(0, 64)) {
      for (const textColour of textColours) {
        let backdrop = [255, 255, 255];
        const groups = [];
        layers.forEach((layer, i) => {
          if (layer.opacity < 1) groups.push({ alpha: layer.opacity, below: backdrop });
          if (combo[i]) backdrop = over(combo[i], backdrop);
          backdrop = over(layer.colour, backdrop);
        });
        let text = over(textColour, backdrop);
        let behind = backdrop;
        for (const group of groups.reverse()) {
          text = mix(text, group.below, group.alpha);
          behind = mix(behind, group.below, group.alpha);
        }
        const value = ratio(text, behind);
        if (value < worst) worst = value;
      }
    }
    return worst;
  }

  const findings = [];
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility === 'visible';
  const needOf = (style) => {
    const size = parseFloat(style.fontSize);
    // 600 and up is drawn with the bold face of the CJK font here.
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 600);
    return large ? 3 : 4.5;
  };
  const textColour = (style) => {
    const fill = style.webkitTextFillColor;
    return parse(fill && !fill.startsWith('rgba(0, 0, 0, 0)') ? fill : style.color);
  };
  const walker = document.createTreeWalker(screen, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const parent = node.parentElement;
    if (!text || /^[\p{Extended_Pictographic}\uFE0F\s]+$/u.test(text) || !shown(parent)) continue;
    if (parent.closest('button:disabled, input:disabled')) continue;
    const contrast = worstContrast(parent, textColour);
    findings.push({ text: text.slice(0, 40), contrast: Math.round(contrast * 100) / 100, need: needOf(getComputedStyle(parent)) });
  }
  for (const input of screen.querySelectorAll('input')) {
    if (!shown(input) || input.disabled || input.type === 'checkbox' || !input.value) continue;
    const contrast = worstContrast(input, (style) => parse(style.color));
    findings.push({ text: `value of #${input.id}`, contrast: Math.round(contrast * 100) / 100, need: needOf(getComputedStyle(input)) });
  }
  return findings;
}

// ---------------------------------------------------------------------------

// Contrast of the darkest-or-lightest painted pixel against the commonest one
// in a rectangle of the window's picture: how a placeholder really shows.
function paintedContrast(image, box) {
  const colours = coloursIn(image, box);
  const counts = new Map();
  for (const c of colours) counts.set(c, (counts.get(c) ?? 0) + 1);
  const background = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const lum = (c) => {
    const channel = (v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel((c >> 16) & 255) + 0.7152 * channel((c >> 8) & 255) + 0.0722 * channel(c & 255);
  };
  const lb = lum(background);
  let best = 1;
  for (const c of counts.keys()) {
    const l = lum(c);
    best = Math.max(best, (Math.max(l, lb) + 0.05) / (Math.min(l, lb) + 0.05));
  }
  return best;
}

// One run of the program in one scheme.
async function openProgram(scheme) {
  const home = path.join(workDir, scheme);
  fs.mkdirSync(path.join(home, 'config', 'gtk-3.0'), { recursive: true });
  // The system's scheme as GTK reads it; WebKitGTK tells the page through prefers-color-scheme.
  fs.writeFileSync(path.join(home, 'config', 'gtk-3.0', 'settings.ini'),
    `[Settings]\ngtk-application-prefer-dark-theme=${scheme === 'dark' ? 1 : 0}\n`);
  const programTmp = path.join(home, 'tmp');
  fs.mkdirSync(programTmp);
  const env = { ...process.env, ...desktop.env, XDG_CONFIG_HOME: path.join(home, 'config'),
    GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', TMPDIR: programTmp };
  const session = await startSession({ webdriverBinary, binary, env, scriptTimeoutMs: 60000 });
  const { driver } = session;
  const run = (fn, ...args) => driver.executeScript(`return (${fn})(...arguments);`, ...args);
  const shownNow = (id) => driver.executeScript(`const e = document.getElementById(arguments[0]);
    return getComputedStyle(e).display !== 'none' && Number(getComputedStyle(e).opacity) > 0.99;`, id);
  await waitFor('the main menu', () => shownNow('main-menu'), 20000);
  assert.equal(await driver.executeScript('return matchMedia("(prefers-color-scheme: dark)").matches'), scheme === 'dark');

  const program = {
    driver,
    run,
    end: () => session.end(artifactDir),
    async show(screenId) {
      await driver.executeScript(`const id = arguments[0];
        if (id === 'main-menu') window.showMainMenu();
        else document.querySelector('.menu-item[data-target="' + id + '"]').click();
        window.scrollTo(0, 0);`, screenId);
      await program.rest();
    },
    // Entry animations and bar widths end; the endless light bands do not count.
    async rest() {
      await waitFor('the page to come to rest', () => driver.executeScript(`return document.getAnimations()
        .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);`), 5000);
      await sleep(250);  // the next frame reaches the X server
    },
    async resize(width, height) {
      await driver.manage().window().setRect({ width, height });
      await waitFor(`the window at ${width}x${height}`, async () => {
        const [w, h] = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
        return w === width && h === height;
      });
      await program.rest();
    },
    async picture(name) {
      // The pointer leaves the window: no hover effect or tooltip in the picture.
      execFileSync('xdotool', ['mousemove', '0', '0']);
      const file = path.join(artifactDir, `${name}.png`);
      await keepWindowPicture(file, `the window to be painted for ${name}`, 20000, 300);
      return decodePng(fs.readFileSync(file));
    },
    // Answers the next native file dialog, opened by a click on `buttonId`.
    async choose(buttonId, paths, check) {
      const before = desktop.portal.requests().length;
      desktop.portal.answer(paths);
      await driver.executeScript('document.getElementById(arguments[0]).click()', buttonId);
      await waitFor(`the dialog of #${buttonId}`, () => desktop.portal.requests().length > before);
      await waitFor(`the answer of #${buttonId}`, () => driver.executeScript(check));
    },
    deliver: (payload) => driver.executeScript(
      'window.__KELM_INTERNAL__.deliver("progress-update", arguments[0])', JSON.stringify(payload)),
  };
  return program;
}

function longName(i) {
  const topics = ['视频切片与加密的完整流程', '从零开始的流媒体打包实战', '内容保护与域名白名单配置说明', '批量处理大型课程资料的经验总结'];
  return `第${String(i + 1).padStart(2, '0')}讲：${topics[i % topics.length]}（高清版本，含字幕与章节标记）.mp4`;
}

// The commonest colour of a native control's area is dark in the dark scheme
// and light in the light one.
function assertSchemeColours(image, box, scheme, what) {
  const counts = new Map();
  for (const c of coloursIn(image, box)) counts.set(c, (counts.get(c) ?? 0) + 1);
  const common = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const grey = (((common >> 16) & 255) + ((common >> 8) & 255) + (common & 255)) / 3;
  if (scheme === 'dark') assert.ok(grey < 90, `${what} stays light in the dark scheme (grey ${grey.toFixed(0)})`);
  else assert.ok(grey > 170, `${what} is dark in the light scheme (grey ${grey.toFixed(0)})`);
}

function assertContrast(findings, where) {
  const failing = findings.filter((f) => f.contrast < f.need);
  assert.deepEqual(failing, [], `${where}: texts below the WCAG AA contrast`);
}

for (const scheme of ['light', 'dark']) {
  test(`${scheme} scheme: every size and screen is readable and usable`, { timeout: 240000 }, async () => {
    const program = await openProgram(scheme);
    const { driver, run } = program;
    const report = {};
    try {
      // Empty fields first: their placeholders as really painted.
      await program.resize(800, 700);
      for (const [screenId, ids] of [['single-media', ['mp4-file', 'output-dir', 'domain-whitelist']],
        ['batch-media', ['batch-output-dir', 'batch-domain-whitelist']]]) {
        await program.show(screenId);
        for (const id of ids) {
          const box = await driver.executeScript(`const e = document.getElementById(arguments[0]);
            e.scrollIntoView({ block: 'center' });
            const r = e.getBoundingClientRect(); const s = getComputedStyle(e);
            const inset = (v) => parseFloat(v);
            return { x: r.left + inset(s.borderLeftWidth) + 4, y: r.top + inset(s.borderTopWidth) + 4,
              width: r.width - inset(s.borderLeftWidth) - inset(s.borderRightWidth) - 8,
              height: r.height - inset(s.borderTopWidth) - inset(s.borderBottomWidth) - 8 };`, id);
          await sleep(250);
          const image = await program.picture(`${scheme}-placeholders`);
          const contrast = paintedContrast(image, box);
          report[`placeholder #${id}`] = Math.round(contrast * 100) / 100;
          if (scheme === 'dark') assert.ok(contrast >= 4.5, `the placeholder of #${id} shows at ${contrast.toFixed(2)}:1`);
        }
      }
      fs.rmSync(path.join(artifactDir, `${scheme}-placeholders.png`), { force: true });

      // The single-file screen with long paths and the time window open.
      const videos = path.join(workDir, scheme, '课程视频', '二零二五年春季学期', '流媒体技术与内容保护');
      fs.mkdirSync(videos, { recursive: true });
      const single = path.join(videos, longName(11));
      await program.show('single-media');
      await program.choose('select-mp4-btn', [single], `return document.getElementById('mp4-file').value === ${JSON.stringify(single)}`);
      await program.choose('select-output-btn', [path.join(videos, '输出')], 'return document.getElementById("output-dir").value !== ""');
      await driver.executeScript(`const box = document.getElementById('enable-auth-time'); box.click();
        document.getElementById('domain-whitelist').value = 'example.com,www.example.com';`);
      // An error on the status line (red for 3 s) reads as well.
      await driver.executeScript(`const end = document.getElementById('auth-end-time');
        const saved = end.value; end.value = document.getElementById('auth-start-time').value;
        document.getElementById('start-btn').click(); end.value = saved;`);
      const errorLine = await run(contrastFindings, 'single-media');
      const error = errorLine.find((f) => f.text.startsWith('错误: '));
      assert.ok(error, 'the error is shown');
      report['error line'] = error;
      if (scheme === 'dark') assertContrast([error], 'the error line');

      // The batch: 60 tasks with long names. The first row's file is missing,
      // so it fails at once; the next two wait on named pipes, so they stay
      // running and take progress events.
      const paths = Array.from({ length: 60 }, (_, i) => path.join(videos, longName(i)));
      await program.show('batch-media');
      await program.choose('select-batch-output-btn', [path.join(videos, '输出')], 'return document.getElementById("batch-output-dir").value !== ""');
      await program.choose('add-files-btn', paths, 'return document.querySelectorAll(".task-item").length === 60');
      // Task ids by file name (the dialog's order is the chooser's).
      const idOf = async (file) => driver.executeScript(`return [...document.querySelectorAll('.task-item')]
        .find((r) => r.querySelector('.task-filename').textContent === arguments[0]).dataset.taskId`, path.basename(file));
      const status = (id) => driver.executeScript(
        'return document.querySelector(`.task-item[data-task-id="${arguments[0]}"] .task-status`).textContent', id);
      const shownFirst = await driver.executeScript(`return [...document.querySelectorAll('.task-filename')]
        .slice(0, 3).map((e) => e.textContent)`);
      for (const name of shownFirst.slice(1)) {
        const fifo = path.join(videos, name);
        execFileSync('mkfifo', [fifo]);
        fifos.push(fifo);
      }
      const failing = await idOf(shownFirst[0]);
      await driver.executeScript('window.startSingleTask(arguments[0])', failing);
      await waitFor('the missing file to fail', async () => (await status(failing)).startsWith('错误: '), 20000);
      const running = [await idOf(shownFirst[1]), await idOf(shownFirst[2])];
      for (const id of running) await driver.executeScript('window.startSingleTask(arguments[0])', id);
      await program.deliver({ task_id: running[0], stage: 'Slicing', progress: 100 });
      await program.deliver({ task_id: running[0], stage: 'Encryption', progress: 62.5 });
      await program.deliver({ task_id: running[1], stage: 'Slicing', progress: 37.2 });
      assert.equal(await status(running[0]), '处理中');

      for (const [width, height] of SIZES) {
        await program.resize(width, height);
        for (const screenId of SCREENS) {
          await program.show(screenId);
          const where = `${scheme} ${width}x${height} #${screenId}`;
          const layout = await run(layoutProblems, screenId);
          assert.deepEqual(layout.problems, [], where);
          assert.ok(layout.controls >= 3, `${where}: controls were found`);
          const findings = await run(contrastFindings, screenId);
          assert.ok(findings.length >= 6, `${where}: texts were found`);
          const worst = findings.reduce((w, f) => (f.contrast / f.need < w.contrast / w.need ? f : w));
          report[where] = { texts: findings.length, worst };
          if (scheme === 'dark') assertContrast(findings, where);
          await program.rest();
          const image = await program.picture(`${scheme}-${width}x${height}-${screenId}`);
          if (screenId === 'single-media' && width === 800) {
            // The number field's spin arrows are drawn in the scheme's colours.
            const spinner = await driver.executeScript(`const r = document.getElementById('segment-duration').getBoundingClientRect();
              return { x: r.right - 30, y: r.top + 8, width: 22, height: r.height - 16 };`);
            assertSchemeColours(image, spinner, scheme, 'the spin arrows of #segment-duration');
          }
          if (screenId === 'single-media') {
            // The time window's date pickers and the progress rows, for a person to look at.
            await driver.executeScript('document.getElementById("auth-time-container").scrollIntoView({ block: "start" })');
            await program.rest();
            await program.picture(`${scheme}-${width}x${height}-single-media-time-window`);
          }
          if (screenId === 'batch-media') {
            await driver.executeScript('document.getElementById("task-list").scrollIntoView({ block: "start" })');
            await program.rest();
            const listImage = await program.picture(`${scheme}-${width}x${height}-task-list`);
            // So is the list's scroll bar.
            const bar = await driver.executeScript(`const list = document.getElementById('task-list');
              const r = list.getBoundingClientRect();
              const width = list.offsetWidth - list.clientWidth - 2 * list.clientLeft;
              return { x: r.right - list.clientLeft - width, y: Math.max(r.top, 0) + 40, width,
                height: Math.min(r.bottom, window.innerHeight) - Math.max(r.top, 0) - 50 };`);
            if (bar.width > 0 && bar.height > 20) assertSchemeColours(listImage, bar, scheme, 'the task list\'s scroll bar');
          }
        }
      }

      // A scrolled list of 1,000 tasks is painted: every row in view shows its name.
      await program.resize(800, 700);
      await program.show('batch-media');
      const more = Array.from({ length: 940 }, (_, i) => path.join(videos, `补充资料${String(i + 61).padStart(4, '0')}.mp4`));
      await program.choose('add-files-btn', more, 'return document.querySelectorAll(".task-item").length === 1000');
      await driver.executeScript(`const list = document.getElementById('task-list');
        list.scrollIntoView({ block: 'start' }); list.scrollTop = list.scrollHeight / 2;`);
      await sleep(200);
      const image = await program.picture(`${scheme}-800x700-task-list-scrolled`);
      const names = await driver.executeScript(`const list = document.getElementById('task-list').getBoundingClientRect();
        return [...document.querySelectorAll('.task-item .task-filename')].map((e) => {
          const r = e.getBoundingClientRect();
          return { text: e.textContent, x: r.left, y: r.top, width: r.width, height: r.height };
        }).filter((r) => r.y >= list.top && r.y + r.height <= list.bottom && r.y + r.height <= window.innerHeight);`);
      assert.ok(names.length >= 3, `${names.length} rows in view`);
      for (const name of names) {
        const contrast = paintedContrast(image, name);
        assert.ok(contrast >= 3, `the row "${name.text}" is blank after scrolling (${contrast.toFixed(2)}:1)`);
      }
      report.scrolledRowsPainted = names.length;
      fs.writeFileSync(path.join(artifactDir, `${scheme}-contrast.json`), `${JSON.stringify(report, null, 2)}\n`);
    } finally {
      await program.end();
      releaseFifos();
    }
  });
}
