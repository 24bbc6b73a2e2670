// The demo's sign-in panel: the account state, the sign-in window, sign-out and
// one request to the cloud through the shell (which adds the sign-in itself).
(() => {
  const desktop = window.orvaneDesktop;
  const $ = (id) => document.getElementById(id);
  if (!desktop || !desktop.account) {
    $('account-panel').hidden = true;
    return;
  }
  const { account, cloud } = desktop;

  function show(status) {
    $('account-state').textContent = status.state;
    const user = status.user;
    $('account-user').textContent = user ? [user.name, user.email].filter(Boolean).join(' · ') || '(unnamed)' : '—';
    $('account-message').textContent = status.message || '';
    $('sign-in').disabled = status.state === 'signed_in';
    $('sign-out').disabled = status.state !== 'signed_in';
  }

  function failed(error) {
    $('cloud-status').textContent = error.message;
    $('cloud-status').classList.add('error');
  }

  account.onChange(show);
  account.status().then(show, failed);

  $('sign-in').addEventListener('click', () => account.open().catch(failed));
  $('sign-out').addEventListener('click', () => account.signOut().then(show, failed));
  $('cloud-me').addEventListener('click', async () => {
    $('cloud-status').classList.remove('error');
    $('cloud-status').textContent = 'Asking…';
    $('cloud-body').textContent = '';
    try {
      const answer = await cloud.request({ path: '/api/v1/me' });
      $('cloud-status').textContent = 'HTTP ' + answer.status;
      $('cloud-body').textContent = new TextDecoder().decode(answer.body).slice(0, 2000);
    } catch (e) {
      failed(e);
    }
  });
})();
