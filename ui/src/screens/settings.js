// Settings: the outlet type preset (which rewrites the words every screen and document uses), the
// outlet's details for documents, the expiry warning window, the brand colour and the logo.
import { h, icon, fill, field, input, select, messageBox, formValues, setFormValues, toast } from '../core/dom.js';
import { post, get, busy } from '../core/api.js';
import { reload, vocab, state } from '../core/state.js';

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

// The sample details a new store starts with. They are no outlet's own: the form shows them as
// examples in empty fields, and the counter asks for the real ones before the first sale.
const SAMPLES = {
  outletName: 'Our Zarodud & Healthcare',
  addressLine: 'P.O. Box, Kenya',
  phoneEmail: 'Pharmacist Tel | Email',
  licensePinInfo: 'PPB License / KRA PIN',
  tillPaybillInfo: 'M-Pesa Buy Goods Till / Paybill',
};
const EXAMPLES = {
  outletName: 'e.g. Mji Chemist',
  addressLine: 'e.g. Moi Avenue, Nairobi',
  phoneEmail: 'e.g. 0711 000 222 | duka@example.co.ke',
  licensePinInfo: 'e.g. PPB Reg No. PPB/R/1234 | KRA PIN P051234567X',
  tillPaybillInfo: 'e.g. Till 123456',
};
const isSample = (key, value) => SAMPLES[key] !== undefined && String(value || '').trim() === SAMPLES[key];

/** Whether the outlet name, phone or licence line still hold the sample details. */
export function setupNeeded(settings) {
  if (!settings || !Object.keys(settings).length) return false;
  return !String(settings.outletName || '').trim() || ['outletName', 'phoneEmail', 'licensePinInfo'].some((k) => isSample(k, settings[k]));
}

// The profile members only the business profile keeps (the outlet's name, address, phone, e-mail,
// PPB registration and KRA PIN live in the settings above and the engine mirrors them there).
const PROFILE_ONLY = [
  ['vatNumber', 'VAT number', { maxlength: 40, class: 'mono' }],
  ['website', 'Website', { type: 'url', maxlength: 200, placeholder: 'https://' }],
];

/**
 * The first-run step of a new outlet: its name, PPB registration, KRA PIN, phone and type, saved
 * to the one outlet record. `onDone()` runs once they are saved.
 */
export function firstRunCard(onDone) {
  const msg = messageBox();
  const kind = select('outletType', PRESETS, { id: 'setup-type' });
  const btn = h('button', { type: 'submit', class: 'btn btn-primary btn-large' }, icon('circle-check'), h('span', { text: 'Save and start selling' }));
  const form = h('form', { class: 'card setup-card', id: 'first-run', novalidate: true },
    h('h2', { class: 'card-title' }, icon('store'), ' Set up your outlet'),
    h('p', { class: 'muted', text: 'Before the first sale, enter your outlet’s own details. They print on every receipt, label and report, and in text messages to customers. You can change them later in Settings.' }),
    h('div', { class: 'form-grid' },
      field('Outlet name', input('businessName', { maxlength: 120, placeholder: EXAMPLES.outletName, autocomplete: 'organization' }), { required: true }),
      field('Phone', input('phone', { type: 'tel', inputmode: 'tel', maxlength: 40, placeholder: 'e.g. 0711 000 222' }), { required: true }),
      field('PPB registration number', input('ppbRegNo', { maxlength: 60, placeholder: 'e.g. PPB/R/1234', class: 'mono' })),
      field('KRA PIN', input('kraPin', { maxlength: 20, placeholder: 'e.g. P051234567X', class: 'mono' })),
      field('Type of outlet', kind)),
    msg, h('div', { class: 'actions' }, btn));
  form.hidden = true;
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.clear();
    const v = formValues(form);
    if (!v.businessName.trim()) { msg.show('Enter the outlet name as customers know it.'); form.elements.businessName.focus(); return; }
    if (!v.phone.trim()) { msg.show('Enter the outlet’s phone number: it prints on receipts for customers to call.'); form.elements.phone.focus(); return; }
    await busy(btn, async () => {
      try {
        await post('/api/zarvik/business-profile', { businessName: v.businessName, phone: v.phone, ppbRegNo: v.ppbRegNo, kraPin: v.kraPin.toUpperCase() });
        await post('/api/preset', { outletType: v.outletType });
        await reload();
        toast('Outlet details saved');
        onDone();
      } catch (err) {
        msg.show(err.message);
      }
    });
  });
  return form;
}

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
        field('Outlet name', input('outletName', { maxlength: 120, placeholder: EXAMPLES.outletName }), { required: true }),
        field('Tagline', input('tagline', { maxlength: 160 })),
        field('Address', input('addressLine', { maxlength: 160, placeholder: EXAMPLES.addressLine })),
        field('Phone | e-mail', input('phoneEmail', { maxlength: 160, placeholder: EXAMPLES.phoneEmail })),
        field('{licenseLabel}', input('licensePinInfo', { maxlength: 160, placeholder: EXAMPLES.licensePinInfo })),
        field('M-Pesa till / paybill', input('tillPaybillInfo', { maxlength: 160, placeholder: EXAMPLES.tillPaybillInfo })),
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
      h('h3', { class: 'sub-title', text: 'Business details' }),
      h('p', { class: 'muted small', text: 'The same outlet record: the details above are also your business details for messages and team sync.' }),
      h('div', { class: 'form-grid', id: 'business-extra' }, PROFILE_ONLY.map(([name, label, props]) => field(label, input(name, props)))),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    this.form.addEventListener('input', () => { this.dirty = true; });

    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Settings' }),
        h('p', { class: 'lead', text: 'How the outlet presents itself on screens, receipts, labels, reports and messages.' }))),
      presetForm, this.form);
  },

  show() {
    this.loadProfile();
  },

  async loadProfile() {
    try {
      const answer = await get('/api/zarvik/business-profile');
      this.profile = answer.profile || {};
      if (!this.dirty) for (const [name] of PROFILE_ONLY) this.form.elements[name].value = typeof this.profile[name] === 'string' ? this.profile[name] : '';
    } catch {
      // The outlet settings can still be edited; the two extra members wait for the next visit.
    }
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
    // A sample detail is shown as an empty field with an example, never as the outlet's own.
    for (const key of TEXT_FIELDS) values[key] = isSample(key, settings[key]) ? '' : (settings[key] ?? '');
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
        const name = PRESETS.find(([v]) => v === (s.outletType || this.preset.value))?.[1] || 'Retail pharmacy';
        this.presetMsg.show(`This outlet is now set up as a ${name.toLowerCase()}. Screens and documents say “${s.itemPlural || ''}”, “${s.clientSingular || ''}” and “${s.prescriberLabel || ''}”.`, 'ok');
        toast('Outlet type changed');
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
    // A sample detail left as it was stays stored as it was (still shown as an example).
    for (const key of Object.keys(SAMPLES)) if (!v[key].trim() && isSample(key, state()?.settings?.[key])) body[key] = SAMPLES[key];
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
        const extra = {};
        for (const [name] of PROFILE_ONLY) extra[name] = v[name];
        await post('/api/zarvik/business-profile', extra);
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
