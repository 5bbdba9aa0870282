// The page shown until the web UI is built into the program: it asks the
// shell for today's date through the bridge and shows the answer.
(function () {
  const show = (id, text) => { document.getElementById(id).textContent = text; };
  show('label', window.__KELTO_LABEL__ || '?');
  if (typeof QWebChannel === 'undefined' || typeof qt === 'undefined') {
    const e = document.getElementById('error');
    e.hidden = false;
    e.textContent = '앱 밖에서는 명령을 부를 수 없습니다';
    return;
  }
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const kelto = channel.objects.kelto;
    let next = 1;
    const pending = new Map();
    kelto.reply.connect((id, ok, payload) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(JSON.parse(payload)); else p.reject(new Error(payload));
    });
    const call = (name, args) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      kelto.invoke(id, name, JSON.stringify(args || {}));
    });
    call('today').then((t) => {
      show('date', t.date);
      show('week', t.week_start);
      document.body.dataset.ready = 'true';
    }, (e) => {
      const el = document.getElementById('error');
      el.hidden = false;
      el.textContent = e.message;
    });
  });
})();
