// SPDX-License-Identifier: MIT
// The line page's refresh: asks /api/line every few seconds and rebuilds the stations' rows
// with the same cells the server wrote. Every value goes in as text (textContent), never as
// HTML, so a station's name or message is shown exactly as it is stored.
'use strict';

(function () {
  const table = document.getElementById('stations');
  if (!table) return;
  const body = table.tBodies[0];
  const status = document.getElementById('status');
  const every = Number(table.dataset.refresh) || 2000;

  function cell(row, parts, className) {
    const td = row.insertCell();
    if (className) td.className = className;
    parts.forEach(function (part, i) {
      if (part === null || part === undefined || part === '') return;
      if (i > 0) td.appendChild(document.createElement('br'));
      if (typeof part === 'string') {
        td.appendChild(document.createTextNode(part));
      } else {
        td.appendChild(part);
      }
    });
    return td;
  }
  function small(text) {
    if (text === null || text === undefined || text === '') return null;
    const s = document.createElement('small');
    s.textContent = text;
    return s;
  }
  function portText(s) {
    if (!s.heard) return '';
    let out = s.port_open ? '已打开' : '关闭';
    if (s.port !== null) out = 'COM' + s.port + ' ' + out;
    if (s.baud !== null) out += ' · ' + s.baud;
    if (s.bus_address !== null) out += ' · 地址 ' + s.bus_address;
    return out;
  }
  function runLink(s) {
    if (!s.run_id) return null;
    const a = document.createElement('a');
    a.href = '/run/' + encodeURIComponent(s.run_id);
    a.textContent = s.run_id.substring(0, 8);
    return a;
  }

  function show(data) {
    const rows = document.createDocumentFragment();
    const scratch = document.createElement('tbody');
    data.stations.forEach(function (s) {
      const row = scratch.insertRow();
      row.className = 'st-' + s.state;
      row.dataset.station = s.station_id;
      cell(row, [s.name || s.station_id, small(s.host)]);
      cell(row, [s.state_text], 'state');
      cell(row, s.heard ? [s.last_heard, small(s.age_text)] : ['从未']);
      cell(row, [portText(s)]);
      cell(row, [runLink(s),
                 s.failed_checks > 0 ? small('校验失败 ' + s.failed_checks) : null]);
      cell(row, [s.serial_number === null ? '' : String(s.serial_number)]);
      cell(row, [s.heard ? String(s.readings) : '', small(s.last_reading)]);
      cell(row, [s.message], 'message');
      cell(row, [String(s.runs_waiting)]);
    });
    while (scratch.rows.length) rows.appendChild(scratch.rows[0]);
    body.replaceChildren(rows);
    const now = new Date();
    status.textContent = '共 ' + data.stations.length + ' 个工位 · 更新于 ' +
      now.toLocaleTimeString('zh-CN', { hour12: false });
    status.classList.remove('stale');
    document.body.dataset.refreshed = String(Number(document.body.dataset.refreshed || 0) + 1);
  }

  function refresh() {
    fetch('/api/line', { cache: 'no-store', credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error(String(r.status));
        return r.json();
      })
      .then(show)
      .catch(function () {
        status.textContent = '无法从线路页面服务取得最新状态，稍后再试';
        status.classList.add('stale');
      })
      .finally(function () { setTimeout(refresh, every); });
  }
  setTimeout(refresh, every);
})();
