// SPDX-License-Identifier: MIT
// The yield chart: the first-pass yield of each station per day, drawn by Chart.js (served by
// the program from Debian's libjs-chart.js) from the same JSON the table was made from.
'use strict';

(function () {
  const canvas = document.getElementById('chart');
  if (!canvas || typeof Chart === 'undefined') return;
  const colours = ['#1f77b4', '#2ca02c', '#d62728', '#ff7f0e', '#9467bd', '#8c564b',
                   '#e377c2', '#17becf', '#bcbd22', '#7f7f7f'];
  fetch(canvas.dataset.src, { cache: 'no-store', credentials: 'same-origin' })
    .then(function (r) { return r.json(); })
    .then(function (data) {
      const days = [];
      const stations = [];
      data.rows.forEach(function (row) {
        if (days.indexOf(row.day) < 0) days.push(row.day);
        if (stations.indexOf(row.station) < 0) stations.push(row.station);
      });
      days.sort();
      const datasets = stations.map(function (station, i) {
        const byDay = {};
        data.rows.forEach(function (row) {
          if (row.station === station) byDay[row.day] = row.first_pass_yield;
        });
        return {
          label: station,
          data: days.map(function (d) { return d in byDay ? byDay[d] : null; }),
          backgroundColor: colours[i % colours.length],
          borderColor: colours[i % colours.length],
        };
      });
      new Chart(canvas, {
        type: 'bar',
        data: { labels: days, datasets: datasets },
        options: {
          animation: false,
          responsive: true,
          maintainAspectRatio: false,
          scales: { y: { min: 0, max: 100, title: { display: true, text: '一次合格率 (%)' } } },
          plugins: { legend: { position: 'bottom' } },
        },
      });
      document.body.dataset.chart = 'drawn';
    })
    .catch(function () {
      document.body.dataset.chart = 'failed';
    });
})();
