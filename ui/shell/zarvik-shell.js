/*
 * Suite shell helpers shared by the pages the engine serves (and by other
 * suite applications that read this file from a shared "common" folder).
 * Plain ES5 so that older embedded browsers run it too. Nothing here reaches
 * beyond the engine that served the page.
 *
 *   ZarvikShell.info()            -> Promise of the GET /api/zarvik/info answer (shared by callers)
 *   ZarvikShell.info(true)        -> the same, asked again
 *   ZarvikShell.notify(title, body, kind) -> Promise of the POST /api/zarvik/notify answer
 *   ZarvikShell.unseen(list, key) -> how many notifications are newer than the last one marked seen
 *   ZarvikShell.markSeen(list, key)
 */
(function () {
  'use strict';
  if (window.ZarvikShell) return;

  var pending = null;

  function request(method, path, body) {
    var init = { method: method, cache: 'no-store', headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (response) {
      return response.json().then(function (data) {
        if (!response.ok || !data || data.ok === false) {
          throw new Error((data && data.error) || 'The engine answered ' + response.status + '.');
        }
        return data;
      });
    });
  }

  function info(force) {
    if (!pending || force) {
      pending = request('GET', '/api/zarvik/info').catch(function (err) {
        pending = null;
        throw err;
      });
    }
    return pending;
  }

  function notify(title, body, kind) {
    return request('POST', '/api/zarvik/notify', { title: title, body: body, kind: kind || 'info' });
  }

  // Notifications carry no id; an entry is known by its time and words.
  function entryKey(entry) {
    return entry ? [entry.createdAt, entry.kind, entry.title, entry.body].join('\u241f') : '';
  }

  function storageKey(key) {
    return 'zarvik.seen.' + (key || 'notifications');
  }

  function unseen(list, key) {
    var seen = null;
    try {
      seen = window.localStorage.getItem(storageKey(key));
    } catch (e) {
      seen = null;
    }
    if (!list || !list.length) return 0;
    for (var i = 0; i < list.length; i++) {
      if (entryKey(list[i]) === seen) return i;
    }
    return list.length;
  }

  function markSeen(list, key) {
    try {
      window.localStorage.setItem(storageKey(key), list && list.length ? entryKey(list[0]) : '');
    } catch (e) {
      /* private browsing: the badge simply stays */
    }
  }

  // The height of the visible area, for phones whose toolbars change 100vh.
  function keepViewportHeight() {
    document.documentElement.style.setProperty('--zvk-vh', window.innerHeight / 100 + 'px');
  }
  keepViewportHeight();
  window.addEventListener('resize', keepViewportHeight);
  document.documentElement.setAttribute('data-zarvik-shell', '1');

  window.ZarvikShell = { info: info, notify: notify, unseen: unseen, markSeen: markSeen, entryKey: entryKey };
})();
