/*
 * Maps each of the four kinds of starting point to the text of the since query item: the decimal
 * seconds, the id unchanged, or the fixed word "all" or "none".
 */
#include "kit/ntfy_since.h"

namespace torvo {

std::string NtfySince::value() const {
  struct Visitor {
    std::string operator()(const Unix& since) const { return std::to_string(since.seconds); }
    std::string operator()(const Id& since) const { return since.id; }
    std::string operator()(const All&) const { return "all"; }
    std::string operator()(const None&) const { return "none"; }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace torvo
