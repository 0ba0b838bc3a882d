// Dashboard: the sixteen indicators, shelf health with its status label and the five milestones.
import { h, icon, fill, kes, badge, daysUntil } from '../core/dom.js';
import { vocab } from '../core/state.js';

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
  ['insuranceTotalKES', 'SHA / insurance / other', 'hospital-user', 'amber'],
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
    this.moneyGrid = h('div', { class: 'kpi-grid' });
    this.countGrid = h('div', { class: 'kpi-grid' });
    this.health = h('div', { class: 'health' });
    this.milestones = h('ol', { class: 'milestones' });
    this.sellFirst = h('div');
    root.append(
      h('div', { class: 'screen-head' },
        h('div', {}, h('h1', { text: 'Dashboard' }), h('p', { class: 'lead', 'data-outlet-line': '' }))),
      h('section', { class: 'card', 'aria-labelledby': 'dash-money', 'data-needs': 'canViewFinancials' },
        h('h2', { id: 'dash-money', class: 'card-title' }, icon('coins'), ' Takings (all recorded sales)'), this.moneyGrid),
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
};

function kpiCard(key, label, value, ic, tone, target) {
  const body = [h('span', { class: `kpi-icon tone-${tone}` }, icon(ic)),
    h('div', { class: 'kpi-text' }, h('span', { class: 'kpi-label', text: label }), h('strong', { class: 'kpi-value', text: value }))];
  return target
    ? h('a', { class: 'kpi', href: `#/${target}`, dataset: { kpi: key } }, body)
    : h('div', { class: 'kpi', dataset: { kpi: key } }, body);
}
