/*
 * Reads and writes the records behind sending sales, credit notes and stock changes as tax
 * documents, all tied to rows of tax_outbox. Reads take a cached statement for the length of one
 * call, while writes pass through MustWrite, so a refusal and a database error both reach the
 * caller as an exception. NextEtimsDocument offers the oldest open row; documents and their
 * progress are then saved under that row's id, and saving a stock move as "sent" is what closes
 * the row and moves the queue on. The meta key first_outbox_id marks where transmission begins:
 * the per-sale queries count only rows after it and report nothing while it is unset.
 */
#include "store/etims.h"

#include "platform/clock.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

// One invoice row; `number_column` holds the till's own document number.
TEtimsInvoice InvoiceOf(TSqlStatement& r, const char* number_column = "receipt_no") {
  // The statement must already stand on a row and select every column named here, which is why the
  // callers use SELECT *.
  TEtimsInvoice out;
  out.sale_id = static_cast<std::int32_t>(r.Int("sale_id"));
  out.outbox_id = r.Int("outbox_id");
  out.invoice_no = r.Int("invoice_no");
  // The one column whose name differs between the two tables that share this reader: receipt_no
  // for an invoice, credit_note_no for a credit note.
  out.receipt_no = r.Text(number_column);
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
  // RunWrite hands back a schema constraint as a refusal but lets other errors propagate. Turning
  // the refusal into a throw gives callers a single way to fail, and when this runs inside an
  // outer write the throw unwinds that write too, so the whole of it rolls back instead of
  // committing without this record.
  const base::TResult<> done = db.Impl().RunWrite(body);
  if (!done) throw TDbError("The tax invoice record could not be saved: " + done.Refusal().message);
}

}  // namespace

// A missing key and a stored empty value both come back as an empty string, so callers can test
// only for empty, not for absent.
std::string EtimsMeta(TApotraxDB& db, const std::string& key) {
  TStatementUse st(db.Impl().Prepared("SELECT meta_value FROM etims_meta WHERE meta_key = :k;"));
  st->Bind("k", key);
  return st->Step() ? st->Text("meta_value") : std::string();
}

void SetEtimsMeta(TApotraxDB& db, const std::string& key, const std::string& value) {
  MustWrite(db, [&] {
    // An upsert: excluded.meta_value is the value this insert offered, so an existing key takes
    // the new text and a new key gets a row.
    TStatementUse st(db.Impl().Prepared(
        "INSERT INTO etims_meta (meta_key, meta_value) VALUES (:k, :v) ON CONFLICT(meta_key) DO UPDATE SET "
        "meta_value = excluded.meta_value;"));
    st->Bind("k", key).Bind("v", value);
    st->Step();
  });
}

void SaveEtimsCodes(TApotraxDB& db, const std::vector<TEtimsCode>& codes, const std::vector<TEtimsItemClass>& classes) {
  // Both lists go in as one write, so a failure at any row leaves the earlier lists as they were.
  // Rows are added or replaced but not deleted: a code that is absent from the new lists keeps its
  // old row and its old in_use flag.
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
  // Codes that are no longer in use are returned as well, with in_use false; leaving them out is
  // up to the caller.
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
  // An unknown product gives nullopt rather than an item with empty fields.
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
  TEtimsProduct out{product_id,
                    st->Text("item_code"),
                    st->Text("item_class"),
                    st->Text("packaging_unit"),
                    st->Text("quantity_unit"),
                    st->Text("tax_type"),
                    st->Text("registered_digest"),
                    std::nullopt};
  // NULL means no quantity has been recorded yet, which is different from a recorded 0, so the
  // field stays empty instead of reading as zero.
  if (!st->IsNull("reported_qty")) out.reported_qty = st->Int("reported_qty");
  return out;
}

void SaveEtimsProduct(TApotraxDB& db, const TEtimsProduct& product) {
  // The whole row is replaced, so registered_digest and reported_qty are overwritten with what the
  // caller passes. To change one field, load the product first and save it back complete; an empty
  // reported_qty erases the stored figure.
  MustWrite(db, [&] {
    TStatementUse st(db.Impl().Prepared(
        "INSERT OR REPLACE INTO etims_products (product_id, item_code, item_class, packaging_unit, quantity_unit, "
        "tax_type, registered_digest, reported_qty) VALUES (:p, :c, :k, :pk, :q, :t, :d, :rq);"));
    st->Bind("p", product.product_id)
        .Bind("c", product.item_code)
        .Bind("k", product.item_class)
        .Bind("pk", product.packaging_unit)
        .Bind("q", product.quantity_unit)
        .Bind("t", product.tax_type)
        .Bind("d", product.registered_digest);
    // Both branches bind the parameter, so what gets stored does not depend on an earlier use of
    // the same cached statement.
    if (product.reported_qty)
      st->Bind("rq", *product.reported_qty);
    else
      st->BindNull("rq");
    st->Step();
  });
}

std::int64_t LastOutboxId(TApotraxDB& db) {
  // MAX over an empty table is NULL; COALESCE turns that into 0.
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
  // Replaces the sale's row in full, so counters such as attempts must already hold their new
  // value. Only the invoice table changes here: a "sent" invoice does not close its outbox row,
  // which happens when the stock move of that row is saved as "sent".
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
  });
}

// True when the sale has a SALE row in the outbox later than the recorded starting point. The
// comparison is strict, so the stored id is the last row left out: with first_outbox_id "40", row
// 40 does not count and row 41 does.
bool IsEtimsSale(TApotraxDB& db, std::int32_t sale_id) {
  const std::string first = EtimsMeta(db, "first_outbox_id");
  // Nothing recorded yet means no sale qualifies. The test must also come before std::stoll, which
  // throws on empty text; for the same reason the stored value has to be a decimal number.
  if (first.empty()) return false;
  TStatementUse st(db.Impl().Prepared(
      "SELECT 1 FROM tax_outbox o JOIN dispense_sales s ON s.receipt_no = o.reference WHERE s.id = :s AND o.kind = "
      "'SALE' AND o.id > :a;"));
  st->Bind("s", sale_id).Bind("a", static_cast<std::int64_t>(std::stoll(first)));
  return st->Step();
}

TEtimsCounts CountEtimsInvoices(TApotraxDB& db, std::int64_t after_outbox_id) {
  // Runs all three counts of CountEtimsDocuments and keeps the first, so a caller that needs the
  // others as well should call that function directly.
  return CountEtimsDocuments(db, after_outbox_id).invoices;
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
  // A class that exists but is out of use is still found, so callers must look at in_use
  // themselves.
  if (!st->Step()) return std::nullopt;
  return TEtimsItemClass{st->Text("code"), st->Text("name"), st->Text("tax_type"), st->Int("in_use") != 0};
}

std::optional<TEtimsPeriodCounts> CountEtimsInvoicesOfPeriod(TApotraxDB& db, const std::string& from,
                                                             const std::string& to) {
  const std::string first = EtimsMeta(db, "first_outbox_id");
  // Nullopt says that no starting point is recorded, as opposed to zeros, which say that the
  // period had no transmitted sales.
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
  // Both ends compare as text. For a last day D the upper bound becomes D followed by T99, which
  // sorts after DT23:59:59 and before the next day, so the last day counts to its final second. A
  // status comparison yields 1 or 0 and NULL for a sale without an invoice; SUM skips the NULLs,
  // and COALESCE supplies 0 when there is nothing to add.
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
  // The LEFT JOIN keeps sales that have no invoice row yet; COALESCE gives them empty texts and 0
  // attempts. A sale is listed only while its outbox row is open and its invoice is neither sent
  // nor refused, so one with a sent invoice disappears from here even before its stock move is
  // done.
  TStatementUse st(db.Impl().Prepared(
      "SELECT o.reference AS receipt_no, s.created_at AS sold_at, COALESCE(i.result_code, '') AS result_code, "
      "COALESCE(i.message, '') AS message, COALESCE(i.attempts, 0) AS attempts, COALESCE(i.last_attempt_at, '') AS "
      "last_attempt_at FROM tax_outbox o JOIN dispense_sales s ON s.receipt_no = o.reference LEFT JOIN "
      "etims_invoices i ON i.sale_id = s.id WHERE o.kind = 'SALE' AND o.id > :a AND o.sent_at = '' AND "
      "(i.status IS NULL OR i.status NOT IN ('sent', 'refused')) ORDER BY o.id LIMIT :n;"));
  // SQLite reads a negative LIMIT as no limit, and 0 returns no rows.
  st->Bind("a", static_cast<std::int64_t>(std::stoll(first))).Bind("n", static_cast<std::int64_t>(limit));
  while (st->Step())
    out.push_back({st->Text("receipt_no"), st->Text("sold_at"), st->Text("result_code"), st->Text("message"),
                   st->Int("attempts"), st->Text("last_attempt_at")});
  return out;
}

// ---- The whole queue ----

namespace {

// The outbox kinds that are taken up one by one. REFUND is left out because those rows are closed
// together with their credit note in WriteStockMove. It is spliced into SQL as fixed text, and the
// stock move count in CountEtimsDocuments spells out the same list, so the two must change
// together.
constexpr const char* kQueuedKinds = "('SALE', 'CREDIT_NOTE', 'BATCH_RECEIVED', 'ADJUSTMENT', 'SUPPLIER_RETURN')";

// A credit note's row reads as an invoice whose number is the credit note's.
TEtimsInvoice CreditDocumentOf(TSqlStatement& r) {
  return InvoiceOf(r, "credit_note_no");
}

TEtimsCreditNote CreditNoteOf(TSqlStatement& r) {
  // The outbox and sale ids are read within the document part; only the refund id and the number
  // of the credited invoice sit beside it.
  return TEtimsCreditNote{r.Int("refund_id"), r.Int("original_invoice_no"), CreditDocumentOf(r)};
}

TEtimsStockMove StockMoveOf(TSqlStatement& r) {
  TEtimsStockMove out;
  out.outbox_id = r.Int("outbox_id");
  out.kind = r.Text("kind");
  out.reference = r.Text("reference");
  out.status = r.Text("status");
  out.result_code = r.Text("result_code");
  out.message = r.Text("message");
  out.attempts = r.Int("attempts");
  out.plan = r.Text("plan");
  out.done_steps = r.Int("done_steps");
  out.last_attempt_at = r.Text("last_attempt_at");
  out.sent_at = r.Text("sent_at");
  return out;
}

// Stores the move and, once it is sent, closes the outbox rows it covers. It begins no write
// itself: callers wrap it in MustWrite, so the move and the closing marks are kept or rolled back
// together.
void WriteStockMove(TApotraxDB& db, const TEtimsStockMove& move) {
  {
    TStatementUse st(db.Impl().Prepared(
        "INSERT OR REPLACE INTO etims_stock_moves (outbox_id, kind, reference, status, result_code, message, "
        "attempts, plan, done_steps, last_attempt_at, sent_at) VALUES (:o, :k, :r, :st, :rc, :m, :a, :p, :d, :la, "
        ":sa);"));
    st->Bind("o", move.outbox_id)
        .Bind("k", move.kind)
        .Bind("r", move.reference)
        .Bind("st", move.status)
        .Bind("rc", move.result_code)
        .Bind("m", move.message)
        .Bind("a", move.attempts)
        .Bind("p", move.plan)
        .Bind("d", move.done_steps)
        .Bind("la", move.last_attempt_at)
        .Bind("sa", move.sent_at);
    st->Step();
  }
  // Any other status, "refused" included, leaves the outbox row open, so NextEtimsDocument goes on
  // offering it until it is saved as sent or a later row is.
  if (move.status != "sent") return;
  // An empty sent_at in the outbox means the row is still open, so a move that carries no time
  // must not pass its empty text on; the current time stands in. The move's own row keeps the
  // empty value.
  const std::string at = move.sent_at.empty() ? platform::NowIsoSeconds() : move.sent_at;
  {
    // The test for an empty sent_at keeps the first time when a sent move is saved again.
    TStatementUse st(db.Impl().Prepared("UPDATE tax_outbox SET sent_at = :t WHERE id = :o AND sent_at = '';"));
    st->Bind("t", at).Bind("o", move.outbox_id);
    st->Step();
  }
  // The refund rows behind a credit note share its reference and have lower ids. With REFUND rows
  // 51 and 52 and the CREDIT_NOTE at 53, saving 53 as sent closes all three; without this step 51
  // and 52 would stay open.
  if (move.kind == "CREDIT_NOTE") {
    TStatementUse st(db.Impl().Prepared(
        "UPDATE tax_outbox SET sent_at = :t WHERE kind = 'REFUND' AND reference = :r AND id < :o AND sent_at = '';"));
    st->Bind("t", at).Bind("r", move.reference).Bind("o", move.outbox_id);
    st->Step();
  }
}

}  // namespace

// Finds the lowest open row of a queued kind above both the given id and the last sent move: with
// 40 given and 57 sent, the search starts at 58 even if 45 is still open. The inner COALESCE
// matters, since SQLite's two-argument MAX is NULL when either side is NULL and the query would
// then find nothing before the first sent move. Reading claims nothing, so repeated calls return
// the same row until its outcome is saved.
std::optional<TEtimsOutboxItem> NextEtimsDocument(TApotraxDB& db, std::int64_t after_outbox_id) {
  // A row before the last one fully accepted is never taken up again (sales
  // from before the first connection keep an empty sent_at for ever).
  TStatementUse st(db.Impl().Prepared(
      std::string("SELECT * FROM tax_outbox WHERE id > MAX(:a, (SELECT COALESCE(MAX(outbox_id), 0) FROM "
                  "etims_stock_moves WHERE status = 'sent')) AND sent_at = '' AND kind IN ") +
      kQueuedKinds + " ORDER BY id LIMIT 1;"));
  st->Bind("a", after_outbox_id);
  if (!st->Step()) return std::nullopt;
  return TEtimsOutboxItem{st->Int("id"),
                          st->Text("kind"),
                          st->Text("reference"),
                          static_cast<std::int32_t>(st->Int("product_id")),
                          static_cast<std::int32_t>(st->Int("batch_id")),
                          st->Int("qty_change"),
                          st->Text("created_at")};
}

// Invoices and credit notes draw on one number series: with 120 the highest invoice and 123 the
// highest credit note, the next is 124, and with both tables empty it is 1. Nothing is reserved,
// so a document must be saved with its number before the next one is asked for, or both get the
// same.
std::int64_t NextEtimsInvoiceNo(TApotraxDB& db) {
  TStatementUse st(db.Impl().Prepared(
      "SELECT MAX((SELECT COALESCE(MAX(invoice_no), 0) FROM etims_invoices), (SELECT COALESCE(MAX(invoice_no), 0) "
      "FROM etims_credit_notes)) + 1 AS n;"));
  return st->Step() ? st->Int("n") : 1;
}

std::optional<TEtimsCreditNote> LoadEtimsCreditNote(TApotraxDB& db, std::int64_t refund_id) {
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_credit_notes WHERE refund_id = :r;"));
  st->Bind("r", refund_id);
  if (!st->Step()) return std::nullopt;
  return CreditNoteOf(*st);
}

void SaveEtimsCreditNote(TApotraxDB& db, const TEtimsCreditNote& note) {
  // The document's receipt_no holds the credit note's own number here and goes into
  // credit_note_no, the column CreditDocumentOf reads it back from. The number of the invoice
  // being credited is kept apart, in original_invoice_no.
  const TEtimsInvoice& d = note.document;
  MustWrite(db, [&] {
    TStatementUse st(db.Impl().Prepared(
        "INSERT OR REPLACE INTO etims_credit_notes (refund_id, outbox_id, sale_id, invoice_no, original_invoice_no, "
        "credit_note_no, status, result_code, message, attempts, payload, last_attempt_at, sent_at, "
        "current_receipt_no, total_receipt_no, internal_data, receipt_signature, control_unit_time, control_unit_id, "
        "mrc_no, qr_text) VALUES (:rf, :o, :s, :n, :on, :r, :st, :rc, :m, :a, :p, :la, :sa, :cr, :tr, :id, :sg, :ct, "
        ":cu, :mr, :qr);"));
    st->Bind("rf", note.refund_id)
        .Bind("o", d.outbox_id)
        .Bind("s", d.sale_id)
        .Bind("n", d.invoice_no)
        .Bind("on", note.original_invoice_no)
        .Bind("r", d.receipt_no)
        .Bind("st", d.status)
        .Bind("rc", d.result_code)
        .Bind("m", d.message)
        .Bind("a", d.attempts)
        .Bind("p", d.payload)
        .Bind("la", d.last_attempt_at)
        .Bind("sa", d.sent_at)
        .Bind("cr", d.current_receipt_no)
        .Bind("tr", d.total_receipt_no)
        .Bind("id", d.internal_data)
        .Bind("sg", d.receipt_signature)
        .Bind("ct", d.control_unit_time)
        .Bind("cu", d.control_unit_id)
        .Bind("mr", d.mrc_no)
        .Bind("qr", d.qr_text);
    st->Step();
  });
}

std::vector<TEtimsCreditNote> RefusedEtimsCreditNotes(TApotraxDB& db) {
  std::vector<TEtimsCreditNote> out;
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_credit_notes WHERE status = 'refused' ORDER BY outbox_id;"));
  while (st->Step()) out.push_back(CreditNoteOf(*st));
  return out;
}

std::optional<TEtimsStockMove> LoadEtimsStockMove(TApotraxDB& db, std::int64_t outbox_id) {
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_stock_moves WHERE outbox_id = :o;"));
  st->Bind("o", outbox_id);
  if (!st->Step()) return std::nullopt;
  return StockMoveOf(*st);
}

void SaveEtimsStockMove(TApotraxDB& db, const TEtimsStockMove& move) {
  MustWrite(db, [&] { WriteStockMove(db, move); });
}

// Saves the move with its plan, the last used number and the new reported quantities as one write.
// Were they saved separately, a failure in between could leave a stored plan whose number or
// quantities the other tables do not know, and the next plan would start from the wrong figures.
void SaveEtimsStockPlan(TApotraxDB& db, const TEtimsStockMove& move, std::int64_t last_sar_no,
                        const std::map<std::int32_t, std::int64_t>& reported_qty) {
  MustWrite(db, [&] {
    WriteStockMove(db, move);
    {
      TStatementUse st(db.Impl().Prepared(
          "INSERT INTO etims_meta (meta_key, meta_value) VALUES ('last_sar_no', :v) ON CONFLICT(meta_key) DO UPDATE "
          "SET meta_value = excluded.meta_value;"));
      // Stored as decimal text, because etims_meta holds its values as strings.
      st->Bind("v", std::to_string(last_sar_no));
      st->Step();
    }
    for (const auto& [product_id, qty] : reported_qty) {
      // A plain UPDATE creates nothing: a product without a row in etims_products is passed over
      // without an error.
      TStatementUse st(db.Impl().Prepared("UPDATE etims_products SET reported_qty = :q WHERE product_id = :p;"));
      st->Bind("q", qty).Bind("p", product_id);
      st->Step();
    }
  });
}

std::vector<TEtimsStockMove> RefusedEtimsStockMoves(TApotraxDB& db) {
  std::vector<TEtimsStockMove> out;
  TStatementUse st(db.Impl().Prepared("SELECT * FROM etims_stock_moves WHERE status = 'refused' ORDER BY outbox_id;"));
  while (st->Step()) out.push_back(StockMoveOf(*st));
  return out;
}

std::int64_t EtimsOnHand(TApotraxDB& db, std::int32_t product_id) {
  TStatementUse st(
      db.Impl().Prepared("SELECT COALESCE(SUM(qty_remaining), 0) AS n FROM stock_batches WHERE product_id = :p;"));
  st->Bind("p", product_id);
  // A product without batches has 0 on hand.
  return st->Step() ? st->Int("n") : 0;
}

// Net change of a product's stock over the outbox from the given row on, that row included.
// Received batches, refunds, adjustments and supplier returns add their qty_change with its own
// sign; sales are taken from their item lines and subtracted. With 30 received, 2 refunded and 5
// sold the result is 27. Each sum has its own COALESCE, since one NULL side would make the whole
// difference NULL.
std::int64_t EtimsChangeSince(TApotraxDB& db, std::int32_t product_id, std::int64_t from_outbox_id) {
  TStatementUse st(db.Impl().Prepared(
      "SELECT COALESCE((SELECT SUM(qty_change) FROM tax_outbox WHERE id >= :o AND product_id = :p AND kind IN "
      "('BATCH_RECEIVED', 'REFUND', 'ADJUSTMENT', 'SUPPLIER_RETURN')), 0) - COALESCE((SELECT SUM(i.qty) FROM "
      "tax_outbox o JOIN dispense_sales s ON s.receipt_no = o.reference JOIN dispense_items i ON i.sale_id = s.id "
      "WHERE o.id >= :o AND o.kind = 'SALE' AND i.product_id = :p), 0) AS n;"));
  st->Bind("o", from_outbox_id).Bind("p", product_id);
  return st->Step() ? st->Int("n") : 0;
}

// The first outbox row that belongs to a document. For a credit note that is the earliest REFUND
// row with its reference: with refunds at 51 and 52 and the note at 53 it is 51, and with no
// refund row it is 53 itself. Other kinds consist of their own row only.
std::int64_t EtimsFirstRowOf(TApotraxDB& db, const TEtimsOutboxItem& item) {
  if (item.kind != "CREDIT_NOTE") return item.outbox_id;
  TStatementUse st(db.Impl().Prepared(
      "SELECT COALESCE(MIN(id), :o) AS first FROM tax_outbox WHERE kind = 'REFUND' AND reference = :r AND id < :o;"));
  st->Bind("o", item.outbox_id).Bind("r", item.reference);
  return st->Step() ? st->Int("first") : item.outbox_id;
}

std::optional<TEtimsBatch> LoadEtimsBatch(TApotraxDB& db, std::int32_t batch_id) {
  TStatementUse st(db.Impl().Prepared("SELECT expiry_date, cost_price_kes FROM stock_batches WHERE id = :b;"));
  st->Bind("b", batch_id);
  if (!st->Step()) return std::nullopt;
  return TEtimsBatch{st->Text("expiry_date"), st->Real("cost_price_kes")};
}

std::string EtimsAdjustmentSource(TApotraxDB& db, const std::string& reference) {
  // Only references that begin with "ADJ-" point to an adjustment. Others return empty without a
  // query, the same answer as for an adjustment that is not found.
  if (reference.rfind("ADJ-", 0) != 0) return {};
  TStatementUse st(db.Impl().Prepared("SELECT source FROM stock_adjustments WHERE id = CAST(:i AS INTEGER);"));
  // Skips the four characters of the prefix and lets SQLite cast the rest, so "ADJ-0017" looks up
  // id 17. Text without leading digits casts to 0 rather than raising an error.
  st->Bind("i", reference.substr(4));
  return st->Step() ? st->Text("source") : std::string();
}

TEtimsDocumentCounts CountEtimsDocuments(TApotraxDB& db, std::int64_t after_outbox_id) {
  TEtimsDocumentCounts out;
  // Each query passed in must take the single parameter :a and return the columns sent, refused,
  // waiting and last_sent.
  const auto tally = [&](const char* sql, TEtimsCounts& into) {
    TStatementUse st(db.Impl().Prepared(sql));
    st->Bind("a", after_outbox_id);
    if (!st->Step()) return;
    into.sent = st->Int("sent");
    into.refused = st->Int("refused");
    into.waiting = st->Int("waiting");
    into.last_sent_at = st->Text("last_sent");
  };
  // A row counts as waiting until its own record says sent or refused.
  tally(
      "SELECT COALESCE(SUM(i.status = 'sent'), 0) AS sent, COALESCE(SUM(i.status = 'refused'), 0) AS refused, "
      "COALESCE(SUM(i.status IS NULL OR i.status NOT IN ('sent', 'refused')), 0) AS waiting, COALESCE(MAX(i.sent_at), "
      "'') AS last_sent FROM tax_outbox o JOIN dispense_sales s ON s.receipt_no = o.reference LEFT JOIN "
      "etims_invoices i ON i.sale_id = s.id WHERE o.kind = 'SALE' AND o.id > :a;",
      out.invoices);
  // A "skipped" credit note falls into none of the three counts, so their sum can be lower than
  // the number of credit note rows.
  tally(
      "SELECT COALESCE(SUM(c.status = 'sent'), 0) AS sent, COALESCE(SUM(c.status = 'refused'), 0) AS refused, "
      "COALESCE(SUM(c.status IS NULL OR c.status NOT IN ('sent', 'refused', 'skipped')), 0) AS waiting, "
      "COALESCE(MAX(c.sent_at), '') AS last_sent FROM tax_outbox o LEFT JOIN etims_credit_notes c ON c.outbox_id = "
      "o.id WHERE o.kind = 'CREDIT_NOTE' AND o.id > :a;",
      out.credit_notes);
  // Covers every queued kind, sales and credit notes included, because each of them also has a
  // stock move. A sale with a sent invoice but no move yet adds 1 to invoices.sent and 1 to
  // stock_moves.waiting, so the three groups must not be added up as if they were separate
  // documents.
  tally(
      "SELECT COALESCE(SUM(m.status = 'sent'), 0) AS sent, COALESCE(SUM(m.status = 'refused'), 0) AS refused, "
      "COALESCE(SUM(m.status IS NULL OR m.status NOT IN ('sent', 'refused')), 0) AS waiting, COALESCE(MAX(m.sent_at), "
      "'') AS last_sent FROM tax_outbox o LEFT JOIN etims_stock_moves m ON m.outbox_id = o.id WHERE o.kind IN ('SALE', "
      "'CREDIT_NOTE', 'BATCH_RECEIVED', 'ADJUSTMENT', 'SUPPLIER_RETURN') AND o.id > :a;",
      out.stock_moves);
  return out;
}

}  // namespace apotrax::store
