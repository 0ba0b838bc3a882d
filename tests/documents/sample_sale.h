/*
 * Builds its records in memory, so a document can be formatted without a database. SampleSettings
 * and SampleSale return fresh values on each call, and a test may change a field, such as the
 * outlet name, without touching another test. SampleSale gets its two lines from SampleLine and
 * sets the sale's totals itself.
 */
#pragma once
// A representative two-line sale and the seeded outlet settings, shared by the
// document tests.
#include <string>
#include <vector>

#include "base/text.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"

namespace apotrax::testing {

inline store::TPharmacySettings SampleSettings() {
  store::TPharmacySettings s;
  // Several values contain an ampersand, so output that should be escaped can be checked with
  // them.
  s.outlet_name = "Mji Zarodud & Healthcare";
  s.outlet_type = "pharmacy";
  s.tagline = "Safe, Genuine & Quality Healthcare";
  s.address_line = "P.O. Box 9 Meru";
  s.phone_email = "0712 345678 | a@mji.ke";
  s.license_pin_info = "PPB P1234 / P05123456";
  s.till_paybill_info = "M-Pesa Buy Goods Till No 512345";
  s.expiry_warn_days = 90;
  s.receipt_footer = "Follow prescribed dosage carefully. Store medicines away from children.";
  s.brand_color = "#0d9488";
  s.item_singular = "Medicine / Item";
  s.item_plural = "Medicines & Sundries";
  s.client_singular = "Patient / Customer";
  s.prescriber_label = "Prescribing Doctor / Clinician";
  s.license_label = "PPB Reg No & KRA PIN";
  s.sign1_title = "Superintendent Pharmacist";
  s.sign2_title = "Pharmacy Director";
  s.sign3_title = "Dispensing Pharmacist / Tech";
  return s;
}

inline store::TSaleItemDetail SampleLine(std::string name, int qty, double price, std::string tax_mode,
                                         std::string batches, std::string dosage, bool controlled) {
  store::TSaleItemDetail line;
  line.product_id = 1;
  // The code comes from the quantity, giving SKU-20 and SKU-2 in the sample sale; two lines of
  // equal quantity would share one.
  line.sku_code = "SKU-" + std::to_string(qty);
  line.product_name = std::move(name);
  line.unit_label = "Tablet";
  line.qty = qty;
  line.unit_price_kes = price;
  line.line_total_kes = qty * price;
  line.tax_mode = std::move(tax_mode);
  line.batches_used = std::move(batches);
  line.dosage_text = std::move(dosage);
  line.is_controlled = controlled;
  return line;
}

// 20 paracetamol (exempt) at 5.00 and 2 amoxicillin (VAT 16 %) at 1,160.00.
inline store::TSaleReceiptRecord SampleSale() {
  store::TSaleReceiptRecord sale;
  sale.sale_id = 1;
  sale.receipt_no = "PHM-2026-0001";
  sale.payment_mode = "M-Pesa";
  sale.ref_code = "QFT7XK2LM9";
  sale.client_name = "Amina Wanjiru";
  sale.client_phone = "254712345678";
  sale.prescriber_name = "Dr. Otieno";
  sale.created_at = "2026-06-15 10:30:00";
  sale.items.push_back(SampleLine("Paracétamol 500mg Tablets", 20, 5.0, "EXEMPT", "LOT7 (Exp 2027-03-31) x20",
                                  "2 tablets three times a day", false));
  sale.items.push_back(
      SampleLine("Amoxicillin 250mg Capsules", 2, 1160.0, "VAT16", "AMX-22 (Exp 2026-12-31) x2", "", true));
  // These totals are written by hand, so a changed line needs them changed too. Line prices
  // include VAT: 2 x 1,160 = 2,320, which splits into 2,000 net and 320 tax at 16 %. With the
  // exempt 20 x 5 = 100 that makes 2,420.
  sale.exempt_subtotal_kes = 100.0;
  sale.taxable_net_kes = 2000.0;
  sale.vat16_kes = 320.0;
  sale.total_kes = 2420.0;
  sale.total_cost_kes = 1500.0;
  return sale;
}

}  // namespace apotrax::testing
