// Subscribes to "connection-status" and reports the first payloads it gets: those the host kept
// while the page did not exist, then one sent after the subscription.
const { invoke, listen } = window.__CORVANE__;
const seen = [];
await listen('connection-status', (event) => {
  seen.push(event.payload);
  if (event.payload === 'after') invoke('report', { seen });
});
await invoke('subscribed');
