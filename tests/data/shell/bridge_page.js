// Exercises the host bridge and reports every outcome back through the command "report".
const { invoke, listen } = window.__CORVANE__;
const report = (name, value) => invoke('report', { name, value });

const rejection = async (promise) => {
  try {
    await promise;
    return { resolved: true };
  } catch (error) {
    return { rejected: error };
  }
};

(async () => {
  await report('echo', await invoke('echo', { text: 'hi', n: 2 }));
  await report('fail', await rejection(invoke('fail')));
  await report('unknown', await rejection(invoke('no_such_command', {})));
  await report('acl_window', await rejection(invoke('plugin:window|close', {})));
  await report('acl_event', await rejection(invoke('plugin:event|listen', { event: 'other' })));
  await report('acl_tray', await rejection(listen('tray-clicked', () => {})));

  const missing = await fetch('missing.html');
  const own = await fetch('bridge_page.html');
  await report('files', {
    missing: missing.status,
    status: own.status,
    type: own.headers.get('content-type'),
    csp: own.headers.get('content-security-policy'),
    text: await own.text(),
  });

  const seen = [];
  let unlistenAll;
  const allSeen = new Promise((resolve) => {
    const names = ['connection-status', 'tool-called', 'tool-enabled'];
    Promise.all(
      names.map((name) =>
        listen(name, (event) => {
          seen.push(event);
          if (seen.length === 3) resolve();
        }),
      ),
    ).then((unlistens) => {
      unlistenAll = () => Promise.all(unlistens.map((unlisten) => unlisten()));
      invoke('emit_three', {});
    });
  });
  await allSeen;
  await report('events', { seen, injected: window.injected === true });

  await unlistenAll();
  await invoke('emit_again', {});
  await report('after_unlisten', seen.length);

  // The view stays on the program's own page: a navigation elsewhere and a new window are
  // refused. Had the navigation gone through, this document would be gone before it reports.
  const opened = window.open('https://example.invalid/');
  location.href = 'about:blank';
  await new Promise((resolve) => setTimeout(resolve, 500));
  await report('stayed', { url: location.href, opened: opened !== null });
  await report('done', null);
})().catch((error) => report('page_error', String(error)));
