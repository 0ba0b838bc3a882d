// Catalogue: register or update a product by its code, optionally with an opening batch, and the
// product list with usable and blocked quantities and the next expiry.
import { h, icon, kes, field, input, select, messageBox, table, emptyRow, badge, formValues, setFormValues, toast } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { reload, say } from '../core/state.js';

// Categories whose goods are sold without directions or a bag label (the engine's defaults:
// store/catalogue.h); everything else, medicines above all, is dispensed.
const NOT_DISPENSED = ['cosmetic', 'toiletr', 'toothpaste', 'oral care', 'personal care', 'beauty', 'skin care', 'skincare',
  'hair care', 'household', 'fragrance', 'perfume', 'soap'];
const dispensedByDefault = (category) => !NOT_DISPENSED.some((w) => String(category || '').toLowerCase().includes(w));

const num = (v, fallback = 0) => {
  const n = Number(String(v).trim());
  return String(v).trim() !== '' && Number.isFinite(n) ? n : fallback;
};

// The product's data as an item at KRA eTIMS: item class, packaging and quantity unit, tax type and
// the item code KRA knows it by. Shown for the product being edited; saved on its own, and the
// product is registered with KRA again before its next invoice.
function kraMapping() {
  const msg = messageBox();
  const title = h('span', { text: '' });
  const code = h('code', { class: 'mono', 'data-kra-item-code': '' });
  const state = h('span', { 'data-kra-state': '' });
  const classList = h('datalist', { id: 'kra-item-classes' });
  const itemClass = input('itemClass', { class: 'mono', list: 'kra-item-classes', maxlength: 10, spellcheck: 'false', inputmode: 'numeric' });
  const className = h('small', { class: 'muted', 'data-kra-class-name': '' });
  const packaging = select('packagingUnit', []);
  const quantity = select('quantityUnit', []);
  const taxType = select('taxType', []);
  const saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', 'data-needs': 'canEdit' }, icon('floppy-disk'), h('span', { text: 'Save KRA mapping' }));
  let product = null;
  let classes = [];
  const showClassName = () => {
    const found = classes.find((c) => c.code === itemClass.value.trim());
    className.textContent = found ? `${found.name}${found.taxType ? ` (usual tax type ${found.taxType})` : ''}` : '';
  };
  itemClass.addEventListener('input', showClassName);
  const fillSelect = (control, options, chosen) => {
    const list = options.map((o) => [o.code, `${o.code} — ${o.name}`]);
    // A stored code that is not (or not yet) in KRA's list stays choosable, so nothing changes unseen.
    if (chosen && !list.some(([c]) => c === chosen)) list.unshift([chosen, chosen]);
    control.replaceChildren(...list.map(([value, text]) => h('option', { value, text })));
    control.value = chosen || '';
  };
  const classField = field('Item class', itemClass, { hint: 'KRA\'s item classification code.' });
  classField.append(className, classList);
  const el = h('form', { class: 'card', id: 'kra-mapping', hidden: true, novalidate: true, onsubmit: (e) => { e.preventDefault(); save(); } },
    h('h2', { class: 'card-title' }, icon('file-invoice'), ' KRA eTIMS item: ', title),
    h('p', { class: 'muted small' }, 'Item code ', code, ' · ', state),
    h('div', { class: 'form-grid' },
      classField,
      field('Packaging unit', packaging),
      field('Quantity unit', quantity),
      field('Tax type', taxType)),
    msg, h('div', { class: 'actions' }, saveBtn));

  const show = (answer) => {
    const m = answer.mapping || {};
    title.textContent = answer.productName || '';
    code.textContent = m.itemCode || '';
    state.textContent = m.registered ? 'registered with KRA' : 'not yet registered with KRA (it is before its first invoice)';
    classes = answer.itemClasses || [];
    classList.replaceChildren(...classes.map((c) => h('option', { value: c.code, label: c.name })));
    itemClass.value = m.itemClass || '';
    showClassName();
    fillSelect(packaging, answer.packagingUnits || [], m.packagingUnit);
    fillSelect(quantity, answer.quantityUnits || [], m.quantityUnit);
    fillSelect(taxType, (answer.taxTypes || []).map((t) => ({ code: t.code, name: t.name })), m.taxType);
  };
  async function save() {
    msg.clear();
    await busy(saveBtn, async () => {
      try {
        const answer = await post('/api/zarvik/etims/product', {
          productId: product.id, itemClass: itemClass.value.trim(), packagingUnit: packaging.value, quantityUnit: quantity.value, taxType: taxType.value,
        });
        msg.show(answer.message || 'Saved.', 'ok');
        const fresh = await get(`/api/zarvik/etims/product?id=${product.id}`);
        show(fresh);
      } catch (err) {
        msg.show(err.message);
      }
    });
  }
  return {
    el,
    async open(p) {
      product = p;
      msg.clear();
      if (!p || !p.id) {
        el.hidden = true;
        return;
      }
      try {
        const answer = await get(`/api/zarvik/etims/product?id=${p.id}`);
        if (product !== p) return; // another product was chosen meanwhile
        show(answer);
        el.hidden = false;
      } catch {
        el.hidden = true;
      }
    },
    close() {
      product = null;
      el.hidden = true;
    },
  };
}

export default {
  id: 'catalogue',
  title: 'Catalogue',
  navTitle: '{itemPlural}',
  icon: 'capsules',

  mount(root) {
    this.msg = messageBox();
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', 'data-needs': 'canCreate' }, icon('floppy-disk'), h('span', { 'data-v': 'Save {itemSingular}' }));
    const f = this.form = h('form', { class: 'card', novalidate: true, id: 'product-form', onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('div', { class: 'card-head' },
        h('h2', { class: 'card-title' }, icon('square-plus'), ' ', h('span', { 'data-v': 'Register or update a {itemSingular}' })),
        h('button', { type: 'button', class: 'btn btn-ghost btn-small', onclick: () => this.clear() }, icon('eraser'), h('span', { text: 'New' }))),
      h('p', { class: 'muted small', text: 'Saving a code that already exists updates that product; its stock stays.' }),
      h('div', { class: 'form-grid' },
        field('Barcode / item code (SKU)', input('skuCode', { autocapitalize: 'characters', spellcheck: 'false', maxlength: 64 }), { required: true }),
        field('{itemSingular} name', input('productName', { maxlength: 160 }), { required: true }),
        field('Generic name', input('genericName', { maxlength: 160, placeholder: 'Optional' })),
        field('Category', input('categoryName', { maxlength: 80, placeholder: 'General', list: 'category-list' })),
        field('Unit', input('unitLabel', { maxlength: 40, placeholder: 'Pack', list: 'unit-list' })),
        field('Selling price (KES, VAT inclusive)', input('sellPriceKES', { type: 'number', min: '0.01', step: '0.01', inputmode: 'decimal' }), { required: true }),
        field('Tax', select('taxMode', [['EXEMPT', 'Exempt / zero-rated'], ['VAT16', '16% VAT']])),
        field('Reorder level', input('reorderLevel', { type: 'number', min: 0, step: 1, inputmode: 'numeric', placeholder: '10' })),
        field('Default dosage', input('defaultDosage', { maxlength: 160, placeholder: 'e.g. 1 capsule three times a day for 5 days' }), { wide: true }),
        h('label', { class: 'check field-wide' }, h('input', { type: 'checkbox', name: 'isControlled' }),
          h('span', {}, h('strong', { text: 'Controlled / prescription item' }),
            h('small', { 'data-v': ' — the counter asks for the {clientSingular} and {prescriberLabel} names and records it in the register.' }))),
        h('label', { class: 'check field-wide' }, h('input', { type: 'checkbox', name: 'isDispensed', checked: 'checked' }),
          h('span', {}, h('strong', { text: 'Dispensed item' }),
            h('small', { text: ' — sold with dosage directions and a bag label. Set from the category; cosmetics, toothpaste and the like are not.' })))),
      h('details', { class: 'subform', id: 'opening-batch' },
        h('summary', {}, icon('box-open'), ' Opening batch (optional)'),
        h('div', { class: 'form-grid' },
          field('Batch / lot number', input('initBatchNo', { autocapitalize: 'characters', spellcheck: 'false', maxlength: 64 })),
          field('Expiry date', input('initExpiryDate', { type: 'date', min: '2000-01-01', max: '2100-12-31' })),
          field('Quantity', input('initQty', { type: 'number', min: 1, step: 1, inputmode: 'numeric' })),
          field('Unit cost (KES)', input('initCostKES', { type: 'number', min: 0, step: '0.01', inputmode: 'decimal' })),
          field('Supplier', input('initSupplier', { maxlength: 120, list: 'supplier-list' }), { wide: true }))),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    this.kra = kraMapping();

    // The flag follows the category as it is typed, until the pharmacist sets it by hand.
    const dispensed = f.elements.isDispensed;
    dispensed.addEventListener('change', () => { dispensed.dataset.touched = '1'; });
    f.elements.categoryName.addEventListener('input', () => {
      if (!dispensed.dataset.touched) dispensed.checked = dispensedByDefault(f.elements.categoryName.value);
    });

    this.filter = h('input', { type: 'search', class: 'filter', 'aria-label': 'Filter the list', 'data-v-ph': 'Filter {itemPlural} by name, generic or code' });
    this.filter.addEventListener('input', () => this.renderList());
    const t = table([
      { label: 'Code' }, { label: '{itemSingular}' }, { label: 'Category / unit' }, { label: 'Price', cls: 'num' }, { label: 'Tax' },
      { label: 'Usable', cls: 'num' }, { label: 'Blocked', cls: 'num' }, { label: 'Next expiry' }, { label: '' },
    ], { cls: 'product-table' });
    this.tbody = t.tbody;

    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { 'data-v': '{itemPlural}' }),
        h('p', { class: 'lead', text: 'The product catalogue: prices, tax, controlled status and stock by usability.' }))),
      f,
      this.kra.el,
      h('section', { class: 'card' },
        h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('list'), ' ', h('span', { 'data-v': 'All {itemPlural}' })), this.filter),
        t.wrap));
  },

  update(s) {
    this.products = s.products;
    this.renderList();
  },

  renderList() {
    const q = this.filter.value.trim().toLowerCase();
    const rows = (this.products || []).filter((p) => !q || [p.productName, p.genericName, p.skuCode].some((v) => String(v || '').toLowerCase().includes(q)));
    this.tbody.replaceChildren();
    if (!rows.length) {
      emptyRow(this.tbody, 9, q ? 'Nothing matches the filter.' : say('No {itemPlural} registered yet. Use the form above or import a stock CSV.'));
      return;
    }
    for (const p of rows) {
      const low = Number(p.availQty) <= Number(p.reorderLevel);
      this.tbody.append(h('tr', { dataset: { sku: p.skuCode }, class: low ? 'row-warn' : '' },
        h('td', { class: 'mono', text: p.skuCode }),
        h('td', {}, h('strong', { text: p.productName }), p.isControlled ? [' ', badge('Rx', 'red')] : null,
          p.genericName ? h('div', { class: 'muted small', text: p.genericName }) : null),
        h('td', {}, p.categoryName, h('div', { class: 'muted small', text: p.unitLabel })),
        h('td', { class: 'num mono', text: kes(p.sellPriceKES) }),
        h('td', {}, p.taxMode === 'VAT16' ? badge('16% VAT', 'violet') : badge('Exempt', 'muted')),
        h('td', { class: 'num', dataset: { col: 'usable' } }, h('strong', { text: String(p.availQty) }), low ? h('div', { class: 'warn-text small', text: `reorder ≤ ${p.reorderLevel}` }) : null),
        h('td', { class: `num${p.expiredQty > 0 ? ' bad-text' : ''}`, dataset: { col: 'blocked' }, text: String(p.expiredQty) }),
        h('td', { class: 'mono', text: p.nextExpiry || '—' }),
        h('td', {}, h('button', { type: 'button', class: 'btn btn-ghost btn-small', onclick: () => this.edit(p) }, icon('pen'), h('span', { text: 'Edit' })))));
    }
  },

  edit(p) {
    this.clear();
    setFormValues(this.form, { ...p, sellPriceKES: p.sellPriceKES, reorderLevel: p.reorderLevel });
    this.form.elements.isDispensed.checked = p.isDispensed !== false;
    this.form.elements.isDispensed.dataset.touched = '1';
    this.msg.clear();
    this.form.scrollIntoView({ behavior: 'smooth', block: 'start' });
    this.form.elements.productName.focus({ preventScroll: true });
    this.kra.open(p);
  },

  clear() {
    this.kra.close();
    this.form.reset();
    delete this.form.elements.isDispensed.dataset.touched;
    this.msg.clear();
  },

  async save() {
    const v = formValues(this.form);
    const body = {
      skuCode: v.skuCode,
      productName: v.productName,
      genericName: v.genericName,
      categoryName: v.categoryName.trim() || 'General',
      unitLabel: v.unitLabel.trim() || 'Pack',
      sellPriceKES: num(v.sellPriceKES),
      taxMode: v.taxMode,
      isControlled: v.isControlled,
      isDispensed: v.isDispensed,
      reorderLevel: Math.trunc(num(v.reorderLevel, 10)),
      defaultDosage: v.defaultDosage,
    };
    const hasBatch = v.initBatchNo.trim() !== '' || v.initQty.trim() !== '';
    if (hasBatch) {
      if (!v.initBatchNo.trim() || !(num(v.initQty) >= 1)) {
        this.msg.show('For an opening batch enter both the batch number and a quantity of at least 1, or leave both empty.');
        return;
      }
      Object.assign(body, {
        initBatchNo: v.initBatchNo, initExpiryDate: v.initExpiryDate, initQty: Math.trunc(num(v.initQty)),
        initCostKES: num(v.initCostKES), initSupplier: v.initSupplier,
      });
    }
    await busy(this.saveBtn, async () => {
      try {
        try {
          await post('/api/product', body);
        } catch (err) {
          // An opening batch within the expiry warning goes in only once the pharmacist says so.
          if (!(err.body && err.body.needsConfirm) || !window.confirm(`${err.message}`)) throw err;
          await post('/api/product', { ...body, confirm: true });
        }
        this.msg.show(`Saved ${body.productName.trim()} (${body.skuCode.trim().toUpperCase()})${hasBatch ? ` with opening batch ${body.initBatchNo.trim().toUpperCase()}` : ''}.`, 'ok');
        toast('Product saved');
        this.form.reset();
        delete this.form.elements.isDispensed.dataset.touched;
        this.form.querySelector('#opening-batch').open = false;
        await reload();
      } catch (err) {
        this.msg.show(err.message);
        // The product itself stays saved when only its opening batch was refused.
        if (err.status === 400 && hasBatch) reload().catch(() => {});
      }
    });
  },
};
