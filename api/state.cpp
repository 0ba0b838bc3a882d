/*
 * Builds the JSON documents that describe the whole store: settings, indicators, stock, recent
 * activity and thirty days of chart figures. Rows come from the store's read functions and are
 * turned into objects through column tables. BuildStateJSON reads everything afresh.
 * BuildStateText gives the same document as text, but keeps the long lists in a process-wide cache
 * and reads again just what the change stamps say has moved. That cache is guarded by its own
 * mutex, which is taken before the pharmacy lock; the pharmacy lock is held just long enough to
 * open a read view. The chart document is computed separately and touches no cache.
 */
#include "api/state.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/routes.h"
#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/indicators.h"
#include "store/lists.h"
#include "store/settings.h"

namespace apotrax::api {
namespace {

// Selects which typed getter AddColumns uses for a column, and so the JSON type of the member.
enum class TKind { kInt, kNum, kText, kFlag };
struct TColumn {
  const char* member;
  const char* column;
  TKind kind;
};

// Adds one member for each table entry to an object that may already hold others, so callers can
// append computed members afterwards. The column names must match those of the query behind the
// row.
void AddColumns(Json& object, const store::TQueryResult& row, std::initializer_list<TColumn> columns) {
  for (const TColumn& c : columns) {
    switch (c.kind) {
      case TKind::kInt:
        // 64 bits: stock sums of many batches can pass the 32-bit range.
        object[c.member] = row.Int(c.column);
        break;
      case TKind::kNum:
        object[c.member] = row.Real(c.column);
        break;
      case TKind::kText:
        object[c.member] = row.Text(c.column);
        break;
      case TKind::kFlag:
        // A flag is stored as a number; zero becomes false and anything else true.
        object[c.member] = row.Int(c.column) != 0;
        break;
    }
  }
}

// Serves both the lifetime and today's figures, so the two objects have the same member names and
// a reader can swap one for the other.
Json KpisToJSON(const store::TDashboardKpis& k) {
  Json o = Json::object();
  o["totalRevenueKES"] = k.totalRevenueKES;
  o["grossProfitKES"] = k.grossProfitKES;
  o["exemptSalesKES"] = k.exemptSalesKES;
  o["taxableSalesKES"] = k.taxableSalesKES;
  o["vat16OutputKES"] = k.vat16OutputKES;
  o["mpesaTotalKES"] = k.mpesaTotalKES;
  o["cashTotalKES"] = k.cashTotalKES;
  o["insuranceTotalKES"] = k.insuranceTotalKES;
  o["productCount"] = k.productCount;
  o["activeBatchCount"] = k.activeBatchCount;
  o["nearExpiryBatchCount"] = k.nearExpiryBatchCount;
  o["expiredBatchCount"] = k.expiredBatchCount;
  o["lowStockCount"] = k.lowStockCount;
  o["saleCount"] = k.saleCount;
  o["controlledLogCount"] = k.controlledLogCount;
  o["dueRefillsCount"] = k.dueRefillsCount;
  return o;
}

// Sums are kept in whole cents and divided only here, at the last step, so adding up never gathers
// rounding errors: 12345 cents becomes 123.45.
double FromCents(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

// The designed indicators for today: the money figures, the sale count and
// the controlled-register count of today's sales; the shelf and refill counts
// describe the shelf as it stands, as in the lifetime figures.
Json KpisTodayJSON(const store::TDashboardKpis& lifetime, const store::TPeriodFigures& today) {
  // Starts from a copy of the lifetime figures, so whatever is not overwritten below (product,
  // batch, low-stock and refill counts) keeps its present value.
  store::TDashboardKpis k = lifetime;
  k.totalRevenueKES = FromCents(today.revenue_cents);
  k.grossProfitKES = FromCents(today.MarginCents());
  k.exemptSalesKES = FromCents(today.exempt_cents);
  k.taxableSalesKES = FromCents(today.taxable_cents);
  k.vat16OutputKES = FromCents(today.vat_cents);
  k.mpesaTotalKES = FromCents(today.mpesa_cents);
  k.cashTotalKES = FromCents(today.cash_cents);
  // Whatever the period figures count as other goes out under the insurance member.
  k.insuranceTotalKES = FromCents(today.other_cents);
  k.saleCount = static_cast<std::int32_t>(today.sale_count);
  k.controlledLogCount = static_cast<std::int32_t>(today.controlled_count);
  return KpisToJSON(k);
}

// Payment modes today and over the life of the store: the takings of each
// mode, its refunds and its net (takings less refunds), each as mode ->
// amount, with the modes in their usual order and the totals.
Json ModeTotalsJSON(const store::TPeriodFigures& today, const std::vector<store::TModeFigures>& lifetime) {
  // Fills the six members of one period, told apart by the prefix: with "today" they are today,
  // todayRefunds, todayNet, todaySalesKES, todayRefundsKES and todayNetKES.
  auto part = [](const std::vector<store::TModeFigures>& modes, Json& o, const char* prefix) {
    Json sales = Json::object(), refunds = Json::object(), net = Json::object();
    std::int64_t sales_total = 0, refunds_total = 0;
    for (const store::TModeFigures& m : modes) {
      sales[m.mode] = FromCents(m.sales_cents);
      refunds[m.mode] = FromCents(m.refund_cents);
      // Subtracted in cents before the conversion: sales of 50000 and refunds of 1250 give 487.5.
      // The net is negative when a mode refunded more than it took.
      net[m.mode] = FromCents(m.sales_cents - m.refund_cents);
      sales_total += m.sales_cents;
      refunds_total += m.refund_cents;
    }
    const std::string p = prefix;
    o[p] = std::move(sales);
    o[p + "Refunds"] = std::move(refunds);
    o[p + "Net"] = std::move(net);
    o[p + "SalesKES"] = FromCents(sales_total);
    o[p + "RefundsKES"] = FromCents(refunds_total);
    o[p + "NetKES"] = FromCents(sales_total - refunds_total);
  };
  Json o = Json::object();
  part(today.modes, o, "today");
  part(lifetime, o, "lifetime");
  return o;
}

}  // namespace

// The member names are what readers of the document rely on; both state builders use this
// function, so a setting added here appears in both.
Json SettingsToJSON(const store::TPharmacySettings& s) {
  Json o = Json::object();
  o["outletName"] = s.outlet_name;
  o["outletType"] = s.outlet_type;
  o["tagline"] = s.tagline;
  o["addressLine"] = s.address_line;
  o["phoneEmail"] = s.phone_email;
  o["licensePinInfo"] = s.license_pin_info;
  o["tillPaybillInfo"] = s.till_paybill_info;
  o["expiryWarnDays"] = s.expiry_warn_days;
  o["receiptFooter"] = s.receipt_footer;
  o["logoDataURI"] = s.logo_data_uri;
  o["brandColor"] = s.brand_color;
  o["itemSingular"] = s.item_singular;
  o["itemPlural"] = s.item_plural;
  o["clientSingular"] = s.client_singular;
  o["prescriberLabel"] = s.prescriber_label;
  o["licenseLabel"] = s.license_label;
  o["sign1Title"] = s.sign1_title;
  o["sign2Title"] = s.sign2_title;
  o["sign3Title"] = s.sign3_title;
  return o;
}

// Appends one entry to the list. A milestone that is not reached is still added, with unlocked set
// to false, so the list has the same entries in the same order for any store.
void AddMilestone(Json& list, const char* code, const char* title, const char* desc, const char* icon, bool unlocked) {
  Json m = Json::object();
  m["code"] = code;
  m["title"] = title;
  m["desc"] = desc;
  m["icon"] = icon;
  m["unlocked"] = unlocked;
  list.push_back(std::move(m));
}

namespace {

// The dates the snapshot works with, all from the engine clock.
struct TStateDates {
  std::string today;
  std::string near_limit;  // today + the warning window
  std::string due_limit;   // today + 7 days
};

// Works out the dates once per snapshot, so its rows are judged against the same limits. With a
// warning window of 30 days on 2025-06-01, near_limit is 2025-07-01 and due_limit 2025-06-08. The
// settings must be loaded first, as the window comes from them.
TStateDates DatesFor(const store::TPharmacySettings& settings) {
  return {platform::TodayIso(), platform::TodayPlusDays(settings.expiry_warn_days), platform::TodayPlusDays(7)};
}

Json ProgressJSON(const store::TDashboardKpis& k) {
  Json progress = Json::object();
  // Active and expired batches are added as separate groups: 3 active and 1 expired give 75
  // percent.
  const int total = k.activeBatchCount + k.expiredBatchCount;
  double healthy = 0;
  if (total > 0) {
    // Computed in single precision on purpose: the figure the screens have always shown.
    const float pct = static_cast<float>(k.activeBatchCount) * 100.0f / static_cast<float>(total);
    // Widening does not bring back lost digits: 2 healthy batches of 3 give about 66.666664 rather
    // than 66.666667.
    healthy = static_cast<double>(pct);
  } else {
    // Without batches there is nothing to divide by: a store that has products counts as fully
    // healthy, an empty one as 0.
    healthy = k.productCount > 0 ? 100 : 0;
  }
  progress["healthyPct"] = healthy;
  // The order of the tests matters: a store without products is "Ready for Stock" before expired
  // batches are looked at, and products without any batch get the unexpired label.
  if (k.productCount == 0)
    progress["statusLabel"] = "Ready for Stock";
  else if (k.expiredBatchCount == 0)
    progress["statusLabel"] = "100% Unexpired Shelf";
  else
    progress["statusLabel"] = std::to_string(k.expiredBatchCount) + " Expired Blocked";
  Json milestones = Json::array();
  // The first milestone is always unlocked; the others depend on the indicators passed in.
  AddMilestone(milestones, "expiry_shield", "Expired Batch Block On",
               "Any expired or quarantined batch is automatically blocked from counter sales", "fa-shield-halved",
               true);
  AddMilestone(milestones, "fefo_active", "Auto FEFO Deduction",
               "Earliest-expiring unexpired batches are automatically dispensed first", "fa-boxes-stacked",
               k.activeBatchCount > 0);
  AddMilestone(milestones, "rx_guard", "Controlled Drugs Ledger",
               "Prescription & controlled items enforce prescriber capture into inspection register",
               "fa-prescription-bottle-medical", k.controlledLogCount > 0);
  AddMilestone(milestones, "clean_shelf", "Zero Expired Shelf Stock",
               "All active batches on shelf are within valid expiry dates", "fa-circle-check",
               k.activeBatchCount > 0 && k.expiredBatchCount == 0);
  AddMilestone(milestones, "pos_live", "Counter Receipts & Labels",
               "Dispensing receipts and patient dosage bag stickers active", "fa-tags", k.saleCount > 0);
  progress["milestones"] = std::move(milestones);
  return progress;
}

// One product row as the list shows it. The stock quantities and next expiry are computed by the
// query from the batches, which is why a change to a batch makes the product's kept text stale as
// well.
Json ProductObject(const store::TQueryResult& row) {
  Json o = Json::object();
  AddColumns(o, row,
             {{"id", "id", TKind::kInt},
              {"skuCode", "sku_code", TKind::kText},
              {"productName", "product_name", TKind::kText},
              {"genericName", "generic_name", TKind::kText},
              {"categoryName", "category_name", TKind::kText},
              {"unitLabel", "unit_label", TKind::kText},
              {"sellPriceKES", "sell_price_kes", TKind::kNum},
              {"taxMode", "tax_mode", TKind::kText},
              {"isControlled", "is_controlled", TKind::kFlag},
              {"reorderLevel", "reorder_level", TKind::kInt},
              {"defaultDosage", "default_dosage", TKind::kText},
              {"isDispensed", "is_dispensed", TKind::kFlag},
              {"availQty", "avail_qty", TKind::kInt},
              {"expiredQty", "exp_qty", TKind::kInt},
              {"nextExpiry", "next_exp", TKind::kText}});
  return o;
}

// One batch row with its shelf state. The row also carries the product's code, name and unit, so
// it goes stale when the product changes, and the state goes stale when the dates do.
Json BatchObject(const store::TQueryResult& row, const TStateDates& dates) {
  Json o = Json::object();
  AddColumns(o, row,
             {{"id", "id", TKind::kInt},
              {"productId", "product_id", TKind::kInt},
              {"skuCode", "sku_code", TKind::kText},
              {"productName", "product_name", TKind::kText},
              {"unitLabel", "unit_label", TKind::kText},
              {"batchNo", "batch_no", TKind::kText},
              {"expiryDate", "expiry_date", TKind::kText},
              {"supplierName", "supplier_name", TKind::kText},
              {"costPriceKES", "cost_price_kes", TKind::kNum},
              {"qtyReceived", "qty_received", TKind::kInt},
              {"qtyRemaining", "qty_remaining", TKind::kInt},
              {"status", "status", TKind::kText},
              {"quarantineReason", "quarantine_reason", TKind::kText},
              {"quarantineNote", "quarantine_note", TKind::kText}});
  const std::string expiry = row.Text("expiry_date");
  // The blocked test comes first, so a batch it catches stays EXPIRED although its date may also
  // lie before near_limit. ISO dates sort as text in date order, so a plain string comparison is
  // enough; a batch that expires on near_limit itself is already NEAR, one a day later is GOOD.
  const char* state = "GOOD";
  if (store::IsBlockedBatch(row.Text("status"), expiry, dates.today))
    state = "EXPIRED";
  else if (expiry <= dates.near_limit)
    state = "NEAR";
  o["fefoState"] = state;
  return o;
}

// Rows keep the order in which the query returns them; the cached list depends on that same order.
Json ProductsJSON(store::TApotraxDB& db, const TStateDates& dates) {
  Json products = Json::array();
  for (auto row = store::ReadShelfProducts(db, dates.today); !row->Eof(); row->Next())
    products.push_back(ProductObject(*row));
  return products;
}

Json BatchesJSON(store::TApotraxDB& db, const TStateDates& dates) {
  Json batches = Json::array();
  for (auto row = store::ReadStockedBatches(db); !row->Eof(); row->Next()) batches.push_back(BatchObject(*row, dates));
  return batches;
}

Json RecentSalesJSON(store::TApotraxDB& db) {
  Json sales = Json::array();
  for (auto row = store::ReadRecentSales(db); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
               {{"receiptNo", "receipt_no", TKind::kText},
                {"paymentMode", "payment_mode", TKind::kText},
                {"refCode", "ref_code", TKind::kText},
                {"clientName", "client_name", TKind::kText},
                {"prescriberName", "prescriber_name", TKind::kText},
                {"totalKES", "total_kes", TKind::kNum},
                {"vat16KES", "vat16_kes", TKind::kNum},
                {"itemCount", "item_cnt", TKind::kInt},
                {"createdAt", "created_at", TKind::kText}});
    sales.push_back(std::move(o));
  }
  return sales;
}

Json ControlledLogsJSON(store::TApotraxDB& db) {
  Json logs = Json::array();
  for (auto row = store::ReadRecentControlledEntries(db); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
               {{"id", "id", TKind::kInt},
                {"receiptNo", "receipt_no", TKind::kText},
                {"dispensedAt", "dispensed_at", TKind::kText},
                {"skuCode", "sku_code", TKind::kText},
                {"productName", "product_name", TKind::kText},
                {"batchSummary", "batch_summary", TKind::kText},
                {"qty", "qty", TKind::kInt},
                {"clientName", "client_name", TKind::kText},
                {"clientPhone", "client_phone", TKind::kText},
                {"prescriberName", "prescriber_name", TKind::kText},
                {"balanceAfter", "balance_after", TKind::kInt}});
    logs.push_back(std::move(o));
  }
  return logs;
}

Json RefillsJSON(store::TApotraxDB& db, const TStateDates& dates) {
  Json refills = Json::array();
  for (auto row = store::ReadRefills(db); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
               {{"id", "id", TKind::kInt},
                {"patientName", "patient_name", TKind::kText},
                {"phone", "phone", TKind::kText},
                {"conditionName", "condition_name", TKind::kText},
                {"medicineName", "medicine_name", TKind::kText},
                {"dosageNote", "dosage_note", TKind::kText},
                {"lastDispensed", "last_dispensed", TKind::kText},
                {"nextRefillDate", "next_refill_date", TKind::kText},
                {"status", "status", TKind::kText}});
    // Upper-cased just for the comparison, so "Completed" and "COMPLETED" act alike; the status
    // member above keeps the stored spelling.
    const std::string status = base::UpperAscii(row->Text("status"));
    // Overdue refills count as due too, since there is no lower limit. With due_limit 2025-06-08,
    // a refill dated that day is due and one dated 2025-06-09 is not.
    o["isDue"] = status != "COMPLETED" && status != "STOPPED" && row->Text("next_refill_date") <= dates.due_limit;
    refills.push_back(std::move(o));
  }
  return refills;
}

Json SupplierReturnsJSON(store::TApotraxDB& db) {
  Json returns = Json::array();
  for (auto row = store::ReadRecentSupplierReturns(db); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
               {{"id", "id", TKind::kInt},
                {"returnDate", "return_date", TKind::kText},
                {"supplierName", "supplier_name", TKind::kText},
                {"medicineName", "medicine_name", TKind::kText},
                {"batchNo", "batch_no", TKind::kText},
                {"qty", "qty", TKind::kInt},
                {"creditValueKES", "credit_value_kes", TKind::kNum},
                {"reason", "reason", TKind::kText},
                {"notFromStock", "not_from_stock", TKind::kFlag}});
    returns.push_back(std::move(o));
  }
  return returns;
}

// Compact text with UTF-8 left as it is. The replace handler puts a replacement character in place
// of invalid bytes; the default handler would throw, and one badly encoded name would then fail
// the whole document.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Rows changed by more than this many ids are read again in full.
constexpr size_t kMaxRowRefresh = 8000;
// Long id lists are split over several statements, so none carries more ids than this.
constexpr size_t kIdsPerStatement = 500;

// The ids of one read: at most kIdsPerStatement of them, from `first` on.
store::TIds IdChunk(const std::vector<std::int64_t>& ids, size_t first) {
  // The last chunk is shorter: 1203 ids are read as 500, 500 and 203. `first` must not lie beyond
  // the end, because the subtraction is unsigned; the callers' loops stop before that.
  return store::TIds(ids).subspan(first, std::min(kIdsPerStatement, ids.size() - first));
}

// Sorting has to come first, because std::unique drops only neighbouring duplicates.
void SortUnique(std::vector<std::int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The batches and products changed after `since` as the view knows them;
// false when that is not known.
bool ChangedStock(const store::TReadView& view, std::uint64_t since, std::vector<std::int64_t>& batches,
                  std::vector<std::int64_t>& products) {
  // On false the lists may be partly filled and must not be used; the callers then read everything
  // again.
  if (!view.Changed("stock_batches", since, batches) || !view.Changed("products", since, products)) return false;
  SortUnique(batches);
  SortUnique(products);
  // The limit applies to both lists together, after duplicates are gone: 5000 batches and 3001
  // products make 8001 ids, one too many.
  return batches.size() + products.size() <= kMaxRowRefresh;
}

template <typename Container>
std::string JoinList(const Container& texts) {
  // Two brackets plus a comma for each text, one comma more than needed, so the string never has
  // to grow while it is filled.
  std::size_t size = 2;
  for (const std::string& t : texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const std::string& t : texts) {
    // Anything beyond the opening bracket means an element has been written, so the comma goes
    // before each element but the first. This relies on the texts not being empty, which holds for
    // dumped objects.
    if (out.size() > 1) out += ',';
    out += t;
  }
  out += ']';
  return out;
}

// A list kept as JSON text with the change stamp of the tables it was read
// from and the dates it used.
struct TListSlot {
  // The text may be used only while valid is true and both stamp and dates match the request;
  // Reuse does that check.
  bool valid = false;
  std::uint64_t stamp = 0;
  std::string dates;
  std::string text;
};

// The products list, row by row in list order. After this store changed some
// batches or products, only their products' rows are read again (the order
// is by name, so a row keeps its place while its name does not change); a new,
// removed or renamed product, another day or an outside change reads the
// whole list again.
struct TProductRows {
  // True only when the rows, the joined text, the stamp and the day belong together.
  bool valid = false;
  std::uint64_t stamp = 0;
  std::string today;
  std::vector<std::string> names;
  std::vector<std::string> texts;
  // Product id to its index in both names and texts, which run in parallel.
  std::unordered_map<std::int64_t, size_t> position;
  std::unordered_map<std::int64_t, std::int64_t> batch_product;  // every batch's product
  std::string text;
  // Points at the cache's build counter. It has to be set before the first ReadAll, which
  // increments through it without a check; the cache's constructor does so.
  std::uint64_t* builds = nullptr;

  // Replaces everything kept. Clearing first also discards what a ReadChanged that gave up halfway
  // has already altered.
  void ReadAll(store::TApotraxDB& db, const TStateDates& dates) {
    names.clear(), texts.clear(), position.clear(), batch_product.clear();
    for (auto row = store::ReadShelfProducts(db, dates.today); !row->Eof(); row->Next()) {
      position[row->Int("id")] = texts.size();
      names.push_back(row->Text("product_name"));
      texts.push_back(Dump(ProductObject(*row)));
    }
    for (auto row = store::ReadBatchOwners(db); !row->Eof(); row->Next())
      batch_product[row->Int("id")] = row->Int("product_id");
    // Counts full reads only; a refresh row by row leaves the counter alone.
    ++*builds;
  }

  // Brings single rows up to date, or returns false when the list's order or membership may have
  // changed. Rows may already be altered by then, so a false result must be followed by ReadAll.
  bool ReadChanged(store::TReadView& view, const TStateDates& dates) {
    store::TApotraxDB& db = view.Reads();
    std::vector<std::int64_t> batches, products;
    if (!ChangedStock(view, stamp, batches, products)) return false;
    // A changed batch touches the product it belonged to and the one it belongs to now.
    for (std::int64_t id : batches) {
      // The old owner is taken from the kept map, since the store now knows just the new one. The
      // entry is erased here and put back below if the batch still exists, so a deleted batch
      // drops out. A batch moved from product 4 to product 9 thus refreshes both.
      if (auto it = batch_product.find(id); it != batch_product.end()) {
        products.push_back(it->second);
        batch_product.erase(it);
      }
    }
    for (size_t i = 0; i < batches.size(); i += kIdsPerStatement) {
      for (auto row = store::ReadBatchOwners(db, IdChunk(batches, i)); !row->Eof(); row->Next()) {
        batch_product[row->Int("id")] = row->Int("product_id");
        products.push_back(row->Int("product_id"));
      }
    }
    SortUnique(products);
    std::unordered_set<std::int64_t> seen;
    for (size_t i = 0; i < products.size(); i += kIdsPerStatement) {
      for (auto row = store::ReadShelfProducts(db, dates.today, IdChunk(products, i)); !row->Eof(); row->Next()) {
        auto it = position.find(row->Int("id"));
        // An unknown id is a new product and a different name may sort elsewhere; neither can be
        // handled by replacing a text in place.
        if (it == position.end() || names[it->second] != row->Text("product_name")) return false;
        texts[it->second] = Dump(ProductObject(*row));
        seen.insert(it->first);
      }
    }
    for (std::int64_t id : products)
      if (position.count(id) && !seen.count(id)) return false;  // removed
    return true;
  }

  // Gives the kept text when nothing moved, else refreshes by rows if possible and reads in full
  // if not. The reference holds until the next call, so the caller must keep the cache mutex while
  // using it.
  const std::string& Current(store::TReadView& view, std::uint64_t now, const TStateDates& dates) {
    if (valid && stamp == now && today == dates.today) return text;
    // Rows can only be carried forward: a kept stamp later than this view's cannot be the starting
    // point for its changes. A new day also rules it out, because the query computes quantities
    // for a given day.
    const bool refresh = valid && stamp <= now && today == dates.today;
    valid = false;  // stays so if a read throws
    if (!refresh || !ReadChanged(view, dates)) ReadAll(view.Reads(), dates);
    text = JoinList(texts);
    // Set only after the text is complete, so an exception on the way leaves the list marked as
    // not valid.
    stamp = now, today = dates.today, valid = true;
    return text;
  }
};

// The batches with stock, row by row in list order (expiry date, then id).
// After this store changed some batches or products, only those batches and
// the batches of those products are read again and put in their places.
struct TBatchRows {
  // The product id is kept beside the text so that the batches of a changed product can be found
  // without parsing JSON.
  struct TRow {
    std::int64_t product_id;
    std::string text;
  };
  bool valid = false;
  std::uint64_t stamp = 0;
  // Today and near_limit joined together, as fefoState depends on both; a changed warning window
  // therefore rebuilds the list just as a new day does.
  std::string dates_used;
  // Keyed as the list is ordered: expiry_date (compared byte by byte, as
  // SQLite compares text), then id.
  std::map<std::pair<std::string, std::int64_t>, TRow> rows;
  // The way back from a batch id to its key in rows. It must hold exactly the ids that rows holds,
  // or an old row could not be found once the date has changed.
  std::unordered_map<std::int64_t, std::string> expiry_of;
  std::string text;
  std::uint64_t* builds = nullptr;

  void Put(const store::TQueryResult& row, const TStateDates& dates) {
    const std::int64_t id = row.Int("id");
    std::string expiry = row.Text("expiry_date");
    // Copied before the move into the key below, as both maps need the date.
    expiry_of[id] = expiry;
    rows[{std::move(expiry), id}] = TRow{row.Int("product_id"), Dump(BatchObject(row, dates))};
  }

  void ReadAll(store::TApotraxDB& db, const TStateDates& dates) {
    rows.clear(), expiry_of.clear();
    for (auto row = store::ReadStockedBatches(db); !row->Eof(); row->Next()) Put(*row, dates);
    ++*builds;
  }

  bool ReadChanged(store::TReadView& view, const TStateDates& dates) {
    store::TApotraxDB& db = view.Reads();
    std::vector<std::int64_t> batches, products;
    if (!ChangedStock(view, stamp, batches, products)) return false;
    // Changed batches leave under their old date before they are read again. Without this, a batch
    // moved from 2025-06-30 to 2025-07-31 would be listed twice, and one the queries no longer
    // return would stay.
    for (std::int64_t id : batches) {
      if (auto it = expiry_of.find(id); it != expiry_of.end()) {
        rows.erase({it->second, id});
        expiry_of.erase(it);
      }
    }
    if (!products.empty()) {
      const std::unordered_set<std::int64_t> changed(products.begin(), products.end());
      // There is no index by product, so the rows are walked once, and only when some product
      // changed.
      for (auto it = rows.begin(); it != rows.end();) {
        if (changed.count(it->second.product_id)) {
          // Must come before the row is erased, because the id is read from the row's own key.
          expiry_of.erase(it->first.second);
          it = rows.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A batch that is changed itself and also belongs to a changed product is read in both loops;
    // the second Put writes the same key again, so it still appears once.
    for (size_t i = 0; i < batches.size(); i += kIdsPerStatement)
      for (auto row = store::ReadStockedBatchesById(db, IdChunk(batches, i)); !row->Eof(); row->Next())
        Put(*row, dates);
    for (size_t i = 0; i < products.size(); i += kIdsPerStatement)
      for (auto row = store::ReadStockedBatchesOfProducts(db, IdChunk(products, i)); !row->Eof(); row->Next())
        Put(*row, dates);
    return true;
  }

  // Follows the same steps as the product list, except that the rows are joined in map order,
  // which puts each re-read batch in its place without sorting.
  const std::string& Current(store::TReadView& view, std::uint64_t now, const TStateDates& dates) {
    const std::string key = dates.today + dates.near_limit;
    if (valid && stamp == now && dates_used == key) return text;
    const bool refresh = valid && stamp <= now && dates_used == key;
    valid = false;  // stays so if a read throws
    if (!refresh || !ReadChanged(view, dates)) ReadAll(view.Reads(), dates);
    std::size_t size = 2;
    for (const auto& [key_unused, row] : rows) size += row.text.size() + 1;
    text.clear();
    text.reserve(size);
    text += '[';
    for (const auto& [key_unused, row] : rows) {
      if (text.size() > 1) text += ',';
      text += row.text;
    }
    text += ']';
    stamp = now, dates_used = key, valid = true;
    return text;
  }
};

// One cache for the process: the engine has one store; another store (tests)
// simply reads everything again. Stamps are never reused by any store object,
// so what was kept from a store that is gone never matches.
struct TStateCache {
  // Guards all the members below. BuildStateText holds it for its whole run, and the helpers that
  // touch the cache rely on that and do not lock again.
  std::mutex mutex;
  // Full reads of the product and batch lists plus rebuilds of the four slots. Row-by-row
  // refreshes and the two sets of figures below are not counted.
  std::uint64_t builds = 0;
  TProductRows products;
  TBatchRows batches;
  TListSlot recent_sales, controlled_logs, refills, returns;
  // Lifetime takings and refunds by mode, for the stamp they were read with.
  struct TModes {
    bool valid = false;
    std::uint64_t stamp = 0;
    std::vector<store::TModeFigures> modes;
  } modes;
  // Today's figures, for the day and the stamps they were read with.
  struct TToday {
    bool valid = false;
    std::string key;
    store::TPeriodFigures figures;
  } today;
  // Both lists share the one counter. The pointers refer into this object, which stays where it
  // is, since its mutex makes it neither copyable nor movable.
  TStateCache() { products.builds = batches.builds = &builds; }
  // The oldest stamp a kept list may be brought up to date from row by row.
  std::uint64_t OldestStamp() const {
    // With products kept at stamp 40 and batches at 55 the answer is 40, which covers both. When
    // neither is valid it stays at the largest value, as there is no kept list to carry forward.
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    if (products.valid) oldest = std::min(oldest, products.stamp);
    if (batches.valid) oldest = std::min(oldest, batches.stamp);
    return oldest;
  }
};

// Created on first use, which the language makes safe between threads; the contents still need the
// mutex.
TStateCache& Cache() {
  static TStateCache cache;
  return cache;
}

// The slot's text, rebuilt first when the stamp or the dates moved on.
const std::string& Reuse(TListSlot& slot, std::uint64_t stamp, const std::string& dates,
                         const std::function<Json()>& build) {
  // Compares for equality rather than order: any other stamp, older or newer, means another state
  // of the tables. The build function runs only in that case.
  if (!slot.valid || slot.stamp != stamp || slot.dates != dates) {
    slot.valid = false;  // stays invalid if the build throws
    slot.text = Dump(build());
    slot.stamp = stamp;
    slot.dates = dates;
    slot.valid = true;
    ++Cache().builds;
  }
  return slot.text;
}

}  // namespace

// Reads every list from the given store and uses no cache. BuildStateText writes the same members
// by hand, so a member added, moved or renamed here has to be changed there too.
Json BuildStateJSON(store::TApotraxDB& db) {
  store::TPharmacySettings settings;
  store::LoadSettings(db, settings);
  store::TDashboardKpis k;
  store::GetDashboardKpis(db, k);
  const TStateDates dates = DatesFor(settings);

  Json doc = Json::object();
  doc["settings"] = SettingsToJSON(settings);
  doc["kpis"] = KpisToJSON(k);
  doc["dueRefillsCount"] = k.dueRefillsCount;
  doc["progress"] = ProgressJSON(k);
  doc["products"] = ProductsJSON(db, dates);
  doc["batches"] = BatchesJSON(db, dates);
  doc["recentSales"] = RecentSalesJSON(db);
  doc["controlledLogs"] = ControlledLogsJSON(db);
  doc["patientRefills"] = RefillsJSON(db, dates);
  doc["supplierReturns"] = SupplierReturnsJSON(db);
  store::TPeriodFigures today;
  // The same day as start and end asks for today alone.
  store::GetKeptPeriodFigures(db, dates.today, dates.today, today);
  doc["kpisToday"] = KpisTodayJSON(k, today);
  doc["paymentModeTotals"] = ModeTotalsJSON(today, store::GetKeptLifetimeModes(db));
  return doc;
}

std::string BuildStateText(store::TApotraxDB& store, std::mutex& pharmacy_lock) {
  // The cache before the pharmacy lock, never the other way round: a state
  // request waiting for another one's build must not hold up the tills.
  TStateCache& cache = Cache();
  // Held until the return, because the list texts below are references into the cache and are
  // copied only near the end. Requests for the state therefore run one after the other.
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The lock only while the snapshot is taken; everything below reads the
  // store as it was at that moment while sales go on.
  std::optional<store::TReadView> held_view;
  {
    // The view is made inside this block but lives in the optional outside it, so it outlasts the
    // lock.
    std::lock_guard<std::mutex> held(pharmacy_lock);
    held_view.emplace(store, cache.OldestStamp());
  }
  store::TReadView& view = *held_view;
  store::TApotraxDB& db = view.Reads();
  const std::uint64_t products_stamp = view.Stamp("products");
  // The product list shows batch quantities and the batch list shows product names, so both depend
  // on both tables. With stamps 12 and 17 the later one, 17, stands for the pair.
  const std::uint64_t stock_stamp = std::max(products_stamp, view.Stamp("stock_batches"));
  // The items table counts too, because each sale row carries its item count.
  const std::uint64_t sales_stamp = std::max(view.Stamp("dispense_sales"), view.Stamp("dispense_items"));
  const std::uint64_t register_stamp = view.Stamp("controlled_register");
  const std::uint64_t refills_stamp = view.Stamp("patient_refills");
  const std::uint64_t returns_stamp = view.Stamp("supplier_returns");

  store::TPharmacySettings settings;
  store::LoadSettings(db, settings);
  store::TDashboardKpis k;
  // Settings, indicators and progress are read for each request; only the long lists and the
  // figures by day and mode are kept.
  store::GetDashboardKpis(view, k);
  const TStateDates dates = DatesFor(settings);

  // The members in the order and form BuildStateJSON(...).dump gives them.
  std::string out;
  out += "{\"settings\":" + Dump(SettingsToJSON(settings));
  out += ",\"kpis\":" + Dump(KpisToJSON(k));
  out += ",\"dueRefillsCount\":" + Dump(Json(k.dueRefillsCount));
  out += ",\"progress\":" + Dump(ProgressJSON(k));
  const std::string& products = cache.products.Current(view, stock_stamp, dates);
  const std::string& batches = cache.batches.Current(view, stock_stamp, dates);
  // The empty dates text marks a list that does not depend on the day, so its stamp alone decides.
  const std::string& sales = Reuse(cache.recent_sales, sales_stamp, "", [&] { return RecentSalesJSON(db); });
  const std::string& logs = Reuse(cache.controlled_logs, register_stamp, "", [&] { return ControlledLogsJSON(db); });
  const std::string& refills =
      Reuse(cache.refills, refills_stamp, dates.due_limit, [&] { return RefillsJSON(db, dates); });
  const std::string& returns = Reuse(cache.returns, returns_stamp, "", [&] { return SupplierReturnsJSON(db); });
  // The 128 covers the six member names appended below, 93 characters in all; the two small
  // objects at the end may still make the string grow.
  out.reserve(out.size() + products.size() + batches.size() + sales.size() + logs.size() + refills.size() +
              returns.size() + 128);
  // Appended piece by piece: the lists run to megabytes and are copied once.
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{",\"products\":", &products},
                                   {",\"batches\":", &batches},
                                   {",\"recentSales\":", &sales},
                                   {",\"controlledLogs\":", &logs},
                                   {",\"patientRefills\":", &refills},
                                   {",\"supplierReturns\":", &returns}}) {
    out += name;
    out += *text;
  }
  // Today's figures and the lifetime ones by mode come from the per-day
  // totals the store keeps with every sale and refund: one day's rows, and a
  // few rows per day of trading.
  const std::uint64_t totals_stamp =
      std::max({view.Stamp("dispense_sales"), view.Stamp("customer_refunds"), view.Stamp("sales_day_totals")});
  {
    TStateCache::TToday& t = cache.today;
    // The day is part of the key, so the figures start anew after midnight even without a sale.
    // The register's stamp is there because the figures include the count of controlled entries.
    const std::string key = dates.today + "|" + std::to_string(totals_stamp) + "|" + std::to_string(register_stamp);
    if (!t.valid || t.key != key) {
      // Cleared before the read, which fills the kept figures in place; if it throws, half-filled
      // figures are not taken for good ones later.
      t.valid = false;
      store::GetKeptPeriodFigures(db, dates.today, dates.today, t.figures);
      t.key = key;
      t.valid = true;
    }
  }
  {
    TStateCache::TModes& m = cache.modes;
    // No day is needed here: lifetime totals change only when the tables behind them do.
    if (!m.valid || m.stamp != totals_stamp) {
      m.valid = false;
      m.modes = store::GetKeptLifetimeModes(db);
      m.stamp = totals_stamp;
      m.valid = true;
    }
  }
  out += ",\"kpisToday\":" + Dump(KpisTodayJSON(k, cache.today.figures));
  out += ",\"paymentModeTotals\":" + Dump(ModeTotalsJSON(cache.today.figures, cache.modes.modes));
  out += "}";
  return out;
}

// Two sets of chart figures: takings and refunds for the thirty days ending today, and the cost
// value of stock by expiry month. Days and months without data stay in as zeros, so each value
// array lines up with its labels.
Json DashboardChartsJSON(store::TApotraxDB& db) {
  const std::string today = platform::TodayIso();
  base::TIsoDate day0;
  // Today less 29 days, so that thirty days counted from there end with today.
  base::TryParseIsoDate(platform::TodayPlusDays(-29), &day0);
  Json days = Json::array();
  std::map<std::string, std::size_t> day_index;
  for (int i = 0; i < 30; ++i) {
    const std::string d = base::FormatIsoDate(base::AddDays(day0, i));
    day_index[d] = static_cast<std::size_t>(i);
    days.push_back(d);
  }
  // Takings of each mode per day, and refunds per day.
  std::vector<std::string> mode_order;
  std::map<std::string, std::vector<std::int64_t>> by_mode;
  std::vector<std::int64_t> refunds(30, 0);
  for (const store::TDayModeTakings& t : store::GetDailyTakings(db, days.front().get<std::string>(), today)) {
    auto at = day_index.find(t.day);
    // A day outside the window has no slot and is skipped.
    if (at == day_index.end()) continue;
    if (!by_mode.count(t.mode)) {
      mode_order.push_back(t.mode);
      // A mode starts with thirty zeros when first seen, so its series has a value for days on
      // which it took nothing.
      by_mode[t.mode].assign(30, 0);
    }
    by_mode[t.mode][at->second] += t.sales_cents;
    // Refunds go into one series over all modes, unlike the takings.
    refunds[at->second] += t.refund_cents;
  }
  std::stable_sort(mode_order.begin(), mode_order.end(), [](const std::string& a, const std::string& b) {
    static const char* const kUsual[] = {"Cash", "M-Pesa", "Card", "SHA / Insurance"};
    auto rank = [](const std::string& m) {
      for (int i = 0; i < 4; ++i)
        if (m == kUsual[i]) return i;
      return 4;
    };
    // The four usual modes come first in the order listed; any other ranks 4 and those sort by
    // name. "Voucher" and "Cheque" would follow "SHA / Insurance" as "Cheque", "Voucher".
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  Json series = Json::array();
  for (const std::string& mode : mode_order) {
    Json values = Json::array();
    for (std::int64_t c : by_mode[mode]) values.push_back(FromCents(c));
    series.push_back(Json{{"mode", mode}, {"values", std::move(values)}});
  }
  Json refund_values = Json::array();
  for (std::int64_t c : refunds) refund_values.push_back(FromCents(c));

  // Stock value at cost by expiry month, this month and the eleven after it.
  Json months = Json::array();
  std::map<std::string, std::size_t> month_index;
  base::TIsoDate month = day0;
  base::TryParseIsoDate(today, &month);
  for (int i = 0; i < 12; ++i) {
    // Counts months from zero so that the year rolls over. From November 2025 with i = 3, (11 - 1
    // + 3) % 12 + 1 is 2 and the year gains 13 / 12 = 1, giving 2026-02.
    const int m = (month.month - 1 + i) % 12 + 1;
    const int y = month.year + (month.month - 1 + i) / 12;
    // Padded with zeros, because the key is matched as text against the bucket names the query
    // returns.
    const std::string key = base::Format("%04d-%02d", y, m);
    month_index[key] = static_cast<std::size_t>(i);
    months.push_back(key);
  }
  std::vector<double> values(12, 0.0);
  double later = 0, expired = 0, quarantined = 0, inactive = 0;
  for (auto row = store::ReadStockValueByExpiry(db, today); !row->Eof(); row->Next()) {
    // A bucket is either one of three fixed words or is looked up as a month, so each row's value
    // lands in exactly one sum.
    const std::string bucket = row->Text("bucket");
    const double value = row->Real("value_kes");
    if (bucket == "EXPIRED") {
      expired += value;
    } else if (bucket == "QUARANTINED") {
      quarantined += value;
    } else if (bucket == "INACTIVE") {
      inactive += value;
    } else if (auto at = month_index.find(bucket); at != month_index.end()) {
      values[at->second] += value;
    } else {
      // Takes whatever matches no word and none of the twelve months, such as a month beyond the
      // last one, so no value read is left out.
      later += value;
    }
  }
  Json month_values = Json::array();
  for (double v : values) month_values.push_back(v);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["today"] = today;
  answer["takings"] =
      Json{{"days", std::move(days)}, {"modes", std::move(series)}, {"refunds", std::move(refund_values)}};
  answer["expiry"] =
      Json{{"months", std::move(months)}, {"valueKES", std::move(month_values)}, {"laterKES", later},
           {"expiredKES", expired},       {"quarantinedKES", quarantined},       {"inactiveKES", inactive}};
  return answer;
}

// Lets a caller see whether a request rebuilt lists, by comparing the count before and after. It
// waits for the cache mutex, so it blocks while a state is being built.
std::uint64_t StateListBuilds() {
  TStateCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.builds;
}

// Runs one build for its effect on the cache and drops the text. After a failure the list being
// read is left not valid, so the next request reads it again.
void WarmState(store::TApotraxDB& store, std::mutex& pharmacy_lock) noexcept {
  try {
    BuildStateText(store, pharmacy_lock);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-pos: the state was not prepared at start-up: %s\n", e.what());
  }
}

void RouteState(TRouteContext& context) {
  // The document is moved into the answer, not copied: it runs to megabytes.
  SendJSON(std::string(), 200, context.response);
  // Assigned after SendJSON, which is given an empty text, so that the real document is what the
  // response ends up with.
  context.response.body = BuildStateText(context.store, context.pharmacy_lock);
}

}  // namespace apotrax::api
