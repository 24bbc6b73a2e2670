// Start-up script of channel windows, before the page's own scripts: the native
// confirm box answers through a promise, like the app's other dialogs.
(() => {
  if (window.top !== window || window.opener) return;
  const nativeConfirm = window.confirm;
  window.confirm = function confirm(message) {
    return Promise.resolve(nativeConfirm.call(window, message));
  };
})();
