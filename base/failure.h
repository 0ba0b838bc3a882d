#pragma once
// A failure that is not the user's doing (the database, the file system):
// what() holds the technical detail for the log, PublicMessage() the plain
// words the user sees. The router's error net answers 500 with the public
// message and logs the detail, so engine texts never reach a page.
#include <stdexcept>
#include <string>

namespace apotrax::base {

class TFailure : public std::runtime_error {
 public:
  TFailure(std::string public_message, const std::string& detail)
      : std::runtime_error(detail), public_message_(std::move(public_message)) {}
  const std::string& PublicMessage() const { return public_message_; }

 private:
  std::string public_message_;
};

}  // namespace apotrax::base
