// Settings: the outlet type preset (which rewrites the words every screen and document uses), the
// outlet's details for documents, the expiry warning window, the brand colour and the logo.
import { h, icon, fill, field, input, select, messageBox, formValues, setFormValues, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { reload, vocab } from '../core/state.js';

const PRESETS = [
  ['pharmacy', 'Retail pharmacy'],
  ['clinic', 'Clinic dispensary'],
  ['agrovet', 'Agro-veterinary shop'],
  ['wholesale', 'Medical wholesaler'],
  ['cosmetics', 'Health & beauty shop'],
];

// The members POST /api/settings reads; the vocabulary of the preset is not among them except the
// two words an outlet may want to phrase its own way.
const TEXT_FIELDS = ['outletName', 'tagline', 'addressLine', 'phoneEmail', 'licensePinInfo', 'tillPaybillInfo', 'receiptFooter',
  'clientSingular', 'prescriberLabel', 'sign1Title', 'sign2Title', 'sign3Title'];

const LOGO_MAX_PX = 256;
const HEX = /^#[0-9a-fA-F]{6}$/;

/** Reads an image file into a PNG data URI no larger than 256 px a side. */
function logoDataUri(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('The logo file could not be read.'));
    reader.onload = () => {
      const img = new Image();
      img.onerror = () => reject(new Error('That file is not an image this browser can show.'));
      img.onload = () => {
        const scale = Math.min(1, LOGO_MAX_PX / Math.max(img.naturalWidth || 1, img.naturalHeight || 1));
        if (scale === 1 && file.size < 60000) { resolve(reader.result); return; }
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
        canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
        canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
        resolve(canvas.toDataURL('image/png'));
      };
      img.src = reader.result;
    };
    reader.readAsDataURL(file);
  });
}

export default {
  id: 'settings',
  title: 'Settings',
  icon: 'gear',

  mount(root) {
    // Preset
    this.presetMsg = messageBox();
    this.preset = select('outletType', PRESETS, { id: 'preset-select' });
    this.presetBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('wand-magic-sparkles'), h('span', { text: 'Switch outlet type' }));
    this.words = h('dl', { class: 'words' });
    const presetForm = h('form', { class: 'card', id: 'preset-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.applyPreset(); } },
      h('h2', { class: 'card-title' }, icon('store'), ' Outlet type'),
      h('p', { class: 'muted small', text: 'The type sets the words used on screens, receipts and reports (item, client, prescriber, licence and signatures). Nothing else changes.' }),
      h('div', { class: 'inline-form' }, field('Type of outlet', this.preset), this.presetBtn),
      this.presetMsg, this.words);

    // Details
    this.msg = messageBox();
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('floppy-disk'), h('span', { text: 'Save settings' }));
    this.colour = h('input', { type: 'color', 'aria-label': 'Brand colour picker', class: 'colour-picker' });
    this.colourText = input('brandColor', { id: 'brand-colour', maxlength: 7, pattern: '#[0-9a-fA-F]{6}', spellcheck: 'false', class: 'mono' });
    this.colour.addEventListener('input', () => { this.colourText.value = this.colour.value; this.dirty = true; });
    this.colourText.addEventListener('input', () => { if (HEX.test(this.colourText.value)) this.colour.value = this.colourText.value; });
    this.logoPreview = h('div', { class: 'logo-preview' });
    this.logoFile = h('input', { type: 'file', accept: 'image/*', class: 'file-input', id: 'logo-file' });
    this.logoFile.addEventListener('change', () => this.readLogo());
    this.logo = ''; // the data URI to save; empty = the built-in crest
    this.form = h('form', { class: 'card', id: 'settings-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h2', { class: 'card-title' }, icon('building'), ' Outlet details on documents'),
      h('div', { class: 'form-grid' },
        field('Outlet name', input('outletName', { maxlength: 120 }), { required: true }),
        field('Tagline', input('tagline', { maxlength: 160 })),
        field('Address', input('addressLine', { maxlength: 160 })),
        field('Phone | e-mail', input('phoneEmail', { maxlength: 160 })),
        field('{licenseLabel}', input('licensePinInfo', { maxlength: 160 })),
        field('M-Pesa till / paybill', input('tillPaybillInfo', { maxlength: 160 })),
        field('Receipt footer', h('textarea', { name: 'receiptFooter', rows: 2, maxlength: 400 }), { wide: true })),
      h('h3', { class: 'sub-title', text: 'Expiry and appearance' }),
      h('div', { class: 'form-grid' },
        field('Near-expiry warning (days)', input('expiryWarnDays', { type: 'number', min: 7, step: 1, inputmode: 'numeric' }), { hint: 'At least 7. Batches expiring within this window are sold first.' }),
        h('div', { class: 'field' }, h('label', { class: 'field-label', for: 'brand-colour', text: 'Brand colour' }),
          h('div', { class: 'colour-row' }, this.colour, this.colourText)),
        h('div', { class: 'field field-wide' }, h('span', { class: 'field-label', text: 'Logo on receipts and reports' }),
          h('div', { class: 'logo-row' }, this.logoPreview,
            h('label', { class: 'btn', for: 'logo-file' }, icon('image'), h('span', { text: 'Upload logo' })),
            h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => { this.logo = ''; this.dirty = true; this.renderLogo(); } }, icon('trash-can'), h('span', { text: 'Use the built-in crest' }))),
          this.logoFile)),
      h('h3', { class: 'sub-title', text: 'Words and signatures' }),
      h('div', { class: 'form-grid' },
        field('Word for the person served', input('clientSingular', { maxlength: 60 })),
        field('Word for the prescriber', input('prescriberLabel', { maxlength: 60 })),
        field('Signature 1 (inspected by)', input('sign1Title', { maxlength: 80 })),
        field('Signature 2 (approved by)', input('sign2Title', { maxlength: 80 })),
        field('Signature 3 (dispensed / prepared by)', input('sign3Title', { maxlength: 80 }))),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    this.form.addEventListener('input', () => { this.dirty = true; });

    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Settings' }),
        h('p', { class: 'lead', text: 'How the outlet presents itself on screens, receipts, labels and reports.' }))),
      presetForm, this.form);
  },

  update(s) {
    const words = vocab(s);
    this.preset.value = PRESETS.some(([v]) => v === s.settings.outletType) ? s.settings.outletType : 'pharmacy';
    fill(this.words, [
      ['Item', `${words.itemSingular} / ${words.itemPlural}`], ['Client', words.clientSingular], ['Prescriber', words.prescriberLabel],
      ['Licence line', words.licenseLabel], ['Signatures', `${words.sign1Title} · ${words.sign2Title} · ${words.sign3Title}`],
    ].map(([k, v]) => h('div', {}, h('dt', { text: k }), h('dd', { dataset: { word: k.toLowerCase() }, text: v }))));
    // Typed but unsaved details are never overwritten by a refresh.
    if (!this.dirty) this.fillForm(s.settings);
  },

  fillForm(settings) {
    const values = {};
    for (const key of TEXT_FIELDS) values[key] = settings[key] ?? '';
    values.expiryWarnDays = settings.expiryWarnDays ?? 90;
    values.brandColor = settings.brandColor || '#0d9488';
    setFormValues(this.form, values);
    if (HEX.test(values.brandColor)) this.colour.value = values.brandColor;
    this.logo = settings.logoDataURI || '';
    this.renderLogo();
  },

  renderLogo() {
    fill(this.logoPreview, this.logo
      ? h('img', { src: this.logo, alt: 'Outlet logo', width: 56, height: 56 })
      : h('span', { class: 'crest', title: 'Built-in crest' }, icon('staff-snake')));
  },

  async readLogo() {
    const file = this.logoFile.files[0];
    if (!file) return;
    try {
      this.logo = await logoDataUri(file);
      this.dirty = true;
      this.renderLogo();
      this.msg.show('Logo loaded. Save the settings to use it on documents.', 'ok');
    } catch (err) {
      this.msg.show(err.message);
    } finally {
      this.logoFile.value = '';
    }
  },

  async applyPreset() {
    this.presetMsg.clear();
    await busy(this.presetBtn, async () => {
      try {
        const answer = await post('/api/preset', { outletType: this.preset.value });
        const s = answer.settings || {};
        this.presetMsg.show(`Outlet type is now ${s.outletType || this.preset.value}: ${s.itemPlural || ''}, ${s.clientSingular || ''}, ${s.prescriberLabel || ''}.`, 'ok');
        toast('Outlet type switched');
        // The preset rewrote the words shown in the details form too.
        this.dirty = false;
        await reload();
      } catch (err) {
        this.presetMsg.show(err.message);
      }
    });
  },

  async save() {
    const v = formValues(this.form);
    const body = {};
    for (const key of TEXT_FIELDS) body[key] = v[key];
    const days = Math.trunc(Number(v.expiryWarnDays));
    if (v.expiryWarnDays.trim() !== '' && Number.isFinite(days)) body.expiryWarnDays = days;
    const colour = v.brandColor.trim();
    if (colour && !/^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(colour)) {
      this.msg.show('Enter the brand colour as #rrggbb, for example #0d9488, or pick it.');
      return;
    }
    body.brandColor = colour;
    body.logoDataURI = this.logo;
    await busy(this.saveBtn, async () => {
      try {
        await post('/api/settings', body);
        this.dirty = false;
        this.msg.show(days < 7 ? 'Settings saved. The warning window is at least 7 days.' : 'Settings saved.', 'ok');
        toast('Settings saved');
        await reload();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};
