// Injected by the dialog plugin: alert and confirm as the shell's own dialogs.
(() => {
  'use strict';
  const shell = window.__NORBE__;
  if (!shell) return;
  window.alert = function (message) {
    shell.invoke('plugin:dialog|message', { message: String(message) }).catch((e) => console.error(e));
  };
  window.confirm = function (message) {
    return shell.invoke('plugin:dialog|confirm', { message: String(message) });
  };
})();
