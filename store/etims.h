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
struct TEtimsPendingSale {
  std::int64_t outbox_id = 0;
  std::string receipt_no;
};
// The oldest SALE row of the outbox after `after_outbox_id` not yet accepted.
std::optional<TEtimsPendingSale> NextEtimsSale(TApotraxDB& db, std::int64_t after_outbox_id);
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

}  // namespace apotrax::store
