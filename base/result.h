#pragma once
// The answer of an operation that may refuse: either its value or a refusal,
// which carries the message shown to the user word for word and a stable
// machine code callers can branch on without matching English sentences.
//
// A refusal is a designed outcome (bad input, stock that may not be sold, a
// payment reference already used). A failure of the database or the file
// system is not a refusal: it is thrown.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace apotrax::base {

// Stable refusal codes. New codes may be added; existing ones never change
// meaning, because pages and other callers read them.
namespace refusal {
inline constexpr const char* kInvalidInput = "invalid_input";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kDuplicatePayment = "duplicate_payment";
inline constexpr const char* kMissingReference = "missing_reference";
inline constexpr const char* kExpiredStock = "expired_stock";
inline constexpr const char* kInsufficientStock = "insufficient_stock";
inline constexpr const char* kPrescriberRequired = "prescriber_required";
inline constexpr const char* kEmptyCart = "empty_cart";
inline constexpr const char* kIdempotencyConflict = "idempotency_conflict";
}  // namespace refusal

struct TRefusal {
  std::string code;     // one of base::refusal
  std::string message;  // shown to the user as written
};

inline TRefusal Refuse(const char* code, std::string message) {
  return TRefusal{code, std::move(message)};
}

// Either a value of T or a refusal. TResult<> (T = std::monostate) is the
// answer of an operation that gives nothing back but may refuse.
template <class T = std::monostate>
class TResult {
 public:
  TResult() requires std::is_same_v<T, std::monostate> : state_(std::monostate{}) {}
  TResult(T value) : state_(std::move(value)) {}             // NOLINT(google-explicit-constructor)
  TResult(TRefusal refusal) : state_(std::move(refusal)) {}  // NOLINT(google-explicit-constructor)

  bool Ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return Ok(); }

  // Only when Ok(); calling them on a refusal is a programming error.
  T& Value() { return std::get<T>(state_); }
  const T& Value() const { return std::get<T>(state_); }
  // Only when !Ok().
  const TRefusal& Refusal() const { return std::get<TRefusal>(state_); }
  // The refusal message, or "" when Ok().
  std::string Message() const { return Ok() ? std::string() : Refusal().message; }

 private:
  std::variant<T, TRefusal> state_;
};

}  // namespace apotrax::base
