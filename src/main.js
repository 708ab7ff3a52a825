// The page's script: start-up page, main menu, help, single-file screen and
// batch screen. The native shell injects `window.kelm` before this module runs;
// it is the page's only way to the back end and to native dialogs.

const shell = window.kelm;
const invoke = shell?.core?.invoke?.bind(shell.core);
const listen = shell?.event?.listen?.bind(shell.event);
const openDialog = shell?.dialog?.open?.bind(shell.dialog);
const confirmDialog = shell?.dialog?.confirm?.bind(shell.dialog);

const USER_INTERRUPTED = '操作被用户中断';
const MP4_FILTERS = [{ name: 'MP4 Files', extensions: ['mp4', 'm4v', 'mov'] }];
const HELP_URL = document.querySelector('link[rel="help"]')?.getAttribute('href') ?? '';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const byId = (id) => document.getElementById(id);

// A progress value as sent, or null when it is not a finite number (the back
// end sends null for a value that is not finite; Number(null) would be 0).
function progressValue(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// Commands reject with a plain string; script errors carry a message.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------
// Start-up, main menu and help

function updateLoadingStep(stepId, status, text) {
  const step = byId(stepId);
  if (!step) return;
  step.className = `loading-step ${status}`;
  if (text) step.querySelector('.step-text').textContent = text;
}

function revealMainMenu() {
  const loadingPage = byId('loading-page');
  const mainMenu = byId('main-menu');
  mainMenu.style.display = '';
  loadingPage.classList.add('fade-out');
  mainMenu.classList.add('fade-in');
  setTimeout(() => { loadingPage.style.display = 'none'; }, 500);
}

async function startLoadingProcess() {
  const loadingText = byId('loading-text');
  try {
    updateLoadingStep('step-frame', 'active', '正在初始化程序框架...');
    await delay(800);
    updateLoadingStep('step-frame', 'completed', '程序框架初始化完成');

    updateLoadingStep('step-ui', 'active', '正在加载用户界面...');
    await delay(600);
    bindMenuEvents();
    initSingleMediaInterface();
    initBatchMediaInterface();
    updateLoadingStep('step-ui', 'completed', '用户界面加载完成');

    updateLoadingStep('step-ready', 'active', '正在准备就绪...');
    await delay(300);
    await listenProgressEvents();
    updateLoadingStep('step-ready', 'completed', '准备就绪');

    loadingText.textContent = '应用程序已准备就绪';
    await delay(1000);
    revealMainMenu();
  } catch (error) {
    console.error('初始化失败:', error);
    loadingText.textContent = '初始化失败，请刷新页面重试';
    loadingText.style.color = '#ff6b6b';
    await delay(2000);
    revealMainMenu();
  }
}

function bindMenuEvents() {
  for (const card of document.querySelectorAll('.menu-item')) {
    if (card.classList.contains('disabled')) {
      card.removeAttribute('tabindex');
      card.setAttribute('aria-disabled', 'true');
      continue;
    }
    const target = card.dataset.target;
    const open = () => {
      if (target === 'help') openHelpDocumentation();
      else showPage(target);
    };
    card.addEventListener('click', open);
    // The cards act as buttons: Enter and Space open them from the keyboard.
    card.addEventListener('keydown', (event) => {
      if (event.target !== card || event.altKey || event.ctrlKey || event.metaKey) return;
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        if (!event.repeat) open();
      }
    });
  }
}

function showPage(pageId) {
  for (const page of document.querySelectorAll('.sub-page')) page.style.display = 'none';
  byId('main-menu').style.display = 'none';
  const page = byId(pageId);
  if (page) page.style.display = '';
}

function showMainMenu() {
  for (const page of document.querySelectorAll('.sub-page')) page.style.display = 'none';
  byId('main-menu').style.display = '';
}

async function openHelpDocumentation() {
  // Each way is tried only when the one before it failed.
  let openUrl = null;
  try {
    openUrl = window.kelm?.shell?.open;
  } catch (error) {
    console.warn('查找打开网址的功能失败:', error);
  }
  if (typeof openUrl === 'function') {
    try {
      await openUrl.call(window.kelm.shell, HELP_URL);
      return;
    } catch (error) {
      console.warn('打开帮助文档失败:', error);
    }
  }

  try {
    const link = document.createElement('a');
    link.href = HELP_URL;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    document.body.appendChild(link);
    link.click();
    link.remove();
    return;
  } catch (error) {
    console.warn('通过链接打开帮助文档失败:', error);
  }

  try {
    const opened = window.open(HELP_URL, '_blank');
    if (!opened || opened.closed) throw new Error('弹出窗口被阻止');
    return;
  } catch (error) {
    console.warn('通过新窗口打开帮助文档失败:', error);
  }

  try {
    window.location.href = HELP_URL;
    return;
  } catch (error) {
    console.warn('跳转到帮助文档失败:', error);
  }

  showError(`无法打开帮助文档，请手动访问以下网址：${HELP_URL}`);
}

async function init() {
  await startLoadingProcess();
}

// ---------------------------------------------------------------------------
// Shared by both screens: control JSON and the time window

function splitWhitelist(text) {
  return text.split(',').map((piece) => piece.trim()).filter((piece) => piece !== '');
}

// The integer part of a number field; null when it holds no number.
function readWholeNumber(input) {
  const value = input.valueAsNumber;
  return Number.isFinite(value) ? Math.trunc(value) : null;
}

function formatDateTimeLocal(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// A read-only path field shows the whole path on hover and keeps its end (the
// file name) in view, also when the field is shown again or resized.
const pathFieldWatcher = typeof ResizeObserver === 'function'
  ? new ResizeObserver((entries) => { for (const entry of entries) showPathEnd(entry.target); })
  : null;

function showPathEnd(input) {
  input.scrollLeft = input.scrollWidth;
}

function watchPathField(input) {
  pathFieldWatcher?.observe(input);
}

function setPathField(input, path) {
  input.value = path;
  input.title = path;
  showPathEnd(input);
}

function applyAuthTimeRule(checkbox, container, startInput, endInput) {
  const enabled = checkbox.checked;
  container.style.display = enabled ? '' : 'none';
  startInput.disabled = !enabled;
  endInput.disabled = !enabled;
  if (enabled) {
    const now = new Date();
    startInput.value = formatDateTimeLocal(now);
    endInput.value = formatDateTimeLocal(new Date(now.getTime() + 24 * 60 * 60 * 1000));
  }
}

// Reads the time window: null when off, `{ invalidOrder: true }` when the end
// is not after the start; an empty or invalid field throws on conversion.
function readAuthTime(checkbox, startInput, endInput) {
  if (!checkbox.checked) return null;
  const start = new Date(startInput.value);
  const end = new Date(endInput.value);
  if (start.getTime() >= end.getTime()) return { invalidOrder: true };
  return { start_time: start.toISOString(), end_time: end.toISOString() };
}

function buildControlJson(whitelist, authTime, segmentDuration) {
  return JSON.stringify({
    domain_whitelist: whitelist,
    auth_time: authTime,
    other_info: {
      timestamp: new Date().toISOString(),
      segment_duration: segmentDuration,
    },
  });
}

// ---------------------------------------------------------------------------
// Single-file screen

let single = null;
// Set while the screen's job is outstanding, from the start to its answer.
let singleJobRunning = false;

function initSingleMediaInterface() {
  single = {
    mp4File: byId('mp4-file'),
    outputDir: byId('output-dir'),
    selectMp4Btn: byId('select-mp4-btn'),
    selectOutputBtn: byId('select-output-btn'),
    segmentDuration: byId('segment-duration'),
    domainWhitelist: byId('domain-whitelist'),
    enableAuthTime: byId('enable-auth-time'),
    authTimeContainer: byId('auth-time-container'),
    authStartTime: byId('auth-start-time'),
    authEndTime: byId('auth-end-time'),
    slicingProgress: byId('slicing-progress'),
    slicingPercent: byId('slicing-percent'),
    encryptionProgress: byId('encryption-progress'),
    encryptionPercent: byId('encryption-percent'),
    statusMessage: byId('status-message'),
    startBtn: byId('start-btn'),
    cancelBtn: byId('cancel-btn'),
    resetBtn: byId('reset-btn'),
  };
  single.selectMp4Btn.addEventListener('click', selectMp4File);
  single.selectOutputBtn.addEventListener('click', selectOutputDir);
  single.startBtn.addEventListener('click', startProcessing);
  single.cancelBtn.addEventListener('click', cancelProcessing);
  single.resetBtn.addEventListener('click', resetInterface);
  single.enableAuthTime.addEventListener('change', toggleAuthTimeInputs);
  watchPathField(single.mp4File);
  watchPathField(single.outputDir);
  resetInterface();
}

async function selectMp4File() {
  try {
    const chosen = await openDialog({ multiple: false, directory: false, filters: MP4_FILTERS });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) {
      setPathField(single.mp4File, path);
      updateStartButtonState();
    }
  } catch (error) {
    showError(`选择文件失败: ${errorText(error)}`);
  }
}

async function selectOutputDir() {
  try {
    const chosen = await openDialog({ multiple: false, directory: true });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) {
      setPathField(single.outputDir, path);
      updateStartButtonState();
    }
  } catch (error) {
    showError(`选择目录失败: ${errorText(error)}`);
  }
}

function updateStartButtonState() {
  single.startBtn.disabled = !(single.mp4File.value.trim() && single.outputDir.value.trim());
}

async function startProcessing() {
  // No reset of the interruption flags here: every job registers a fresh
  // cleared flag, and a reset would undo a cancel that another job has not
  // acted on yet.
  setProcessingState(true);
  updateProgress(0, 0);
  showStatus('开始处理...');
  try {
    const whitelist = splitWhitelist(single.domainWhitelist.value);
    const authTime = readAuthTime(single.enableAuthTime, single.authStartTime, single.authEndTime);
    if (authTime?.invalidOrder) {
      showError('结束时间必须晚于起始时间');
      setProcessingState(false);
      return;
    }
    const segmentDuration = readWholeNumber(single.segmentDuration);
    const controlJson = buildControlJson(whitelist, authTime, segmentDuration);
    singleJobRunning = true;
    let result;
    try {
      result = await invoke('process_mp4', {
        mp4File: single.mp4File.value,
        outputDir: single.outputDir.value,
        segmentDuration,
        controlJson,
        taskId: 'single',
      });
    } finally {
      singleJobRunning = false;
    }
    showStatus(`处理完成: ${result}`);
  } catch (error) {
    const text = errorText(error);
    if (text === USER_INTERRUPTED) showStatus('操作已取消');
    else showError(`处理失败: ${text}`);
  }
  setProcessingState(false);
}

async function cancelProcessing() {
  let confirmed;
  try {
    confirmed = await confirmDialog(
      '当前操作将使已经完成的切片和加密工作作废！请确认是否作废本次工作？',
      { title: '取消操作确认', kind: 'warning', okLabel: '作废', cancelLabel: '不作废' },
    );
  } catch (error) {
    showError(`取消操作失败: ${errorText(error)}`);
    return;
  }
  if (!confirmed) {
    showStatus('操作继续执行中...');
    return;
  }
  try {
    await invoke('interrupt_operation', {});
  } catch (error) {
    showError(`取消操作失败: ${errorText(error)}`);
    return;
  }
  showStatus('正在取消操作...');
  single.cancelBtn.disabled = true;
}

function toggleAuthTimeInputs() {
  applyAuthTimeRule(single.enableAuthTime, single.authTimeContainer,
    single.authStartTime, single.authEndTime);
}

function resetInterface() {
  setPathField(single.mp4File, '');
  setPathField(single.outputDir, '');
  single.segmentDuration.value = '10';
  single.domainWhitelist.value = '';
  single.enableAuthTime.checked = false;
  single.authStartTime.value = '';
  single.authEndTime.value = '';
  toggleAuthTimeInputs();
  updateProgress(0, 0);
  showStatus('界面已重置，准备就绪');
  updateStartButtonState();
}

function setProcessingState(processing) {
  single.startBtn.disabled = processing;
  single.resetBtn.disabled = processing;
  single.selectMp4Btn.disabled = processing;
  single.selectOutputBtn.disabled = processing;
  single.segmentDuration.disabled = processing;
  single.domainWhitelist.disabled = processing;
  single.cancelBtn.disabled = !processing;
}

function updateProgress(slicing, encryption) {
  single.slicingProgress.style.width = `${slicing}%`;
  single.encryptionProgress.style.width = `${encryption}%`;
  single.slicingPercent.textContent = `${slicing.toFixed(1)}%`;
  single.encryptionPercent.textContent = `${encryption.toFixed(1)}%`;
}

function showStatus(message) {
  single.statusMessage.textContent = message;
}

// Red (#f44336; a lighter red in the dark scheme, where #f44336 on the dark
// card is too faint) for 3000 ms, whatever the line shows by then.
function showError(message) {
  const line = byId('status-message');
  line.textContent = `错误: ${message}`;
  line.classList.add('error');
  setTimeout(() => { line.classList.remove('error'); }, 3000);
}

function onSingleProgress(event) {
  const payload = event?.payload;
  if (!payload) return;
  const taskId = payload.task_id;
  if (taskId && taskId !== 'single') return;
  // Events that arrive after the job has answered are late: they would replace
  // the job's outcome on the status line.
  if (!singleJobRunning) return;
  const progress = progressValue(payload.progress);
  if (progress === null) return;
  if (payload.stage === 'Slicing') {
    updateProgress(progress, parseFloat(single.encryptionPercent.textContent) || 0);
    showStatus(`切片进度: ${progress.toFixed(1)}%`);
  } else if (payload.stage === 'Encryption') {
    updateProgress(parseFloat(single.slicingPercent.textContent) || 0, progress);
    showStatus(`加密进度: ${progress.toFixed(1)}%`);
  }
}

async function listenProgressEvents() {
  await listen('progress-update', onSingleProgress);
}

// ---------------------------------------------------------------------------
// Batch screen

const batchTasks = [];
let batchProcessing = false;
// The run now active; a cancel marks only the run it ends, so a run cancelled
// while waiting for its group never goes on after a newer run has started.
let activeBatchRun = null;
let batch = null;
// One row per task id, updated in place so that a progress event touches
// only its own row.
const taskRows = new Map();

function initBatchMediaInterface() {
  batch = {
    outputDir: byId('batch-output-dir'),
    selectOutputBtn: byId('select-batch-output-btn'),
    threadCount: byId('thread-count'),
    segmentDuration: byId('batch-segment-duration'),
    domainWhitelist: byId('batch-domain-whitelist'),
    enableAuthTime: byId('batch-enable-auth-time'),
    authTimeContainer: byId('batch-auth-time-container'),
    authStartTime: byId('batch-auth-start-time'),
    authEndTime: byId('batch-auth-end-time'),
    addFilesBtn: byId('add-files-btn'),
    startBtn: byId('batch-start-btn'),
    cancelBtn: byId('batch-cancel-btn'),
    taskList: byId('task-list'),
    totalTasks: byId('total-tasks'),
    completedTasks: byId('completed-tasks'),
    processingTasks: byId('processing-tasks'),
  };
  batch.selectOutputBtn.addEventListener('click', selectBatchOutputDir);
  batch.addFilesBtn.addEventListener('click', addBatchFiles);
  batch.startBtn.addEventListener('click', startBatchProcessing);
  batch.cancelBtn.addEventListener('click', cancelBatchProcessing);
  batch.enableAuthTime.addEventListener('change', toggleBatchAuthTimeInputs);
  batch.taskList.addEventListener('click', onTaskListClick);
  watchPathField(batch.outputDir);
  watchTaskListWidth();
  toggleBatchAuthTimeInputs();
  updateTaskList();
}

function findTask(taskId) {
  return batchTasks.find((task) => task.id === taskId);
}

// Time in milliseconds plus a random fraction; tasks added within the same
// millisecond can draw the same double, so an id already in use is drawn again.
function makeTaskId(taken) {
  for (let shift = 0; ; shift += 1) {
    const id = String(Date.now() + shift + Math.random());
    if (!taken.has(id)) {
      taken.add(id);
      return id;
    }
  }
}

async function selectBatchOutputDir() {
  try {
    const chosen = await openDialog({ multiple: false, directory: true });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) {
      setPathField(batch.outputDir, path);
      updateBatchStartButtonState();
    }
  } catch (error) {
    showBatchError(`选择目录失败: ${errorText(error)}`);
  }
}

async function addBatchFiles() {
  try {
    const chosen = await openDialog({ multiple: true, directory: false, filters: MP4_FILTERS });
    if (!chosen) return;
    const paths = Array.isArray(chosen) ? chosen : [chosen];
    const taken = new Set(batchTasks.map((task) => task.id));
    for (const filePath of paths) {
      batchTasks.push({
        id: makeTaskId(taken),
        filePath,
        status: 'pending',
        slicingProgress: 0,
        encryptionProgress: 0,
        error: null,
      });
    }
    updateTaskList();
    updateBatchStats();
    updateBatchStartButtonState();
  } catch (error) {
    showBatchError(`添加文件失败: ${errorText(error)}`);
  }
}

function fileNameOf(filePath) {
  const cut = Math.max(filePath.lastIndexOf('/'), filePath.lastIndexOf('\\'));
  return filePath.slice(cut + 1);
}

function getTaskStatusText(task) {
  if (task.cancelling) return '正在取消操作...';
  switch (task.status) {
    case 'pending': return '等待处理';
    case 'processing': return '处理中';
    case 'completed': return '已完成';
    case 'error': return `错误: ${task.error}`;
    default: return task.status;
  }
}

function makeMiniProgress(label) {
  const row = document.createElement('div');
  row.className = 'progress-mini';
  const caption = document.createElement('span');
  caption.className = 'progress-mini-label';
  caption.textContent = label;
  const bar = document.createElement('div');
  bar.className = 'progress-mini-bar';
  const fill = document.createElement('div');
  fill.className = 'progress-mini-fill';
  fill.style.width = '0%';
  bar.appendChild(fill);
  const percent = document.createElement('span');
  percent.className = 'progress-mini-percent';
  // Updates change this text node's data: replacing the node costs WebKitGTK
  // far more for every progress event.
  const percentText = document.createTextNode('0.0%');
  percent.appendChild(percentText);
  row.append(caption, bar, percent);
  return { row, fill, percent, percentText };
}

// An icon button named by its action and the task's file name.
function makeTaskButton(kind, symbol, action, fileName) {
  const button = document.createElement('button');
  button.className = `task-btn ${kind}`;
  button.dataset.action = kind;
  button.textContent = symbol;
  const name = `${action} ${fileName}`;
  button.setAttribute('aria-label', name);
  button.title = name;
  return button;
}

function createTaskRow(task) {
  const row = document.createElement('div');
  row.className = 'task-item';
  row.dataset.taskId = task.id;

  const info = document.createElement('div');
  info.className = 'task-info';
  const fileName = fileNameOf(task.filePath);
  const name = document.createElement('div');
  name.className = 'task-filename';
  name.textContent = fileName;
  const status = document.createElement('div');
  status.className = 'task-status';
  info.append(name, status);

  const progress = document.createElement('div');
  progress.className = 'task-progress';
  const slicing = makeMiniProgress('切片:');
  const encryption = makeMiniProgress('加密:');
  progress.append(slicing.row, encryption.row);

  const actions = document.createElement('div');
  actions.className = 'task-actions';
  const start = makeTaskButton('start', '▶', '开始', fileName);
  const cancel = makeTaskButton('cancel', '⏹', '取消', fileName);
  const remove = makeTaskButton('delete', '✕', '删除', fileName);
  actions.append(start, cancel, remove);

  row.append(info, progress, actions);
  // `shown` remembers what the row displays, so updates write only changes.
  return { row, status, slicing, encryption, start, cancel, remove, shown: {} };
}

function setIfChanged(shown, key, value, apply) {
  if (shown[key] === value) return;
  shown[key] = value;
  apply(value);
}

// Fixes each row's height to what its content takes, so that the row is a
// layout boundary (class `fitted`); measured in one pass. Rows of a hidden
// list are measured when it is shown (the list's size observer).
function fitRowHeights(views) {
  if (views.length === 0 || batch.taskList.clientWidth === 0) return;
  for (const view of views) {
    view.row.classList.remove('fitted');
    view.row.style.height = '';
  }
  const heights = views.map((view) => view.row.getBoundingClientRect().height);
  views.forEach((view, i) => {
    view.row.style.height = `${heights[i]}px`;
    view.row.classList.add('fitted');
  });
}

function renderTaskRow(task) {
  const view = taskRows.get(task.id);
  if (!view) return;
  const { shown } = view;
  setIfChanged(shown, 'status', getTaskStatusText(task), (v) => {
    view.status.textContent = v;
    // A new status text can take more or fewer lines.
    if (view.row.isConnected) fitRowHeights([view]);
  });
  setIfChanged(shown, 'slicing', task.slicingProgress, (v) => {
    view.slicing.fill.style.width = `${v}%`;
    view.slicing.percentText.data = `${v.toFixed(1)}%`;
  });
  setIfChanged(shown, 'encryption', task.encryptionProgress, (v) => {
    view.encryption.fill.style.width = `${v}%`;
    view.encryption.percentText.data = `${v.toFixed(1)}%`;
  });
  const processing = task.status === 'processing';
  setIfChanged(shown, 'startOff', processing || task.status === 'completed', (v) => { view.start.disabled = v; });
  setIfChanged(shown, 'cancelOff', !processing || Boolean(task.cancelling), (v) => { view.cancel.disabled = v; });
  setIfChanged(shown, 'removeOff', processing, (v) => { view.remove.disabled = v; });
}

// Brings the list in line with `batchTasks`: rows of removed tasks go, rows
// of new tasks are added at the end (tasks are only ever appended), and every
// row shows its task's state.
function updateTaskList() {
  const list = batch.taskList;
  const present = new Set(batchTasks.map((task) => task.id));
  for (const [id, view] of taskRows) {
    if (!present.has(id)) {
      view.row.remove();
      taskRows.delete(id);
    }
  }
  let empty = list.querySelector('.empty-state');
  if (batchTasks.length === 0) {
    if (!empty) {
      empty = document.createElement('div');
      empty.className = 'empty-state';
      empty.textContent = '暂无任务，请先添加文件';
      list.appendChild(empty);
    }
    return;
  }
  if (empty) empty.remove();
  let added = null;
  const addedViews = [];
  for (const task of batchTasks) {
    if (!taskRows.has(task.id)) {
      const view = createTaskRow(task);
      taskRows.set(task.id, view);
      added ??= document.createDocumentFragment();
      added.appendChild(view.row);
      addedViews.push(view);
    }
    renderTaskRow(task);
  }
  if (added) {
    list.appendChild(added);
    fitRowHeights(addedViews);
  }
}

// Rows take new heights when the list's width changes (window size, narrow
// layout) and when a hidden list is shown again.
function watchTaskListWidth() {
  if (typeof ResizeObserver !== 'function') return;
  let width = -1;
  new ResizeObserver(() => {
    const now = batch.taskList.clientWidth;
    if (now === width) return;
    width = now;
    fitRowHeights([...taskRows.values()]);
  }).observe(batch.taskList);
}

function updateBatchStats() {
  let completed = 0;
  let processing = 0;
  for (const task of batchTasks) {
    if (task.status === 'completed') completed += 1;
    else if (task.status === 'processing') processing += 1;
  }
  batch.totalTasks.textContent = String(batchTasks.length);
  batch.completedTasks.textContent = String(completed);
  batch.processingTasks.textContent = String(processing);
}

function refreshTask(task) {
  renderTaskRow(task);
  updateBatchStats();
}

function updateBatchStartButtonState() {
  const hasFolder = batch.outputDir.value.trim() !== '';
  const hasPending = batchTasks.some((task) => task.status === 'pending');
  batch.startBtn.disabled = !(hasFolder && hasPending && !batchProcessing);
  batch.cancelBtn.disabled = !batchProcessing;
}

function onTaskListClick(event) {
  const button = event.target.closest('button.task-btn');
  if (!button || button.disabled) return;
  const taskId = button.closest('.task-item')?.dataset.taskId;
  if (taskId === undefined) return;
  if (button.dataset.action === 'start') startSingleTask(taskId);
  else if (button.dataset.action === 'cancel') cancelSingleTask(taskId);
  else if (button.dataset.action === 'delete') deleteTask(taskId);
}

function startSingleTask(taskId) {
  const task = findTask(taskId);
  if (!task) return;
  // A failed task is run again from the start.
  if (task.status === 'error') {
    task.status = 'pending';
    task.error = null;
  }
  if (task.status !== 'pending') return;
  processSingleTask(task);
}

// After a cancel the task keeps its running job until that job has ended; it
// stays `processing` (marked as cancelling) so that nothing starts a second
// job for the same id meanwhile.
function markCancelling(task) {
  task.cancelling = true;
  task.slicingProgress = 0;
  task.encryptionProgress = 0;
}

async function cancelSingleTask(taskId) {
  const task = findTask(taskId);
  if (!task || task.status !== 'processing' || task.cancelling) return;
  try {
    await invoke('interrupt_task_operation', { taskId });
  } catch (error) {
    showBatchError(`取消任务失败: ${errorText(error)}`);
    return;
  }
  if (task.status !== 'processing') return;
  markCancelling(task);
  refreshTask(task);
}

function deleteTask(taskId) {
  const index = batchTasks.findIndex((task) => task.id === taskId);
  if (index < 0) return;
  const task = batchTasks[index];
  if (task.status === 'processing') return;
  // Keyboard focus on the deleted row moves to the next row (or the list), not
  // back to the start of the page.
  const row = taskRows.get(task.id)?.row;
  const hadFocus = Boolean(row?.contains(document.activeElement));
  const action = document.activeElement?.dataset?.action;
  task.removed = true;
  batchTasks.splice(index, 1);
  updateTaskList();
  if (hadFocus) {
    const neighbour = batchTasks[index] ?? batchTasks[index - 1];
    const view = neighbour && taskRows.get(neighbour.id);
    const next = view && [view[action === 'delete' ? 'remove' : action], view.remove, view.start]
      .find((button) => button && !button.disabled);
    (next ?? batch.taskList).focus();
  }
  updateBatchStats();
  updateBatchStartButtonState();
}

function readThreadCount() {
  const count = readWholeNumber(batch.threadCount);
  return count === null || count <= 0 ? 2 : count;
}

async function startBatchProcessing() {
  if (!batch.outputDir.value.trim() || batchTasks.length === 0) {
    showBatchError('请先选择输出目录并添加文件');
    return;
  }
  const run = { cancelled: false };
  activeBatchRun = run;
  batchProcessing = true;
  batch.startBtn.disabled = true;
  batch.cancelBtn.disabled = false;

  const threadCount = readThreadCount();
  const waiting = batchTasks.filter((task) => task.status === 'pending');
  for (let first = 0; first < waiting.length; first += threadCount) {
    if (run.cancelled) break;
    const group = waiting.slice(first, first + threadCount);
    await Promise.allSettled(group.map((task) => processSingleTask(task)));
  }

  // A newer run owns the buttons if one started after this one was cancelled.
  if (activeBatchRun === run || activeBatchRun === null) {
    activeBatchRun = null;
    batchProcessing = false;
    batch.startBtn.disabled = false;
    batch.cancelBtn.disabled = true;
  }
  showBatchStatus(run.cancelled ? '批量处理已取消' : '批量处理完成');
}

function onTaskProgress(task, event) {
  const payload = event?.payload;
  if (!payload || payload.task_id !== task.id) return;
  if (task.status !== 'processing' || task.cancelling) return;
  const progress = progressValue(payload.progress);
  if (progress === null) return;
  if (payload.stage === 'Slicing') task.slicingProgress = progress;
  else if (payload.stage === 'Encryption') task.encryptionProgress = progress;
  else return;
  renderTaskRow(task);
}

function failTask(task, text) {
  task.status = 'error';
  task.error = text;
  refreshTask(task);
}

async function processSingleTask(task) {
  if (task.removed || task.status !== 'pending') return;
  task.status = 'processing';
  task.cancelling = false;
  task.slicingProgress = 0;
  task.encryptionProgress = 0;
  refreshTask(task);

  let args;
  try {
    const whitelist = splitWhitelist(batch.domainWhitelist.value);
    const authTime = readAuthTime(batch.enableAuthTime, batch.authStartTime, batch.authEndTime);
    if (authTime?.invalidOrder) {
      showBatchError('结束时间必须晚于起始时间');
      failTask(task, '授权时间设置错误');
      return;
    }
    const segmentDuration = readWholeNumber(batch.segmentDuration);
    args = {
      mp4File: task.filePath,
      outputDir: batch.outputDir.value,
      segmentDuration,
      controlJson: buildControlJson(whitelist, authTime, segmentDuration),
      taskId: task.id,
    };
  } catch (error) {
    failTask(task, errorText(error));
    return;
  }

  // The job is sent without waiting for the listener to be in place.
  const unlisten = Promise.resolve()
    .then(() => listen('progress-update', (event) => onTaskProgress(task, event)))
    .catch((error) => { console.error('批量处理错误:', error); return null; });

  try {
    await invoke('process_mp4', args);
    task.status = 'completed';
    task.slicingProgress = 100;
    task.encryptionProgress = 100;
  } catch (error) {
    const text = errorText(error);
    if (text === USER_INTERRUPTED) {
      task.status = 'pending';
      task.slicingProgress = 0;
      task.encryptionProgress = 0;
    } else {
      task.status = 'error';
      task.error = text;
    }
  }
  task.cancelling = false;
  unlisten.then((remove) => { if (typeof remove === 'function') remove(); });
  refreshTask(task);
  // A task that became waiting again may make the start button usable.
  if (task.status === 'pending' && !batchProcessing) updateBatchStartButtonState();
}

async function cancelBatchProcessing() {
  if (activeBatchRun) activeBatchRun.cancelled = true;
  activeBatchRun = null;
  batchProcessing = false;
  try {
    await invoke('interrupt_operation', {});
  } catch (error) {
    showBatchError(`取消批量处理失败: ${errorText(error)}`);
    return;
  }
  for (const task of batchTasks) {
    if (task.status === 'processing' && !task.cancelling) markCancelling(task);
  }
  updateTaskList();
  updateBatchStats();
  updateBatchStartButtonState();
  showBatchStatus('批量处理已取消');
}

function toggleBatchAuthTimeInputs() {
  applyAuthTimeRule(batch.enableAuthTime, batch.authTimeContainer,
    batch.authStartTime, batch.authEndTime);
}

function showBatchStatus(message) {
  console.log('批量处理状态:', message);
}

function showBatchError(message) {
  console.error('批量处理错误:', message);
}

// ---------------------------------------------------------------------------

// Called by name from the markup.
Object.assign(window, { showMainMenu, startSingleTask, cancelSingleTask, deleteTask });

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
