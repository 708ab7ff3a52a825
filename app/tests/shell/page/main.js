// Stand-in page script: proves the module loaded and the interface is there.
const status = document.getElementById('status');
status.textContent = window.kelm && window.kelm.core ? 'ready' : 'no interface';
document.documentElement.dataset.moduleLoaded = 'yes';
