// NtfySince: where a poll or stream of a relay topic starts, as the relay client asks for it
// and as torvo-relay reads it from a request: every event the relay still keeps, none (only
// what is published from now on), the events since a Unix time, or the events after an event
// id. A plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace torvo {

class NtfySince {
 public:
  struct Unix {
    std::int64_t seconds;
    bool operator==(const Unix&) const = default;
  };
  struct Id {
    std::string id;
    bool operator==(const Id&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  using Kind = std::variant<Unix, Id, All, None>;

  static NtfySince unix(std::int64_t seconds) { return NtfySince(Unix{seconds}); }
  static NtfySince id(std::string id) { return NtfySince(Id{std::move(id)}); }
  static NtfySince all() { return NtfySince(All{}); }
  static NtfySince none() { return NtfySince(None{}); }

  // The value of the "since" query item: the decimal seconds, the id, "all" or "none".
  std::string value() const;
  const Kind& kind() const { return kind_; }

  bool operator==(const NtfySince&) const = default;

 private:
  explicit NtfySince(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace torvo
