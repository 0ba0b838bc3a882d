#include "store/etims.h"

#include "platform/clock.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

TEtimsInvoice InvoiceOf(TSqlStatement& r) {
  TEtimsInvoice out;
  out.sale_id = static_cast<std::int32_t>(r.Int("sale_id"));
  out.outbox_id = r.Int("outbox_id");
  out.invoice_no = r.Int("invoice_no");
  out.receipt_no = r.Text("receipt_no");
  out.status = r.Text("status");
  out.result_code = r.Text("result_code");
  out.message = r.Text("message");
  out.attempts = r.Int("attempts");
  out.payload = r.Text("payload");
  out.last_attempt_at = r.Text("last_attempt_at");
  out.sent_at = r.Text("sent_at");
  out.current_receipt_no = r.Text("current_receipt_no");
  out.total_receipt_no = r.Text("total_receipt_no");
  out.internal_data = r.Text("internal_data");
  out.receipt_signature = r.Text("receipt_signature");
  out.control_unit_time = r.Text("control_unit_time");
  out.control_unit_id = r.Text("control_unit_id");
  out.mrc_no = r.Text("mrc_no");
  out.qr_text = r.Text("qr_text");
  return out;
}

// A failing write throws: the caller's pass stops and tries again later.
void MustWrite(TApotraxDB& db, const std::function<void()>& body) {
  const base::TResult<> done = db.Impl().RunWrite(body);
  if (!done) throw TDbError("The tax invoice record could not be saved: " + done.Refusal().message);
}

}  // namespace

std::string EtimsMeta(TApotraxDB& db, const std::string& key) {
  TStatementUse st(db.Impl().Prepared("SELECT meta_value FROM etims_meta WHERE meta_key = :k;"));
  st->Bind("k", key);
  return st->Step() ? st->Text("meta_value") : std::string();
}

void SetEtimsMeta(TApotraxDB& db, const std::string& key, const std::string& value) {
  MustWrite(db, [&] {
    TStatementUse st(db.Impl().Prepared(
        "INSERT INTO etims_meta (meta_key, meta_value) VALUES (:k, :v) ON CONFLICT(meta_key) DO UPDATE SET "
        "meta_value = excluded.meta_value;"));
    st->Bind("k", key).Bind("v", value);
    st->Step();
  });
}

void SaveEtimsCodes(TApotraxDB& db, const std::vector<TEtimsCode>& codes, const std::vector<TEtimsItemClass>& classes) {
  MustWrite(db, [&] {
    for (const TEtimsCode& code : codes) {
      TStatementUse st(db.Impl().Prepared(
          "INSERT OR REPLACE INTO etims_codes (class_code, code, name, user_defined1, in_use) VALUES (:c, :d, :n, "
          ":u, :y);"));
      st->Bind("c", code.class_code)
          .Bind("d", code.code)
          .Bind("n", code.name)
          .Bind("u", code.user_defined1)
          .Bind("y", code.in_use ? 1 : 0);
      st->Step();
    }
    for (const TEtimsItemClass& item_class : classes) {
      TStatementUse st(db.Impl().Prepared(
          "INSERT OR REPLACE INTO etims_item_classes (code, name, tax_type, in_use) VALUES (:c, :n, :t, :y);"));
      st->Bind("c", item_class.code)
          .Bind("n", item_class.name)
          .Bind("t", item_class.tax_type)
          .Bind("y", item_class.in_use ? 1 : 0);
      st->Step();
    }
  });
}

std::vector<TEtimsCode> LoadEtimsCodes(TApotraxDB& db, const std::string& class_code) {
  std::vector<TEtimsCode> out;
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_codes WHERE class_code = :c ORDER BY code;"));
  st->Bind("c", class_code);
  while (st->Step())
    out.push_back({st->Text("class_code"), st->Text("code"), st->Text("name"), st->Text("user_defined1"),
                   st->Int("in_use") != 0});
  return out;
}

std::vector<TEtimsItemClass> LoadEtimsItemClasses(TApotraxDB& db) {
  std::vector<TEtimsItemClass> out;
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_item_classes ORDER BY code;"));
  while (st->Step()) out.push_back({st->Text("code"), st->Text("name"), st->Text("tax_type"), st->Int("in_use") != 0});
  return out;
}

std::optional<TCatalogueItem> LoadCatalogueItem(TApotraxDB& db, std::int32_t product_id) {
  TStatementUse st(db.Impl().Prepared("SELECT * FROM products WHERE id = :p;"));
  st->Bind("p", product_id);
  if (!st->Step()) return std::nullopt;
  return TCatalogueItem{product_id,
                        st->Text("sku_code"),
                        st->Text("product_name"),
                        st->Text("generic_name"),
                        st->Text("unit_label"),
                        st->Real("sell_price_kes"),
                        st->Text("tax_mode")};
}

std::optional<TEtimsProduct> LoadEtimsProduct(TApotraxDB& db, std::int32_t product_id) {
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_products WHERE product_id = :p;"));
  st->Bind("p", product_id);
  if (!st->Step()) return std::nullopt;
  return TEtimsProduct{product_id,
                       st->Text("item_code"),
                       st->Text("item_class"),
                       st->Text("packaging_unit"),
                       st->Text("quantity_unit"),
                       st->Text("tax_type"),
                       st->Text("registered_digest")};
}

void SaveEtimsProduct(TApotraxDB& db, const TEtimsProduct& product) {
  MustWrite(db, [&] {
    TStatementUse st(db.Impl().Prepared(
        "INSERT OR REPLACE INTO etims_products (product_id, item_code, item_class, packaging_unit, quantity_unit, "
        "tax_type, registered_digest) VALUES (:p, :c, :k, :pk, :q, :t, :d);"));
    st->Bind("p", product.product_id)
        .Bind("c", product.item_code)
        .Bind("k", product.item_class)
        .Bind("pk", product.packaging_unit)
        .Bind("q", product.quantity_unit)
        .Bind("t", product.tax_type)
        .Bind("d", product.registered_digest);
    st->Step();
  });
}

std::optional<TEtimsPendingSale> NextEtimsSale(TApotraxDB& db, std::int64_t after_outbox_id) {
  TStatementUse st(db.Impl().Prepared(
      "SELECT id, reference FROM tax_outbox WHERE id > MAX(:a, (SELECT COALESCE(MAX(outbox_id), 0) FROM "
      "etims_invoices WHERE status = 'sent')) AND kind = 'SALE' AND sent_at = '' ORDER BY id LIMIT 1;"));
  st->Bind("a", after_outbox_id);
  if (!st->Step()) return std::nullopt;
  return TEtimsPendingSale{st->Int("id"), st->Text("reference")};
}

std::int64_t LastOutboxId(TApotraxDB& db) {
  TStatementUse st(db.Impl().Prepared("SELECT COALESCE(MAX(id), 0) AS last_id FROM tax_outbox;"));
  return st->Step() ? st->Int("last_id") : 0;
}

std::optional<TEtimsInvoice> LoadEtimsInvoice(TApotraxDB& db, std::int32_t sale_id) {
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_invoices WHERE sale_id = :s;"));
  st->Bind("s", sale_id);
  if (!st->Step()) return std::nullopt;
  return InvoiceOf(*st);
}

void SaveEtimsInvoice(TApotraxDB& db, const TEtimsInvoice& invoice) {
  MustWrite(db, [&] {
    {
      TStatementUse st(db.Impl().Prepared(
          "INSERT OR REPLACE INTO etims_invoices (sale_id, outbox_id, invoice_no, receipt_no, status, result_code, "
          "message, attempts, payload, last_attempt_at, sent_at, current_receipt_no, total_receipt_no, "
          "internal_data, receipt_signature, control_unit_time, control_unit_id, mrc_no, qr_text) VALUES (:s, :o, "
          ":n, :r, :st, :rc, :m, :a, :p, :la, :sa, :cr, :tr, :id, :sg, :ct, :cu, :mr, :qr);"));
      st->Bind("s", invoice.sale_id)
          .Bind("o", invoice.outbox_id)
          .Bind("n", invoice.invoice_no)
          .Bind("r", invoice.receipt_no)
          .Bind("st", invoice.status)
          .Bind("rc", invoice.result_code)
          .Bind("m", invoice.message)
          .Bind("a", invoice.attempts)
          .Bind("p", invoice.payload)
          .Bind("la", invoice.last_attempt_at)
          .Bind("sa", invoice.sent_at)
          .Bind("cr", invoice.current_receipt_no)
          .Bind("tr", invoice.total_receipt_no)
          .Bind("id", invoice.internal_data)
          .Bind("sg", invoice.receipt_signature)
          .Bind("ct", invoice.control_unit_time)
          .Bind("cu", invoice.control_unit_id)
          .Bind("mr", invoice.mrc_no)
          .Bind("qr", invoice.qr_text);
      st->Step();
    }
    if (invoice.status == "sent") {
      TStatementUse st(db.Impl().Prepared("UPDATE tax_outbox SET sent_at = :t WHERE id = :o AND sent_at = '';"));
      st->Bind("t", invoice.sent_at.empty() ? platform::NowIsoSeconds() : invoice.sent_at).Bind("o", invoice.outbox_id);
      st->Step();
    }
  });
}

bool IsEtimsSale(TApotraxDB& db, std::int32_t sale_id) {
  const std::string first = EtimsMeta(db, "first_outbox_id");
  if (first.empty()) return false;
  TStatementUse st(db.Impl().Prepared(
      "SELECT 1 FROM tax_outbox o JOIN dispense_sales s ON s.receipt_no = o.reference WHERE s.id = :s AND o.kind = "
      "'SALE' AND o.id > :a;"));
  st->Bind("s", sale_id).Bind("a", static_cast<std::int64_t>(std::stoll(first)));
  return st->Step();
}

TEtimsCounts CountEtimsInvoices(TApotraxDB& db, std::int64_t after_outbox_id) {
  TEtimsCounts out;
  {
    TStatementUse st(db.Impl().Prepared(
        "SELECT COALESCE(SUM(status = 'sent'), 0) AS sent, COALESCE(SUM(status = 'refused'), 0) AS refused, "
        "COALESCE(MAX(sent_at), '') AS last_sent FROM etims_invoices;"));
    if (st->Step()) {
      out.sent = st->Int("sent");
      out.refused = st->Int("refused");
      out.last_sent_at = st->Text("last_sent");
    }
  }
  TStatementUse st(db.Impl().Prepared(
      "SELECT COUNT(*) AS n FROM tax_outbox o WHERE o.id > MAX(:a, (SELECT COALESCE(MAX(outbox_id), 0) FROM "
      "etims_invoices WHERE status = 'sent')) AND o.kind = 'SALE' AND o.sent_at = '' AND NOT EXISTS "
      "(SELECT 1 FROM etims_invoices i WHERE i.outbox_id = o.id AND i.status = 'refused');"));
  st->Bind("a", after_outbox_id);
  if (st->Step()) out.waiting = st->Int("n");
  return out;
}

std::vector<TEtimsInvoice> RefusedEtimsInvoices(TApotraxDB& db) {
  std::vector<TEtimsInvoice> out;
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_invoices WHERE status = 'refused' ORDER BY outbox_id;"));
  while (st->Step()) out.push_back(InvoiceOf(*st));
  return out;
}

std::optional<TEtimsItemClass> FindEtimsItemClass(TApotraxDB& db, const std::string& code) {
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_item_classes WHERE code = :c;"));
  st->Bind("c", code);
  if (!st->Step()) return std::nullopt;
  return TEtimsItemClass{st->Text("code"), st->Text("name"), st->Text("tax_type"), st->Int("in_use") != 0};
}

std::optional<TEtimsPeriodCounts> CountEtimsInvoicesOfPeriod(TApotraxDB& db, const std::string& from,
                                                             const std::string& to) {
  const std::string first = EtimsMeta(db, "first_outbox_id");
  if (first.empty()) return std::nullopt;
  TEtimsPeriodCounts out;
  // Every transmitted sale of the period (a SALE row of the outbox after the
  // first connection) counts once: by its invoice's status, "waiting" while
  // it has none yet. The period's end is the whole last day.
  TStatementUse st(db.Impl().Prepared(
      "SELECT COALESCE(SUM(i.status = 'sent'), 0) AS sent, COALESCE(SUM(i.status = 'refused'), 0) AS refused, "
      "COALESCE(SUM(i.status IS NULL OR i.status NOT IN ('sent', 'refused')), 0) AS waiting FROM tax_outbox o "
      "JOIN dispense_sales s ON s.receipt_no = o.reference LEFT JOIN etims_invoices i ON i.sale_id = s.id WHERE "
      "o.kind = 'SALE' AND o.id > :a AND s.created_at >= :f AND s.created_at < :t || 'T99';"));
  st->Bind("a", static_cast<std::int64_t>(std::stoll(first))).Bind("f", from).Bind("t", to);
  if (st->Step()) {
    out.sent = st->Int("sent");
    out.refused = st->Int("refused");
    out.waiting = st->Int("waiting");
  }
  return out;
}

std::vector<TEtimsWaitingSale> WaitingEtimsSales(TApotraxDB& db, int limit) {
  std::vector<TEtimsWaitingSale> out;
  const std::string first = EtimsMeta(db, "first_outbox_id");
  if (first.empty()) return out;
  TStatementUse st(db.Impl().Prepared(
      "SELECT o.reference AS receipt_no, s.created_at AS sold_at, COALESCE(i.result_code, '') AS result_code, "
      "COALESCE(i.message, '') AS message, COALESCE(i.attempts, 0) AS attempts, COALESCE(i.last_attempt_at, '') AS "
      "last_attempt_at FROM tax_outbox o JOIN dispense_sales s ON s.receipt_no = o.reference LEFT JOIN "
      "etims_invoices i ON i.sale_id = s.id WHERE o.kind = 'SALE' AND o.id > :a AND o.sent_at = '' AND "
      "(i.status IS NULL OR i.status NOT IN ('sent', 'refused')) ORDER BY o.id LIMIT :n;"));
  st->Bind("a", static_cast<std::int64_t>(std::stoll(first))).Bind("n", static_cast<std::int64_t>(limit));
  while (st->Step())
    out.push_back({st->Text("receipt_no"), st->Text("sold_at"), st->Text("result_code"), st->Text("message"),
                   st->Int("attempts"), st->Text("last_attempt_at")});
  return out;
}

}  // namespace apotrax::store
