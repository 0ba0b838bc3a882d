#pragma once
// What the till keeps for tax invoices sent to the tax authority's online
// control unit: the code lists, each product's registration data, and one
// row per transmitted sale (its invoice number, the exact request body,
// its status and the receipt data the authority returned).
//
// Which sales are sent: the SALE rows of the tax outbox written after the
// till was first connected (the "first outbox id" mark), oldest first. A
// sale's outbox row gets its sent_at once the authority accepted it.
// Every function runs under the pharmacy lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/database.h"

namespace apotrax::store {

// ---- Key/value state (cursor marks, last refresh times) ----
std::string EtimsMeta(TApotraxDB& db, const std::string& key);
void SetEtimsMeta(TApotraxDB& db, const std::string& key, const std::string& value);

// ---- Code lists and item classes ----
struct TEtimsCode {
  std::string class_code;  // "04" tax type, "07" payment, ...
  std::string code;
  std::string name;
  std::string user_defined1;  // for tax types: the rate in percent
  bool in_use = true;
};
struct TEtimsItemClass {
  std::string code;
  std::string name;
  std::string tax_type;
  bool in_use = true;
};
// Inserts or replaces each code and class in one transaction.
void SaveEtimsCodes(TApotraxDB& db, const std::vector<TEtimsCode>& codes, const std::vector<TEtimsItemClass>& classes);
std::vector<TEtimsCode> LoadEtimsCodes(TApotraxDB& db, const std::string& class_code);
std::vector<TEtimsItemClass> LoadEtimsItemClasses(TApotraxDB& db);

// ---- Products as registered items ----
struct TEtimsProduct {
  std::int32_t product_id = 0;
  std::string item_code;
  std::string item_class;
  std::string packaging_unit;
  std::string quantity_unit;
  std::string tax_type;
  // Digest of the item data last accepted by the authority; "" = never.
  std::string registered_digest;
  // The quantity on hand the authority was last told of; none = never told
  // (its first movement is preceded by its opening stock).
  std::optional<std::int64_t> reported_qty;
};
// What an item registration is made of, from the catalogue.
struct TCatalogueItem {
  std::int32_t product_id = 0;
  std::string sku;
  std::string name;
  std::string generic_name;
  std::string unit_label;
  double sell_price_kes = 0;
  std::string tax_mode;  // "EXEMPT" or "VAT16"
};
std::optional<TCatalogueItem> LoadCatalogueItem(TApotraxDB& db, std::int32_t product_id);
std::optional<TEtimsProduct> LoadEtimsProduct(TApotraxDB& db, std::int32_t product_id);
// Inserts or replaces the mapping (the registered digest included).
void SaveEtimsProduct(TApotraxDB& db, const TEtimsProduct& product);

// ---- Sales ----
// The largest outbox id so far (0 for none).
std::int64_t LastOutboxId(TApotraxDB& db);

struct TEtimsInvoice {
  std::int32_t sale_id = 0;
  std::int64_t outbox_id = 0;
  std::int64_t invoice_no = 0;
  std::string receipt_no;
  std::string status;  // "waiting", "sent", "refused"
  std::string result_code;
  std::string message;
  std::int64_t attempts = 0;
  std::string payload;  // the exact body sent (and sent again after a lost answer)
  std::string last_attempt_at;
  std::string sent_at;
  std::string current_receipt_no;
  std::string total_receipt_no;
  std::string internal_data;
  std::string receipt_signature;
  std::string control_unit_time;  // sdcDateTime, yyyymmddhhmmss
  std::string control_unit_id;    // sdcId
  std::string mrc_no;
  std::string qr_text;  // the verification address of this invoice
};
std::optional<TEtimsInvoice> LoadEtimsInvoice(TApotraxDB& db, std::int32_t sale_id);
// Inserts or replaces the row; when its status is "sent", also stamps the
// sale's outbox row as sent, in the same transaction.
void SaveEtimsInvoice(TApotraxDB& db, const TEtimsInvoice& invoice);

// True when the sale is one that is transmitted (after the first connection).
bool IsEtimsSale(TApotraxDB& db, std::int32_t sale_id);

struct TEtimsCounts {
  std::int64_t sent = 0;
  std::int64_t waiting = 0;
  std::int64_t refused = 0;
  std::string last_sent_at;
};
// Counts over the sales after `after_outbox_id` (waiting: not sent, not refused).
TEtimsCounts CountEtimsInvoices(TApotraxDB& db, std::int64_t after_outbox_id);
std::vector<TEtimsInvoice> RefusedEtimsInvoices(TApotraxDB& db);

// ---- Product mapping screen ----
// The item class with that code, if the authority's list holds it.
std::optional<TEtimsItemClass> FindEtimsItemClass(TApotraxDB& db, const std::string& code);
// The tax invoices of the sales made from `from` to `to` (yyyy-mm-dd, both
// included): sent, waiting (transmitted sales not yet accepted or refused)
// and refused. Nothing (not even zeros) when the till was never connected.
struct TEtimsPeriodCounts {
  std::int64_t sent = 0;
  std::int64_t waiting = 0;
  std::int64_t refused = 0;
};
// The transmitted sales not yet accepted nor refused, oldest first, at most
// `limit`: receipt number, sale time, and what the last attempt met (the
// invoice row's code, message and attempts; empty before the first one).
struct TEtimsWaitingSale {
  std::string receipt_no;
  std::string sold_at;
  std::string result_code;
  std::string message;
  std::int64_t attempts = 0;
  std::string last_attempt_at;
};
std::vector<TEtimsWaitingSale> WaitingEtimsSales(TApotraxDB& db, int limit);

std::optional<TEtimsPeriodCounts> CountEtimsInvoicesOfPeriod(TApotraxDB& db, const std::string& from,
                                                             const std::string& to);

// ---- The whole queue: sales, credit notes and stock movements ----
//
// Every outbox row after the first-connection mark that the authority is told
// about, strictly in outbox order: a SALE row is its invoice and then the
// stock that left; a CREDIT_NOTE row is the credit note and then the stock
// that came back (the refund's REFUND rows, written just before it in the
// same transaction, travel with it); BATCH_RECEIVED, ADJUSTMENT and
// SUPPLIER_RETURN rows are stock movements. A row's sent_at is set once all
// of it was accepted.
struct TEtimsOutboxItem {
  std::int64_t outbox_id = 0;
  std::string kind;
  std::string reference;
  std::int32_t product_id = 0;
  std::int32_t batch_id = 0;
  std::int64_t qty_change = 0;
  std::string created_at;
};
std::optional<TEtimsOutboxItem> NextEtimsDocument(TApotraxDB& db, std::int64_t after_outbox_id);
// The next number of the one invoice sequence sales and credit notes share.
std::int64_t NextEtimsInvoiceNo(TApotraxDB& db);

struct TEtimsCreditNote {
  std::int64_t refund_id = 0;
  std::int64_t original_invoice_no = 0;
  // sale_id is the refunded sale, receipt_no the credit note's own number.
  TEtimsInvoice document;
};
std::optional<TEtimsCreditNote> LoadEtimsCreditNote(TApotraxDB& db, std::int64_t refund_id);
void SaveEtimsCreditNote(TApotraxDB& db, const TEtimsCreditNote& note);
std::vector<TEtimsCreditNote> RefusedEtimsCreditNotes(TApotraxDB& db);

struct TEtimsStockMove {
  std::int64_t outbox_id = 0;
  std::string kind;
  std::string reference;
  std::string status;  // "waiting", "sent", "refused"
  std::string result_code;
  std::string message;
  std::int64_t attempts = 0;
  // The calls, fixed before the first leaves: [{"path", "body"}...].
  std::string plan = "[]";
  std::int64_t done_steps = 0;
  std::string last_attempt_at;
  std::string sent_at;
};
std::optional<TEtimsStockMove> LoadEtimsStockMove(TApotraxDB& db, std::int64_t outbox_id);
// Saves the row; when it is "sent", also stamps its outbox row (and, for a
// credit note, the refund's REFUND rows) as sent, in the same transaction.
void SaveEtimsStockMove(TApotraxDB& db, const TEtimsStockMove& move);
// Saves a new plan with what it decided in one transaction: the last stock
// movement number it used and each product's quantity once it is accepted.
void SaveEtimsStockPlan(TApotraxDB& db, const TEtimsStockMove& move, std::int64_t last_sar_no,
                        const std::map<std::int32_t, std::int64_t>& reported_qty);
std::vector<TEtimsStockMove> RefusedEtimsStockMoves(TApotraxDB& db);

// Units of a product held in every batch (the authority's "on hand").
std::int64_t EtimsOnHand(TApotraxDB& db, std::int32_t product_id);
// Signed units of a product moved by outbox rows from `from_outbox_id` on
// (sales out, receipts, refunds, adjustments and returns).
std::int64_t EtimsChangeSince(TApotraxDB& db, std::int32_t product_id, std::int64_t from_outbox_id);
// The first outbox row of a document (a credit note's first REFUND row).
std::int64_t EtimsFirstRowOf(TApotraxDB& db, const TEtimsOutboxItem& item);
struct TEtimsBatch {
  std::string expiry_date;  // yyyy-mm-dd
  double cost_price_kes = 0;
};
std::optional<TEtimsBatch> LoadEtimsBatch(TApotraxDB& db, std::int32_t batch_id);
// The source of an adjustment ("MANUAL", "COUNT", "DISPOSAL") by its "ADJ-n".
std::string EtimsAdjustmentSource(TApotraxDB& db, const std::string& reference);

struct TEtimsDocumentCounts {
  TEtimsCounts invoices;
  TEtimsCounts credit_notes;
  TEtimsCounts stock_moves;
};
// Counts of what is after the first-connection mark. Waiting: not yet
// accepted and not refused.
TEtimsDocumentCounts CountEtimsDocuments(TApotraxDB& db, std::int64_t after_outbox_id);

}  // namespace apotrax::store
