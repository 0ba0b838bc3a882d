#include "api/state.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

#include "api/routes.h"
#include "platform/clock.h"

namespace apotrax::api {
namespace {

// Every list statement of the snapshot, kept together so they can be tuned in one place.
constexpr const char* kProductsSql =
    "SELECT p.*,  COALESCE(SUM(CASE WHEN b.status='ACTIVE' AND b.expiry_date >= '%s' THEN b.qty_remaining ELSE 0 "
    "END), 0) AS avail_qty,  COALESCE(SUM(CASE WHEN b.qty_remaining > 0 AND (b.expiry_date < '%s' OR "
    "b.status='QUARANTINED') THEN b.qty_remaining ELSE 0 END), 0) AS exp_qty,  COALESCE(MIN(CASE WHEN "
    "b.status='ACTIVE' AND b.qty_remaining > 0 AND b.expiry_date >= '%s' THEN b.expiry_date ELSE NULL END), '') AS "
    "next_exp FROM products p LEFT JOIN stock_batches b ON b.product_id = p.id GROUP BY p.id ORDER BY p.product_name "
    "ASC;";
constexpr const char* kBatchesSql =
    "SELECT b.*, p.sku_code, p.product_name, p.unit_label FROM stock_batches b JOIN products p ON p.id = "
    "b.product_id WHERE b.qty_remaining > 0 ORDER BY b.expiry_date ASC, b.id ASC;";
constexpr const char* kRecentSalesSql =
    "SELECT s.*, (SELECT COUNT(*) FROM dispense_items i WHERE i.sale_id = s.id) AS item_cnt FROM dispense_sales s "
    "ORDER BY s.id DESC LIMIT 50;";
constexpr const char* kControlledLogsSql = "SELECT * FROM controlled_register ORDER BY id DESC LIMIT 60;";
constexpr const char* kRefillsSql = "SELECT * FROM patient_refills ORDER BY next_refill_date ASC, id DESC;";
constexpr const char* kReturnsSql = "SELECT * FROM supplier_returns ORDER BY id DESC LIMIT 100;";

enum class TKind { kInt, kNum, kText, kFlag };
struct TColumn {
  const char* member;
  const char* column;
  TKind kind;
};

void AddColumns(Json& object, const store::TQueryResult& row, std::initializer_list<TColumn> columns) {
  for (const TColumn& c : columns) {
    switch (c.kind) {
      case TKind::kInt:
        object[c.member] = static_cast<std::int32_t>(row.Int(c.column));
        break;
      case TKind::kNum:
        object[c.member] = row.Real(c.column);
        break;
      case TKind::kText:
        object[c.member] = row.Text(c.column);
        break;
      case TKind::kFlag:
        object[c.member] = row.Int(c.column) != 0;
        break;
    }
  }
}

std::string FillDates(const char* format, const std::string& a, const std::string& b, const std::string& c) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, a.c_str(), b.c_str(), c.c_str());
  return buf;
}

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

}  // namespace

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

TStateDates DatesFor(const store::TPharmacySettings& settings) {
  return {platform::TodayIso(), store::TodayPlusDays(settings.expiry_warn_days), store::TodayPlusDays(7)};
}

Json ProgressJSON(const store::TDashboardKpis& k) {
  Json progress = Json::object();
  const int total = k.activeBatchCount + k.expiredBatchCount;
  double healthy = 0;
  if (total > 0) {
    // Computed in single precision on purpose: the figure the screens have always shown.
    const float pct = static_cast<float>(k.activeBatchCount) * 100.0f / static_cast<float>(total);
    healthy = static_cast<double>(pct);
  } else {
    healthy = k.productCount > 0 ? 100 : 0;
  }
  progress["healthyPct"] = healthy;
  if (k.productCount == 0)
    progress["statusLabel"] = "Ready for Stock";
  else if (k.expiredBatchCount == 0)
    progress["statusLabel"] = "100% Unexpired Shelf";
  else
    progress["statusLabel"] = std::to_string(k.expiredBatchCount) + " Expired Blocked";
  Json milestones = Json::array();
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

Json ProductsJSON(store::TApotraxDB& db, const TStateDates& dates) {
  Json products = Json::array();
  const std::string& today = dates.today;
  for (auto row = db.OpenQuery(FillDates(kProductsSql, today, today, today)); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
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
                {"availQty", "avail_qty", TKind::kInt},
                {"expiredQty", "exp_qty", TKind::kInt},
                {"nextExpiry", "next_exp", TKind::kText}});
    products.push_back(std::move(o));
  }
  return products;
}

Json BatchesJSON(store::TApotraxDB& db, const TStateDates& dates) {
  Json batches = Json::array();
  for (auto row = db.OpenQuery(kBatchesSql); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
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
                {"status", "status", TKind::kText}});
    const std::string expiry = row->Text("expiry_date");
    const char* state = "GOOD";
    if (row->Text("status") == "QUARANTINED" || expiry < dates.today)
      state = "EXPIRED";
    else if (expiry <= dates.near_limit)
      state = "NEAR";
    o["fefoState"] = state;
    batches.push_back(std::move(o));
  }
  return batches;
}

Json RecentSalesJSON(store::TApotraxDB& db) {
  Json sales = Json::array();
  for (auto row = db.OpenQuery(kRecentSalesSql); !row->Eof(); row->Next()) {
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
  for (auto row = db.OpenQuery(kControlledLogsSql); !row->Eof(); row->Next()) {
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
  for (auto row = db.OpenQuery(kRefillsSql); !row->Eof(); row->Next()) {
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
    const std::string status = store::UpperAscii(row->Text("status"));
    o["isDue"] = status != "COMPLETED" && status != "STOPPED" && row->Text("next_refill_date") <= dates.due_limit;
    refills.push_back(std::move(o));
  }
  return refills;
}

Json SupplierReturnsJSON(store::TApotraxDB& db) {
  Json returns = Json::array();
  for (auto row = db.OpenQuery(kReturnsSql); !row->Eof(); row->Next()) {
    Json o = Json::object();
    AddColumns(o, *row,
               {{"id", "id", TKind::kInt},
                {"returnDate", "return_date", TKind::kText},
                {"supplierName", "supplier_name", TKind::kText},
                {"medicineName", "medicine_name", TKind::kText},
                {"batchNo", "batch_no", TKind::kText},
                {"qty", "qty", TKind::kInt},
                {"creditValueKES", "credit_value_kes", TKind::kNum},
                {"reason", "reason", TKind::kText}});
    returns.push_back(std::move(o));
  }
  return returns;
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The lists of the last snapshot as JSON text, each with the change stamp of
// the tables it was read from and the dates it used. One slot: the engine has
// one store; another store (tests) simply rebuilds. Stamps are never reused by
// any store object, so a slot filled from a store that is gone never matches.
struct TListSlot {
  bool valid = false;
  std::uint64_t stamp = 0;
  std::string dates;
  std::string text;
};

struct TStateCache {
  std::mutex mutex;
  TListSlot products, batches, recent_sales, controlled_logs, refills, returns;
  std::uint64_t builds = 0;
};

TStateCache& Cache() {
  static TStateCache cache;
  return cache;
}

// The slot's text, rebuilt first when the stamp or the dates moved on.
const std::string& Reuse(TListSlot& slot, std::uint64_t stamp, const std::string& dates,
                         const std::function<Json()>& build) {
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

Json BuildStateJSON(store::TApotraxDB& db) {
  store::TPharmacySettings settings;
  db.LoadSettings(settings);
  store::TDashboardKpis k;
  db.GetDashboardKpis(k);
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
  return doc;
}

std::string BuildStateText(store::TApotraxDB& db) {
  TStateCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Stamps before any read: a change that lands while the lists are read
  // moves a stamp, so the next call rebuilds what it touched.
  const std::uint64_t products_stamp = db.ChangeStamp("products");
  const std::uint64_t stock_stamp = std::max(products_stamp, db.ChangeStamp("stock_batches"));
  const std::uint64_t sales_stamp = std::max(db.ChangeStamp("dispense_sales"), db.ChangeStamp("dispense_items"));
  const std::uint64_t register_stamp = db.ChangeStamp("controlled_register");
  const std::uint64_t refills_stamp = db.ChangeStamp("patient_refills");
  const std::uint64_t returns_stamp = db.ChangeStamp("supplier_returns");

  store::TPharmacySettings settings;
  db.LoadSettings(settings);
  store::TDashboardKpis k;
  db.GetDashboardKpis(k);
  const TStateDates dates = DatesFor(settings);

  // The members in the order and form BuildStateJSON(...).dump gives them.
  std::string out;
  out += "{\"settings\":" + Dump(SettingsToJSON(settings));
  out += ",\"kpis\":" + Dump(KpisToJSON(k));
  out += ",\"dueRefillsCount\":" + Dump(Json(k.dueRefillsCount));
  out += ",\"progress\":" + Dump(ProgressJSON(k));
  const std::string& products =
      Reuse(cache.products, stock_stamp, dates.today, [&] { return ProductsJSON(db, dates); });
  const std::string& batches =
      Reuse(cache.batches, stock_stamp, dates.today + dates.near_limit, [&] { return BatchesJSON(db, dates); });
  const std::string& sales = Reuse(cache.recent_sales, sales_stamp, "", [&] { return RecentSalesJSON(db); });
  const std::string& logs = Reuse(cache.controlled_logs, register_stamp, "", [&] { return ControlledLogsJSON(db); });
  const std::string& refills =
      Reuse(cache.refills, refills_stamp, dates.due_limit, [&] { return RefillsJSON(db, dates); });
  const std::string& returns = Reuse(cache.returns, returns_stamp, "", [&] { return SupplierReturnsJSON(db); });
  out.reserve(out.size() + products.size() + batches.size() + sales.size() + logs.size() + refills.size() +
              returns.size() + 128);
  out += ",\"products\":" + products;
  out += ",\"batches\":" + batches;
  out += ",\"recentSales\":" + sales;
  out += ",\"controlledLogs\":" + logs;
  out += ",\"patientRefills\":" + refills;
  out += ",\"supplierReturns\":" + returns;
  out += "}";
  return out;
}

std::uint64_t StateListBuilds() {
  TStateCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.builds;
}

void RouteState(TRouteContext& context) {
  SendJSON(BuildStateText(context.store), 200, context.response);
}

}  // namespace apotrax::api
