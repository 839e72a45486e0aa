// The chromaticity chart: the server draws it (the same SVG as colorimeter-records plot); the
// page fetches it again whenever the panel's state moves on, and links each box to its row of
// the records table.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const drawing = $('chart-drawing');
  let shownSvg = '',
    busy = false,
    again = false;

  function rowOf(record) {
    return document.querySelector(`#records tbody tr:nth-child(${record + 1})`);
  }

  function hover(record, on) {
    const row = rowOf(record);
    for (const el of drawing.querySelectorAll(`rect.window[data-record="${record}"]`)) el.classList.toggle('hover', on);
    if (!row) return;
    row.classList.toggle('hover', on);
    if (on) {
      // Into view within the table's own scroll box only: moving the page would move the box away
      // from under the pointer.
      const box = $('records-scroll'),
        r = row.getBoundingClientRect(),
        c = box.getBoundingClientRect();
      if (r.top < c.top || r.bottom > c.bottom) box.scrollTop += r.top - c.top - c.height / 2;
      $('chart-hover').textContent = 'Record ' + [...row.cells].map((c) => c.textContent).join('  ');
    }
  }

  drawing.addEventListener('mouseover', (ev) => {
    const box = ev.target.closest('[data-record]');
    if (box) hover(Number(box.dataset.record), true);
  });
  drawing.addEventListener('mouseout', (ev) => {
    const box = ev.target.closest('[data-record]');
    if (box) hover(Number(box.dataset.record), false);
  });

  async function refresh() {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        const zoom = $('chart-zoom').checked ? 1 : 0;
        const r = await fetch(`/api/chart?zoom=${zoom}`, { cache: 'no-store' });
        if (!r.ok) break;
        const chart = await r.json();
        if (chart.svg !== shownSvg) {
          shownSvg = chart.svg;
          drawing.innerHTML = chart.svg;
        }
        $('chart-outcome').textContent = chart.latest ? 'Latest: ' + chart.latest.text : 'No measurement yet';
        drawing.dataset.rows = String(chart.rows);
      } while (again);
    } catch {
      // the next state change asks again
    } finally {
      busy = false;
    }
  }

  $('chart-zoom').addEventListener('change', refresh);
  // panel.js stamps each new state on the body.
  new MutationObserver(refresh).observe(document.body, { attributes: true, attributeFilter: ['data-version'] });
  refresh();
})();
