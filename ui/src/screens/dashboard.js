// Dashboard: today's takings beside the lifetime indicators, a line per payment mode, two charts
// (takings per day by payment mode, stock value by expiry month), shelf health with its status
// label and the five milestones.
import { Chart, BarController, BarElement, CategoryScale, LinearScale, Legend, Tooltip } from 'chart.js';
import { h, icon, fill, kes, badge, daysUntil } from '../core/dom.js';
import { get } from '../core/api.js';
import { vocab } from '../core/state.js';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Legend, Tooltip);

const TODAY = [
  ['totalRevenueKES', 'Takings today', 'sack-dollar', 'brand'],
  ['saleCount', 'Sales today', 'receipt', 'blue'],
  ['grossProfitKES', 'Margin today', 'chart-line', 'green'],
  ['vat16OutputKES', 'VAT 16% today', 'percent', 'violet'],
];

const MODE_COLOURS = { Cash: '#15803d', 'M-Pesa': '#2563eb', Card: '#7c3aed', 'SHA / Insurance': '#d97706' };
const OTHER_COLOURS = ['#0891b2', '#be185d', '#4d7c0f', '#64748b', '#9333ea'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// The milestone icons the engine names; anything else shows a neutral star.
const MILESTONE_ICONS = new Set(['fa-shield-halved', 'fa-boxes-stacked', 'fa-prescription-bottle-medical', 'fa-circle-check', 'fa-tags']);

const MONEY = [
  ['totalRevenueKES', 'Total sales', 'sack-dollar', 'brand'],
  ['grossProfitKES', 'Gross margin', 'chart-line', 'green'],
  ['exemptSalesKES', 'Exempt / zero-rated sales', 'scale-balanced', 'slate'],
  ['taxableSalesKES', 'VATable sales (net)', 'file-invoice-dollar', 'slate'],
  ['vat16OutputKES', 'VAT 16% output', 'percent', 'violet'],
  ['mpesaTotalKES', 'M-Pesa received', 'mobile-screen-button', 'blue'],
  ['cashTotalKES', 'Cash drawer', 'money-bill-wave', 'green'],
  ['insuranceTotalKES', 'Other modes (card, SHA, …)', 'credit-card', 'amber'],
];

const COUNTS = [
  ['productCount', '{itemPlural}', 'capsules', 'brand', 'catalogue'],
  ['activeBatchCount', 'Usable batches', 'boxes-stacked', 'green', 'stock'],
  ['nearExpiryBatchCount', 'Near expiry ({expiryWarnDays} days)', 'hourglass-half', 'amber', 'stock'],
  ['expiredBatchCount', 'Expired / quarantined', 'ban', 'red', 'stock'],
  ['lowStockCount', 'At or below reorder level', 'arrow-trend-down', 'amber', 'catalogue'],
  ['saleCount', 'Sales recorded', 'receipt', 'blue', 'sales'],
  ['controlledLogCount', 'Controlled register entries', 'prescription-bottle-medical', 'red', 'sales'],
  ['dueRefillsCount', 'Refills due within 7 days', 'calendar-check', 'violet', 'refills'],
];

export default {
  id: 'dashboard',
  title: 'Dashboard',
  icon: 'gauge-high',

  mount(root) {
    this.todayGrid = h('div', { class: 'kpi-grid' });
    this.modeTable = h('div', { class: 'table-wrap' });
    this.moneyGrid = h('div', { class: 'kpi-grid' });
    this.takingsCanvas = h('canvas', { id: 'chart-takings', role: 'img', 'aria-label': 'Takings per day for the last 30 days by payment mode' });
    this.expiryCanvas = h('canvas', { id: 'chart-expiry', role: 'img', 'aria-label': 'Stock value at cost by expiry month for the next 12 months' });
    this.chartNote = h('p', { class: 'muted small', 'aria-live': 'polite' });
    this.countGrid = h('div', { class: 'kpi-grid' });
    this.health = h('div', { class: 'health' });
    this.milestones = h('ol', { class: 'milestones' });
    this.sellFirst = h('div');
    root.append(
      h('div', { class: 'screen-head' },
        h('div', {}, h('h1', { text: 'Dashboard' }), h('p', { class: 'lead', 'data-outlet-line': '' }))),
      h('section', { class: 'card', 'aria-labelledby': 'dash-today', 'data-needs': 'canViewFinancials' },
        h('h2', { id: 'dash-today', class: 'card-title' }, icon('calendar-day'), ' Today'), this.todayGrid,
        h('h3', { class: 'sub-title', text: 'By payment mode' }), this.modeTable),
      h('section', { class: 'card', 'aria-labelledby': 'dash-charts', 'data-needs': 'canViewFinancials' },
        h('h2', { id: 'dash-charts', class: 'card-title' }, icon('chart-column'), ' Takings and expiry'),
        h('div', { class: 'chart-grid' },
          h('figure', { class: 'chart-box' }, h('figcaption', { text: 'Takings per day, last 30 days, by payment mode (refunds below the line)' }),
            h('div', { class: 'chart-canvas' }, this.takingsCanvas)),
          h('figure', { class: 'chart-box' }, h('figcaption', { text: 'Stock value at cost by expiry month, next 12 months' }),
            h('div', { class: 'chart-canvas' }, this.expiryCanvas))),
        this.chartNote),
      h('section', { class: 'card', 'aria-labelledby': 'dash-money', 'data-needs': 'canViewFinancials' },
        h('h2', { id: 'dash-money', class: 'card-title' }, icon('coins'), ' Lifetime takings (every recorded sale)'), this.moneyGrid),
      h('section', { class: 'card', 'aria-labelledby': 'dash-counts' },
        h('h2', { id: 'dash-counts', class: 'card-title' }, icon('clipboard-list'), ' Shelf and registers'), this.countGrid),
      h('div', { class: 'two-col' },
        h('section', { class: 'card', 'aria-labelledby': 'dash-health' },
          h('h2', { id: 'dash-health', class: 'card-title' }, icon('heart-pulse'), ' Shelf health'), this.health, this.sellFirst),
        h('section', { class: 'card', 'aria-labelledby': 'dash-ms' },
          h('h2', { id: 'dash-ms', class: 'card-title' }, icon('flag-checkered'), ' Milestones'), this.milestones)),
    );
  },

  update(s) {
    const words = vocab(s);
    const k = s.kpis;
    const t = s.kpisToday || {};
    fill(this.todayGrid, TODAY.map(([key, label, ic, tone]) =>
      kpiCard(`today-${key}`, label, key === 'saleCount' ? String(Number(t[key]) || 0) : kes(t[key]), ic, tone)));
    this.renderModes(s.paymentModeTotals || {});
    this.refreshCharts(s);
    fill(this.moneyGrid, MONEY.map(([key, label, ic, tone]) => kpiCard(key, label, kes(k[key]), ic, tone)));
    fill(this.countGrid, COUNTS.map(([key, label, ic, tone, target]) => {
      const text = label.replace(/\{(\w+)\}/g, (_, w) => words[w]);
      const value = key === 'dueRefillsCount' ? (k[key] ?? s.dueRefillsCount) : k[key];
      return kpiCard(key, text, String(Number(value) || 0), ic, tone, target);
    }));

    const pct = Math.max(0, Math.min(100, Number(s.progress.healthyPct) || 0));
    const shown = Number.isInteger(pct) ? String(pct) : pct.toFixed(1);
    const tone = Number(k.expiredBatchCount) > 0 ? 'warn' : 'good';
    fill(this.health,
      h('div', { class: `ring ring-${tone}`, style: { '--pct': String(pct) }, role: 'img', 'aria-label': `${shown}% of batches usable` },
        h('span', { class: 'ring-value', text: `${shown}%` })),
      h('div', { class: 'health-text' },
        h('p', { class: 'health-label', 'data-status-label': '', text: s.progress.statusLabel || '' }),
        h('p', { class: 'muted', text: `${k.activeBatchCount || 0} usable batches, ${k.expiredBatchCount || 0} blocked (expired or quarantined), ${k.nearExpiryBatchCount || 0} to sell first.` })));

    const near = s.batches.filter((b) => b.fefoState === 'NEAR').slice(0, 5);
    fill(this.sellFirst, near.length
      ? [h('h3', { class: 'sub-title', text: 'Sell first (earliest expiry)' }),
        h('ul', { class: 'plain-list' }, near.map((b) => {
          const d = daysUntil(b.expiryDate);
          return h('li', {}, h('span', {}, h('strong', { text: b.productName }), ' ', h('span', { class: 'mono muted', text: b.batchNo })),
            badge(d === null ? b.expiryDate : d === 0 ? 'expires today' : `${d} days`, 'amber'));
        }))]
      : []);

    const list = Array.isArray(s.progress.milestones) ? s.progress.milestones : [];
    fill(this.milestones, list.map((m) => {
      const ic = MILESTONE_ICONS.has(m.icon) ? m.icon : 'fa-star';
      return h('li', { class: `milestone${m.unlocked ? ' is-on' : ''}`, dataset: { code: m.code || '' } },
        h('span', { class: 'milestone-icon' }, h('i', { class: `fa ${ic}`, 'aria-hidden': 'true' })),
        h('div', {}, h('strong', { text: m.title || '' }), h('p', { text: m.desc || '' })),
        m.unlocked ? badge('On', 'green', 'check') : badge('Not yet', 'muted', 'lock'));
    }));
  },
  renderModes(m) {
    const today = m.today || {};
    const lifetime = m.lifetime || {};
    const order = ['Cash', 'M-Pesa', 'Card', 'SHA / Insurance'];
    const modes = [...new Set([...order.filter((x) => x in lifetime || x in today), ...Object.keys(lifetime).sort(), ...Object.keys(today).sort()])];
    const row = (mode) => h('tr', { dataset: { mode } },
      h('th', { scope: 'row', text: mode }),
      h('td', { class: 'num', text: kes(today[mode] || 0) }),
      h('td', { class: 'num', text: kes((m.todayRefunds || {})[mode] || 0) }),
      h('td', { class: 'num', text: kes((m.todayNet || {})[mode] || 0) }),
      h('td', { class: 'num muted', text: kes((m.lifetimeNet || {})[mode] || 0) }));
    fill(this.modeTable, modes.length
      ? h('table', { class: 'grid mode-table' },
        h('thead', {}, h('tr', {}, ['Mode', 'Sales today', 'Refunds today', 'Net today', 'Net, lifetime'].map((x) => h('th', { scope: 'col', text: x })))),
        h('tbody', {}, modes.map(row)),
        h('tfoot', {}, h('tr', {}, h('th', { scope: 'row', text: 'Total' }),
          h('td', { class: 'num', text: kes(m.todaySalesKES || 0) }),
          h('td', { class: 'num', text: kes(m.todayRefundsKES || 0) }),
          h('td', { class: 'num', dataset: { total: 'todayNet' }, text: kes(m.todayNetKES || 0) }),
          h('td', { class: 'num muted', text: kes(m.lifetimeNetKES || 0) }))))
      : h('p', { class: 'muted', text: 'No sales yet.' }));
  },

  // The charts are read again only when the figures they draw from may have moved.
  async refreshCharts(s) {
    const m = s.paymentModeTotals || {};
    const key = [m.lifetimeSalesKES, m.lifetimeRefundsKES, s.kpis.activeBatchCount, s.kpis.expiredBatchCount,
      s.kpis.nearExpiryBatchCount, (s.batches || []).length, s.kpisToday?.saleCount].join('|');
    if (key === this.chartKey || this.chartBusy) return;
    this.chartBusy = true;
    try {
      const data = await get('/api/dashboard-charts');
      this.chartKey = key;
      this.drawTakings(data.takings);
      this.drawExpiry(data.expiry);
      this.chartNote.textContent = '';
    } catch (err) {
      this.chartNote.textContent = `The charts could not be drawn: ${err.message}`;
    } finally {
      this.chartBusy = false;
    }
  },

  drawTakings(t) {
    const labels = t.days.map(shortDay);
    let other = 0;
    const datasets = t.modes.map((m) => ({
      label: m.mode, data: m.values, stack: 'takings',
      backgroundColor: MODE_COLOURS[m.mode] || OTHER_COLOURS[other++ % OTHER_COLOURS.length],
    }));
    if (t.refunds.some((v) => v > 0)) datasets.push({ label: 'Refunds', data: t.refunds.map((v) => -v), stack: 'takings', backgroundColor: '#dc2626' });
    this.takingsChart = draw(this.takingsChart, this.takingsCanvas, labels, datasets, true);
    this.takingsCanvas.dataset.drawn = t.days[t.days.length - 1] || '';
  },

  drawExpiry(e) {
    const labels = ['Expired', 'Quarantined', ...e.months.map(shortMonth), 'Later'];
    const values = [e.expiredKES, e.quarantinedKES, ...e.valueKES, e.laterKES];
    const colours = labels.map((_, i) => (i === 0 ? '#dc2626' : i === 1 ? '#d97706' : i === labels.length - 1 ? '#94a3b8' : '#2563eb'));
    this.expiryChart = draw(this.expiryChart, this.expiryCanvas, labels,
      [{ label: 'Value at cost (KES)', data: values, backgroundColor: colours }], false);
    this.expiryCanvas.dataset.drawn = e.months[0] || '';
  },
};

function shortDay(iso) {
  const [, m, d] = iso.split('-');
  return `${Number(d)} ${MONTHS[Number(m) - 1]}`;
}

function shortMonth(ym) {
  const [y, m] = ym.split('-');
  return `${MONTHS[Number(m) - 1]} ${y.slice(2)}`;
}

// One bar chart on `canvas`, made once and then given new data.
function draw(chart, canvas, labels, datasets, legend) {
  if (chart) {
    chart.data.labels = labels;
    chart.data.datasets = datasets;
    chart.update();
    return chart;
  }
  const narrow = window.matchMedia('(max-width: 600px)').matches;
  return new Chart(canvas, {
    type: 'bar',
    data: { labels, datasets },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      plugins: {
        legend: { display: legend, position: 'bottom', labels: { boxWidth: 12, font: { size: narrow ? 10 : 12 } } },
        tooltip: { callbacks: { label: (c) => `${c.dataset.label}: ${kes(Math.abs(c.parsed.y))}` } },
      },
      scales: {
        x: { stacked: true, ticks: { autoSkip: true, maxRotation: narrow ? 60 : 0, font: { size: narrow ? 9 : 11 } } },
        y: { stacked: true, ticks: { font: { size: narrow ? 9 : 11 }, callback: (v) => (Math.abs(v) >= 1000 ? `${v / 1000}k` : v) } },
      },
    },
  });
}

function kpiCard(key, label, value, ic, tone, target) {
  const body = [h('span', { class: `kpi-icon tone-${tone}` }, icon(ic)),
    h('div', { class: 'kpi-text' }, h('span', { class: 'kpi-label', text: label }), h('strong', { class: 'kpi-value', text: value }))];
  return target
    ? h('a', { class: 'kpi', href: `#/${target}`, dataset: { kpi: key } }, body)
    : h('div', { class: 'kpi', dataset: { kpi: key } }, body);
}
