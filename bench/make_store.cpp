// apotrax-bench-data: builds a realistic store of a chosen size for the
// benchmarks. The file is created by TApotraxDB, so its schema, settings row
// and connection settings are exactly the engine's; the rows are then written
// straight through SQLite in large transactions, which is what makes a million
// sales take about a minute instead of hours of checkouts.
//
// The data is deterministic for a given seed, size and "today": products mix
// VAT16 and EXEMPT items with a few controlled ones; each product has one or
// more batches whose expiry dates spread from long expired to years ahead,
// some quarantined and some sold out; historic sales carry 1-4 lines with the
// totals, VAT split and batch summaries a checkout would have written, and
// every controlled line has its register row.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"

namespace {

using apotrax::base::AddDays;
using apotrax::base::FormatIsoDate;
using apotrax::base::TIsoDate;
using apotrax::base::TryParseIsoDate;

// The defaults equal the large preset, so a run with nothing but --base builds 10000 products,
// 30000 batches and 1000000 sales. ParseOptions fills the struct in and the loaders only read it.
struct TOptions {
  std::string base_folder;
  long products = 10000;
  long batches = 30000;
  long sales = 1000000;
  std::uint64_t seed = 20260615;
  std::string today;  // "" = the engine clock's today
  bool force = false;
};

void PrintUsage() {
  std::printf(
      "Usage: apotrax-bench-data --base DIR [--size large|medium|small|tiny] [--products N] [--batches N]\n"
      "                          [--sales N] [--seed N] [--today yyyy-mm-dd] [--force]\n"
      "Writes DIR/data/apotrax_pos.sqlite3. Sizes (products/batches/sales):\n"
      "  large 10000/30000/1000000 (default), medium 2000/6000/100000, small 500/1500/10000, tiny 50/150/500.\n"
      "Later options override the preset. --force replaces an existing store.\n");
}

// Reads argv from left to right, and a later option overwrites an earlier one. Because --size sets
// all three counts, "--products 5 --size tiny" ends with 50 products while "--size tiny --products
// 5" ends with 5. Returns false for --help, at once and without the checks at the end; bad input
// is reported by throwing, which main turns into exit code 2.
bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument by moving i itself, so the loop does not read the value again as an
    // option. Each call consumes one argument, so a branch must call it exactly once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--base") {
      o.base_folder = value();
    } else if (arg == "--size") {
      const std::string size = value();
      if (size == "large") {
        o.products = 10000, o.batches = 30000, o.sales = 1000000;
      } else if (size == "medium") {
        o.products = 2000, o.batches = 6000, o.sales = 100000;
      } else if (size == "small") {
        o.products = 500, o.batches = 1500, o.sales = 10000;
      } else if (size == "tiny") {
        o.products = 50, o.batches = 150, o.sales = 500;
      } else {
        throw std::invalid_argument("unknown size " + size);
      }
    } else if (arg == "--products") {
      o.products = std::stol(value());
    } else if (arg == "--batches") {
      o.batches = std::stol(value());
    } else if (arg == "--sales") {
      o.sales = std::stol(value());
    } else if (arg == "--seed") {
      o.seed = std::stoull(value());
    } else if (arg == "--today") {
      o.today = value();
      // Rejected here, before any file is touched, so main can parse the same text again without
      // testing the result.
      if (!TryParseIsoDate(o.today)) throw std::invalid_argument("--today needs yyyy-mm-dd");
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--help" || arg == "-h") {
      return false;
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (o.base_folder.empty()) throw std::invalid_argument("--base is required");
  // LoadBatches hands the first o.products batches out one per product, so fewer batches than
  // products would leave some product without any. LoadSales and LoadRefillsAndReturns then take
  // size() - 1 and front() of a product's batches, which both need a non-empty vector. Zero sales
  // is allowed and leaves the sales tables empty.
  if (o.products < 1 || o.batches < o.products || o.sales < 0)
    throw std::invalid_argument("need products >= 1, batches >= products, sales >= 0");
  return true;
}

// ---- A minimal SQLite layer for bulk loading ---------------------------------

void Check(sqlite3* db, int rc, const char* what) {
  // One test serves every kind of call: prepare and exec end in SQLITE_OK, a stepped insert in
  // SQLITE_DONE. sqlite3_errmsg describes the latest call on the connection, so Check has to
  // follow directly after the call it judges.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
  Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// A statement bound by position; texts are copied at bind time.
class TInsert {
 public:
  // The statement is compiled once and reused for each row, which saves parsing the same SQL a
  // million times. db is borrowed and must outlive the object: main closes it only after the
  // loaders, and with them their statements, are gone.
  TInsert(sqlite3* db, const char* sql) : db_(db) { Check(db, sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), sql); }
  ~TInsert() { sqlite3_finalize(stmt_); }
  // Positions start at 1, as ?1 does in the SQL. Each binder returns the object itself so that a
  // row reads as one chain, and nothing reaches the database until Run ends that chain.
  TInsert& Text(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  TInsert& Null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  TInsert& Int(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  TInsert& Real(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  // Steps the insert once and makes the statement ready for the next row. The result is checked
  // before the reset so the message still belongs to the insert. The reset must come before new
  // values are bound, since SQLite refuses to bind to a statement in mid-run, and clearing the
  // bindings turns a forgotten column into NULL instead of the previous row's value.
  void Run() {
    Check(db_, sqlite3_step(stmt_), "insert");
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---- Vocabulary ----------------------------------------------------------------

const char* const kBases[] = {
    "Amoxicillin",
    "Paracetamol",
    "Ibuprofen",
    "Metformin",
    "Amlodipine",
    "Losartan",
    "Omeprazole",
    "Ciprofloxacin",
    "Azithromycin",
    "Cetirizine",
    "Loratadine",
    "Salbutamol",
    "Prednisolone",
    "Diclofenac",
    "Metronidazole",
    "Fluconazole",
    "Albendazole",
    "Artemether-Lumefantrine",
    "Co-trimoxazole",
    "Doxycycline",
    "Atorvastatin",
    "Hydrochlorothiazide",
    "Enalapril",
    "Nifedipine",
    "Glibenclamide",
    "Insulin Glargine",
    "Ranitidine",
    "Esomeprazole",
    "Clotrimazole",
    "Miconazole",
    "Hydrocortisone",
    "Betamethasone",
    "Chlorpheniramine",
    "Promethazine",
    "Ferrous Sulphate",
    "Folic Acid",
    "Zinc Sulphate",
    "Oral Rehydration Salts",
    "Vitamin C",
    "Calcium Carbonate",
    "Magnesium Trisilicate",
    "Tramadol",
    "Codeine Phosphate",
    "Diazepam",
    "Morphine Sulphate",
    "Pethidine",
    "Phenobarbital",
    "Carbamazepine",
    "Sodium Valproate",
    "Levothyroxine",
    "Warfarin",
    "Aspirin",
    "Clopidogrel",
    "Spironolactone",
    "Furosemide",
    "Ivermectin",
    "Oxytetracycline",
    "Tylosin",
    "Dewormer Bolus",
    "Sunscreen SPF50",
    "Aqueous Cream",
    "Petroleum Jelly",
    "Baby Lotion",
    "Antiseptic Liquid",
    "Surgical Spirit",
};
const char* const kForms[] = {"Tablets", "Capsules", "Syrup", "Suspension", "Injection",
                              "Cream",   "Ointment", "Drops", "Sachets",    "Inhaler"};
const char* const kStrengths[] = {"5mg", "10mg", "25mg", "50mg", "100mg", "250mg", "500mg", "1g", "2%", "100ml"};
const char* const kUnits[] = {"Pack", "Strip", "Bottle", "Tube", "Vial", "Box", "Sachet", "Tin"};
const char* const kCategories[] = {"Antibiotics", "Analgesics", "Chronic Care", "Antimalarials",
                                   "Dermatology", "Vitamins",   "Respiratory",  "Gastro",
                                   "Veterinary",  "Cosmetics",  "General"};
const char* const kSuppliers[] = {"Kilimani Pharma Distributors", "Rift Valley Medical Supplies",
                                  "Coast Healthcare Wholesale",   "Mombasa Road Drug House",
                                  "Lakeside Agrovet Ltd",         "Highlands Surgical & Pharma"};
const char* const kFirstNames[] = {"Wanjiru", "Otieno",   "Achieng", "Kamau", "Njeri",  "Mwangi",
                                   "Chebet",  "Kiprono",  "Akinyi",  "Mutua", "Wafula", "Nyambura",
                                   "Omondi",  "Jepkoech", "Halima",  "Baraka"};
const char* const kLastNames[] = {"Kariuki", "Odhiambo", "Wambui", "Kiptoo", "Mohamed", "Njoroge",
                                  "Ochieng", "Mutiso",   "Kimani", "Atieno", "Wekesa",  "Chege"};
const char* const kPrescribers[] = {"Dr. A. Mwangi",  "Dr. F. Otieno",       "Dr. S. Kiprop",
                                    "Dr. L. Wanjiku", "Clinician J. Barasa", "Dr. P. Hassan"};
const char* const kDosages[] = {"1 tab 3 times daily after meals",
                                "2 tabs twice daily for 5 days",
                                "10ml three times daily",
                                "Apply thinly twice daily",
                                "1 cap once daily at night",
                                "As directed by the prescriber",
                                ""};

// N is deduced from the array, so a vocabulary table can grow without a count to update. An entry
// listed twice is twice as likely to be picked. Each call advances rng, so a new call, or a table
// of another length, changes the data generated after it for the same seed.
template <typename T, size_t N>
const T& Pick(const T (&items)[N], std::mt19937_64& rng) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string as it does for printf.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  // vsnprintf never writes past the buffer: a result longer than 511 characters is cut off there
  // without an error. The callers format short codes, names and summaries.
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

struct TBatch {
  std::int64_t id;
  std::string batch_no;
  std::string expiry;
  double cost;
};

// What later loaders need to know of a product row already written. LoadProducts fills everything
// except batches, which LoadBatches appends. The vector's index is id - 1, and LoadSales holds
// pointers into the vector and its batches, so neither may change while it runs.
struct TProduct {
  std::int64_t id;
  std::string sku;
  std::string name;
  std::string unit;
  double price;
  bool vat16;
  bool controlled;
  std::string dosage;
  std::vector<TBatch> batches;
};

std::string PersonName(std::mt19937_64& rng) {
  return std::string(Pick(kFirstNames, rng)) + " " + Pick(kLastNames, rng);
}

std::string Phone(std::mt19937_64& rng) {
  // Zero padding keeps the length at 12 characters: a draw of 42 gives "254700000042".
  return Fmt("2547%08d", static_cast<int>(std::uniform_int_distribution<int>(0, 99999999)(rng)));
}

// A calendar day and a second of that day as "yyyy-mm-dd hh:nn:ss".
std::string Timestamp(const TIsoDate& day, long second_of_day) {
  // For example, second 3725 gives 01:02:05. The fixed width makes these texts sort in time order,
  // which the date comparison in LoadIdempotencyKeys relies on. second_of_day must lie in 0 to
  // 86399.
  return FormatIsoDate(day) +
         Fmt(" %02ld:%02ld:%02ld", second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

// Peels off the lowest digit and puts it in front, so the highest ends up first; 37 at width 4
// becomes "0011". The width is a minimum, not a limit: a larger value keeps all its digits. Zero
// never enters the loop and comes out as padding alone.
std::string Base36(std::int64_t value, int width) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  while (value > 0) {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  }
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
  return out;
}

// ---- The load -------------------------------------------------------------------

std::vector<TProduct> LoadProducts(sqlite3* db, const TOptions& o, const TIsoDate& today, std::mt19937_64& rng) {
  // Writes products with ids 1 to o.products and returns them in the same order for the other
  // loaders. The ids are given explicitly, so the rows that refer to them need no lookup. It opens
  // no transaction of its own; main has one open around it.
  TInsert insert(db,
                 "INSERT INTO products (id, sku_code, product_name, generic_name, category_name, unit_label, "
                 "sell_price_kes, tax_mode, is_controlled, reorder_level, default_dosage, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);");
  std::vector<TProduct> products;
  products.reserve(static_cast<size_t>(o.products));
  std::uniform_real_distribution<double> unit(0, 1);
  for (long i = 1; i <= o.products; ++i) {
    TProduct p;
    p.id = i;
    p.sku = Fmt("SKU-%06ld", i);
    const std::string base = Pick(kBases, rng);
    // The pack size follows from the id instead of a draw: product 7 is "x80", product 9 "x100"
    // and product 10 "x10". Names can repeat between products; sku and id tell them apart.
    p.name =
        base + " " + Pick(kStrengths, rng) + " " + Pick(kForms, rng) + Fmt(" x%d", 10 * (1 + static_cast<int>(i % 10)));
    p.unit = Pick(kUnits, rng);
    // Prices in whole shillings or with cents, 20 to about 5,000 KES.
    p.price = std::round(std::exp(std::log(20.0) + unit(rng) * (std::log(5000.0) - std::log(20.0))) * 4) / 4;
    p.vat16 = unit(rng) < 0.3;
    p.controlled = unit(rng) < 0.05;
    p.dosage = Pick(kDosages, rng);
    // Spreads creation over the days from 900 to 300 before today, in id order. With 10000
    // products, the first gets -900 + 0 and the last -900 + 600 = -300. The multiplication comes
    // first because i / o.products alone would be 0 for all but the last product.
    const TIsoDate created = AddDays(today, -900 + static_cast<int>(i * 600 / o.products));
    insert.Int(1, p.id)
        .Text(2, p.sku)
        .Text(3, p.name)
        .Text(4, base)
        .Text(5, Pick(kCategories, rng))
        .Text(6, p.unit)
        .Real(7, p.price)
        .Text(8, p.vat16 ? "VAT16" : "EXEMPT")
        .Int(9, p.controlled ? 1 : 0)
        .Int(10, 5 * std::uniform_int_distribution<int>(1, 10)(rng))
        .Text(11, p.dosage)
        .Text(12, FormatIsoDate(created) + " 09:00")
        .Run();
    products.push_back(std::move(p));
  }
  return products;
}

// Expiry mix: about 8 % expired, 12 % inside the 90-day warning window, the
// rest up to three years ahead; 2 % quarantined; 10 % sold out.
void LoadBatches(sqlite3* db, const TOptions& o, const TIsoDate& today, std::vector<TProduct>& products,
                 std::mt19937_64& rng) {
  // Adds batches 1 to o.batches both to the table and to their product in memory, so it must run
  // after LoadProducts and before anything that picks a batch.
  TInsert insert(db,
                 "INSERT INTO stock_batches (id, product_id, batch_no, expiry_date, supplier_name, cost_price_kes, "
                 "qty_received, qty_remaining, status, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);");
  std::uniform_real_distribution<double> unit(0, 1);
  for (long j = 1; j <= o.batches; ++j) {
    // Every product gets one batch; the rest go to random products.
    TProduct& p = j <= o.products ? products[static_cast<size_t>(j - 1)]
                                  : products[std::uniform_int_distribution<size_t>(0, products.size() - 1)(rng)];
    const double r = unit(rng);
    int offset;
    // The limits are cumulative: 0.08 is the expired share, and 0.20 adds the 12 % that expire
    // within 90 days. Offsets are days from today, so an expired batch gets a negative one, and 0
    // means it expires today.
    if (r < 0.08)
      offset = -std::uniform_int_distribution<int>(1, 400)(rng);
    else if (r < 0.20)
      offset = std::uniform_int_distribution<int>(0, 90)(rng);
    else
      offset = std::uniform_int_distribution<int>(91, 1100)(rng);
    TBatch b;
    b.id = j;
    // Base 36 keeps the number short, and the last two digits are j modulo 97. Batch 40 becomes
    // "LOT001440": "0014" is 40 in base 36, then 40 again. Different j always give different
    // numbers.
    b.batch_no = Fmt("LOT%s%02d", Base36(j, 4).c_str(), static_cast<int>(j % 97));
    b.expiry = FormatIsoDate(AddDays(today, offset));
    // The selling price includes VAT, so a VAT16 item is first brought back to its net price. The
    // cost is then 55 to 80 % of that, rounded to cents: a VAT16 product at 116.00 costs between
    // 55.00 and 80.00.
    b.cost = std::round(p.price / (p.vat16 ? 1.16 : 1.0) * (0.55 + 0.25 * unit(rng)) * 100) / 100;
    const int received = std::uniform_int_distribution<int>(20, 600)(rng);
    // A sold-out batch skips the second draw and gets 0; the others keep at least 1 and never more
    // than was received.
    const int remaining = unit(rng) < 0.10 ? 0 : std::uniform_int_distribution<int>(1, received)(rng);
    const bool quarantined = unit(rng) < 0.02;
    // The receipt date counts back 30 to 700 days from today or from the expiry date, whichever is
    // earlier. A batch that expired 100 days ago was therefore received at least 130 days ago, so
    // no batch arrives after it has expired.
    insert.Int(1, b.id)
        .Int(2, p.id)
        .Text(3, b.batch_no)
        .Text(4, b.expiry)
        .Text(5, Pick(kSuppliers, rng))
        .Real(6, b.cost)
        .Int(7, received)
        .Int(8, remaining)
        .Text(9, quarantined ? "QUARANTINED" : "ACTIVE")
        .Text(10,
              FormatIsoDate(AddDays(today, std::min(offset, 0) - std::uniform_int_distribution<int>(30, 700)(rng))) +
                  " 11:15")
        .Run();
    p.batches.push_back(std::move(b));
  }
}

// Writes each sale with its item rows and, for controlled lines, its register rows. All three
// statements are prepared once and share the sale's id, given explicitly, so the children need no
// lookup of the last inserted row. Stock is left alone: qty_remaining stays as LoadBatches drew
// it. The function runs its own transactions, so the caller must have none open.
void LoadSales(sqlite3* db, const TOptions& o, const TIsoDate& today, const std::vector<TProduct>& products,
               std::mt19937_64& rng) {
  TInsert sale(db,
               "INSERT INTO dispense_sales (id, receipt_no, payment_mode, ref_code, client_name, client_phone, "
               "prescriber_name, exempt_subtotal_kes, taxable_net_kes, vat16_kes, total_kes, total_cost_kes, notes, "
               "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14);");
  TInsert item(db,
               "INSERT INTO dispense_items (sale_id, product_id, sku_code, product_name, unit_label, qty, "
               "unit_price_kes, line_total_kes, line_cost_kes, tax_mode, batches_used, dosage_text, is_controlled) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13);");
  TInsert reg(db,
              "INSERT INTO controlled_register (sale_id, receipt_no, dispensed_at, sku_code, product_name, "
              "batch_summary, qty, client_name, client_phone, prescriber_name, balance_after) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);");
  std::uniform_real_distribution<double> unit(0, 1);
  // Popular products sell far more often than the long tail.
  auto product_index = [&]() {
    // Cubing the draw pushes it towards 0, so low ids are the popular products. A draw of 0.5
    // becomes 0.125, so half of all lines fall on the first eighth of the products: with 10000
    // products, on indexes below 1250. The min keeps a product that rounds up to the size itself
    // inside the vector.
    const double u = unit(rng);
    return std::min(products.size() - 1, static_cast<size_t>(u * u * u * static_cast<double>(products.size())));
  };
  const TIsoDate first_day = AddDays(today, -730);
  const double seconds_span = 730.0 * 86400.0;
  const long commit_every = 50000;

  // Pointers into products, valid as long as that vector is not changed; the function receives it
  // const. They save copying names and batch texts for each of the sale's lines.
  struct TLine {
    const TProduct* p;
    const TBatch* b;
    int qty;
  };
  std::vector<TLine> lines;
  Exec(db, "BEGIN;");
  for (long id = 1; id <= o.sales; ++id) {
    // Sales spread evenly over the two years before today, in id order.
    const long second = static_cast<long>(static_cast<double>(id - 1) / static_cast<double>(o.sales) * seconds_span);
    const TIsoDate day = AddDays(first_day, static_cast<int>(second / 86400));
    // Squeezes the 24 hours into opening time from 08:00 to 20:00 by halving the second of the
    // day: noon, 43200, becomes 08:00 plus 6 hours, 14:00. The order is kept, so created_at never
    // goes back as ids grow.
    const std::string created = Timestamp(day, 8 * 3600 + (second % 86400) * 12 / 24);
    // The precision in %.4ld is a minimum of four digits: sale 7 gives 0007 and sale 1000000 keeps
    // all seven. The number is the sale's id and does not start again with a new year, so it is
    // unique by itself.
    const std::string receipt = Fmt("PHM-%04d-%.4ld", day.year, id);

    const double n = unit(rng);
    // Cumulative limits again: 30 % of sales have one line, 30 % two, 25 % three and 15 % four,
    // which averages 2.25 lines a sale.
    const int line_count = n < 0.30 ? 1 : n < 0.60 ? 2 : n < 0.85 ? 3 : 4;
    lines.clear();
    bool controlled = false;
    for (int k = 0; k < line_count; ++k) {
      const TProduct& p = products[product_index()];
      // The subtraction of 1 needs at least one batch per product, which ParseOptions and
      // LoadBatches ensure together.
      const TBatch& b = p.batches[std::uniform_int_distribution<size_t>(0, p.batches.size() - 1)(rng)];
      lines.push_back({&p, &b, unit(rng) < 0.7 ? 1 : std::uniform_int_distribution<int>(2, 5)(rng)});
      controlled = controlled || p.controlled;
    }

    const double m = unit(rng);
    std::string mode, ref;
    if (m < 0.55) {
      // The multiplication scatters neighbouring ids, and the remainder by 36 to the power of 6
      // fits the result into six digits. The id itself follows, which keeps codes of different
      // sales apart. Sale 1 gives "Q00063Z0001", since 7919 is 63Z in base 36.
      mode = "M-Pesa Till", ref = "Q" + Base36(id * 7919 % 2176782336LL, 6) + Base36(id, 4);
    } else if (m < 0.88) {
      mode = "Cash";
    } else if (m < 0.95) {
      mode = "SHA Claim", ref = Fmt("SHA-%08ld", id);
    } else {
      mode = "Card", ref = Fmt("CRD-%08ld", id);
    }
    // One controlled line is enough to require a client name and a prescriber, because the
    // register row below carries both. Other sales are named 60 % of the time and have no
    // prescriber. A phone goes only with a name, in half of those cases.
    const bool named = controlled || unit(rng) < 0.6;
    const std::string client = named ? PersonName(rng) : "";
    const std::string phone = named && unit(rng) < 0.5 ? Phone(rng) : "";
    const std::string prescriber = controlled ? Pick(kPrescribers, rng) : "";

    // Prices include VAT, so the net is the line total divided by 1.16 and the VAT is what
    // remains. Two units at 58.00 make 116.00: 100.00 taxable and 16.00 VAT. Taking the VAT as a
    // difference makes exempt, taxable and VAT add up to the total, apart from floating-point
    // rounding; the sums are stored unrounded.
    double exempt = 0, taxable = 0, vat = 0, total = 0, cost = 0;
    for (const TLine& l : lines) {
      const double line_total = l.qty * l.p->price;
      total += line_total;
      cost += l.b->cost * l.qty;
      if (l.p->vat16) {
        const double net = line_total / 1.16;
        taxable += net;
        vat += line_total - net;
      } else {
        exempt += line_total;
      }
    }
    sale.Int(1, id).Text(2, receipt).Text(3, mode);
    // Cash has no reference and stores NULL, while an absent client, phone or prescriber is stored
    // as an empty text.
    if (ref.empty())
      sale.Null(4);
    else
      sale.Text(4, ref);
    sale.Text(5, client)
        .Text(6, phone)
        .Text(7, prescriber)
        .Real(8, exempt)
        .Real(9, taxable)
        .Real(10, vat)
        .Real(11, total)
        .Real(12, cost)
        .Text(13, unit(rng) < 0.02 ? "Customer to return for balance" : "")
        .Text(14, created)
        .Run();
    for (const TLine& l : lines) {
      // Each line is served from a single batch, so the summary has one entry with the whole
      // quantity.
      const std::string summary = Fmt("%s (Exp %s) x%d", l.b->batch_no.c_str(), l.b->expiry.c_str(), l.qty);
      item.Int(1, id)
          .Int(2, l.p->id)
          .Text(3, l.p->sku)
          .Text(4, l.p->name)
          .Text(5, l.p->unit)
          .Int(6, l.qty)
          .Real(7, l.p->price)
          .Real(8, l.qty * l.p->price)
          .Real(9, l.b->cost * l.qty)
          .Text(10, l.p->vat16 ? "VAT16" : "EXEMPT")
          .Text(11, summary)
          .Text(12, l.p->dosage)
          .Int(13, l.p->controlled ? 1 : 0)
          .Run();
      // Receipt, time and batch summary are the same strings as in the sale and item rows, so the
      // register can be matched with them. balance_after is a random figure from 0 to 400, not
      // computed from the stock.
      if (l.p->controlled) {
        reg.Int(1, id)
            .Text(2, receipt)
            .Text(3, created)
            .Text(4, l.p->sku)
            .Text(5, l.p->name)
            .Text(6, summary)
            .Int(7, l.qty)
            .Text(8, client)
            .Text(9, phone)
            .Text(10, prescriber)
            .Int(11, std::uniform_int_distribution<int>(0, 400)(rng))
            .Run();
      }
    }
    // Ends one transaction and opens the next, so no single one grows with the size of the store.
    // The final COMMIT closes whatever is left, which may be nothing when o.sales is a multiple of
    // 50000 or zero.
    if (id % commit_every == 0) {
      Exec(db, "COMMIT; BEGIN;");
      std::fprintf(stderr, "\r  sales: %ld / %ld", id, o.sales);
    }
  }
  Exec(db, "COMMIT;");
  // The progress text returns to the start of its line without ending it; this ends the line, and
  // only if some progress was printed.
  if (o.sales >= commit_every) std::fprintf(stderr, "\n");
}

// The Idempotency-Keys the front end sent with the sales of the last 30 days
// (one per sale, a random UUID and the SHA-256 of the request body), as the
// engine keeps them: the expiry job removes only keys older than that.
long LoadIdempotencyKeys(sqlite3* db, const TIsoDate& today, std::mt19937_64& rng) {
  // Comparing created_at as text works because both sides have the same fixed-width format. With
  // 1000000 sales over 730 days, 30 days hold about 41100 of them. LoadSales must have committed
  // its rows before, as they are read back here.
  const std::string cut = FormatIsoDate(AddDays(today, -30)) + " 00:00:00";
  TInsert key(db,
              "INSERT INTO sale_idempotency (idem_key, body_digest, sale_id, receipt_no, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5);");
  sqlite3_stmt* recent = nullptr;
  const char* sql = "SELECT id, receipt_no, created_at FROM dispense_sales WHERE created_at >= ?1 ORDER BY id;";
  Check(db, sqlite3_prepare_v2(db, sql, -1, &recent, nullptr), sql);
  sqlite3_bind_text(recent, 1, cut.data(), static_cast<int>(cut.size()), SQLITE_TRANSIENT);
  auto hex = [&](int digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(digits));
    for (int i = 0; i < digits; ++i) out.push_back(kHex[rng() & 15]);
    return out;
  };
  long stored = 0;
  Exec(db, "BEGIN;");
  while (sqlite3_step(recent) == SQLITE_ROW) {
    // Draws 36 hex digits and overwrites positions 8, 13, 18 and 23 with dashes, giving the
    // 8-4-4-4-12 layout of a UUID, with 4 as the version digit at position 14. The digest further
    // down is 64 random digits, the length of a SHA-256 in hex; no request body is hashed.
    std::string uuid = hex(36);
    for (const size_t dash : {8, 13, 18, 23}) uuid[dash] = '-';
    uuid[14] = '4';
    key.Text(1, uuid)
        .Text(2, hex(64))
        .Int(3, sqlite3_column_int64(recent, 0))
        .Text(4, reinterpret_cast<const char*>(sqlite3_column_text(recent, 1)))
        .Text(5, reinterpret_cast<const char*>(sqlite3_column_text(recent, 2)))
        .Run();
    ++stored;
  }
  sqlite3_finalize(recent);
  Exec(db, "COMMIT;");
  return stored;
}

// Adds a fixed 400 refills and 300 returns whatever the store size. It needs LoadBatches to have
// run, because a return takes its batch number and cost from the product's first batch.
void LoadRefillsAndReturns(sqlite3* db, const TIsoDate& today, const std::vector<TProduct>& products,
                           std::mt19937_64& rng) {
  TInsert refill(db,
                 "INSERT INTO patient_refills (patient_name, phone, condition_name, medicine_name, dosage_note, "
                 "last_dispensed, next_refill_date, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);");
  const char* const conditions[] = {"Hypertension", "Diabetes", "Asthma", "Epilepsy", "HIV Care", "Wellness"};
  // Listing Active three times among six entries gives it half of the draws.
  const char* const statuses[] = {"Active", "Active", "Active", "Due for Refill", "Completed", "Stopped"};
  for (int i = 0; i < 400; ++i) {
    // Days from today to the next refill; negative means overdue. The last dispensing is 30 days
    // earlier, so -5 means dispensed 35 days ago and due 5 days ago.
    const int next = std::uniform_int_distribution<int>(-20, 40)(rng);
    refill.Text(1, PersonName(rng))
        .Text(2, Phone(rng))
        .Text(3, Pick(conditions, rng))
        .Text(4, products[std::uniform_int_distribution<size_t>(0, products.size() - 1)(rng)].name)
        .Text(5, Pick(kDosages, rng))
        .Text(6, FormatIsoDate(AddDays(today, next - 30)))
        .Text(7, FormatIsoDate(AddDays(today, next)))
        .Text(8, Pick(statuses, rng))
        .Run();
  }
  TInsert ret(db,
              "INSERT INTO supplier_returns (return_date, supplier_name, medicine_name, batch_no, qty, "
              "credit_value_kes, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);");
  const char* const reasons[] = {"Expired stock", "Damaged in transit", "Recalled batch", "Near expiry swap"};
  for (int i = 0; i < 300; ++i) {
    const TProduct& p = products[std::uniform_int_distribution<size_t>(0, products.size() - 1)(rng)];
    const int qty = std::uniform_int_distribution<int>(1, 40)(rng);
    // One return a day, from 300 days ago up to yesterday.
    ret.Text(1, FormatIsoDate(AddDays(today, -300 + i)))
        .Text(2, Pick(kSuppliers, rng))
        .Text(3, p.name)
        .Text(4, p.batches.front().batch_no)
        .Int(5, qty)
        .Real(6, qty * p.batches.front().cost)
        .Text(7, Pick(reasons, rng))
        .Run();
  }
}

}  // namespace

// Exit codes: 0 for success or --help, 2 for bad options or an existing store without --force, 1
// when creating or loading fails. A failed load leaves its partly filled file in place, so the
// next run needs --force.
int main(int argc, char** argv) {
  TOptions o;
  try {
    if (!ParseOptions(argc, argv, o)) {
      PrintUsage();
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-bench-data: %s\n", e.what());
    PrintUsage();
    return 2;
  }
  if (o.base_folder.back() != '/') o.base_folder += '/';
  const std::string path = o.base_folder + "data/apotrax_pos.sqlite3";
  if (std::filesystem::exists(path)) {
    if (!o.force) {
      std::fprintf(stderr, "apotrax-bench-data: %s exists (use --force to replace it)\n", path.c_str());
      return 2;
    }
    // The WAL and its index belong to the old database and must go with it, or SQLite would find
    // them beside the new file. Removing a file that does not exist is not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
  const std::string today_text = o.today.empty() ? apotrax::platform::TodayIso() : o.today;
  TIsoDate today;
  TryParseIsoDate(today_text, &today);

  const auto start = std::chrono::steady_clock::now();
  long keys = 0;
  try {
    // The engine creates the file: schema, migration, settings row, WAL mode.
    { apotrax::store::TApotraxDB created(path); }

    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a file the engine did not create is an error instead
    // of an empty database. The engine's object is already destroyed here; SQLite can only leave
    // WAL mode when no other connection has the file open.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    // Loading only: no journal, no syncs, a big cache. The rows are consistent
    // by construction, so foreign keys are not checked row by row.
    Exec(db,
         "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144; "
         "PRAGMA foreign_keys=OFF; PRAGMA temp_store=MEMORY;");
    // One generator feeds the loaders in turn, so their order is part of the result: swapping two
    // of them changes the data for the same seed.
    std::mt19937_64 rng(o.seed);
    Exec(db, "BEGIN;");
    std::vector<TProduct> products = LoadProducts(db, o, today, rng);
    LoadBatches(db, o, today, products, rng);
    LoadRefillsAndReturns(db, today, products, rng);
    // Closed before LoadSales, which issues its own BEGIN; SQLite rejects a BEGIN inside an open
    // transaction.
    Exec(db, "COMMIT;");
    LoadSales(db, o, today, products, rng);
    keys = LoadIdempotencyKeys(db, today, rng);
    // WAL mode is recorded in the file itself, so the store opens in it again after the load.
    Exec(db, "PRAGMA journal_mode=WAL;");
    sqlite3_close_v2(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-bench-data: %s\n", e.what());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%s: %ld products, %ld batches, %ld sales, %ld Idempotency-Keys (today %s, seed %llu) in %.1f s, %.0f MB\n",
      path.c_str(), o.products, o.batches, o.sales, keys, today_text.c_str(), static_cast<unsigned long long>(o.seed),
      seconds, static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  return 0;
}
