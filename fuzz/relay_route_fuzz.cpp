// Routes arbitrary request targets with every method, as torvo-relay does before it answers:
// the first byte picks the method and whether the phone web app is served, the rest is the
// target. Every route must hold together: a topic it names is a valid topic that the target's
// path names, a refusal is one of the relay's statuses with an error text (and the methods it
// takes for 405), a poll or stream's `since` parses from what the query carried. The query
// reader must give, for any name, a value that a query rebuilt from it reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "relay_server/relay_answers.h"
#include "relay_server/relay_routes.h"

namespace {

using boost::beast::http::verb;
using namespace torvo;

constexpr verb methods[] = {verb::get,    verb::head,  verb::post,    verb::put,
                            verb::delete_, verb::options, verb::patch, verb::unknown};

// The query encoding of `value` that RelayAnswers::queryValue decodes back to it.
std::string encoded(const std::string& value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void checkTopic(std::string_view target, const std::string& topic) {
  if (!RelayAnswers::isTopic(topic)) std::abort();
  if (target.substr(0, topic.size() + 1) != "/" + topic) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const verb method = methods[data[0] % std::size(methods)];
  const bool phoneApp = (data[0] & 0x80) != 0;
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto query = target.find('?') == std::string_view::npos
                         ? std::string_view()
                         : target.substr(target.find('?') + 1);

  const auto route = RelayRoutes::route(method, target, phoneApp);
  if (const auto* publish = std::get_if<RelayRoutes::Publish>(&route)) {
    if (method != verb::post && method != verb::put) std::abort();
    checkTopic(target, publish->topic);
  } else if (const auto* read = std::get_if<RelayRoutes::Read>(&route)) {
    if (method != verb::get) std::abort();
    checkTopic(target, read->topic);
    if (const auto since = RelayAnswers::queryValue(query, "since")) {
      const auto parsed = parseRelaySince(*since);
      if (!parsed || *parsed != read->since) std::abort();
    }
  } else if (const auto* file = std::get_if<RelayRoutes::PhoneFile>(&route)) {
    if (!phoneApp || target.substr(0, 7 + file->rest.size()) != "/phone/" + file->rest) std::abort();
  } else if (const auto* refusal = std::get_if<RelayRoutes::Refusal>(&route)) {
    if (refusal->status != 400 && refusal->status != 404 && refusal->status != 405) std::abort();
    if (refusal->error.empty() || refusal->code / 100 != refusal->status) std::abort();
    if ((refusal->status == 405) == refusal->allow.empty()) std::abort();
  }

  // Whatever a query gives for a name, a query carrying that value encoded gives it back.
  for (const std::string_view name : {"poll", "since", ""}) {
    if (const auto value = RelayAnswers::queryValue(query, name)) {
      const auto again = RelayAnswers::queryValue("x=1&" + std::string(name) + "=" + encoded(*value), name);
      if (!again || *again != *value) std::abort();
    }
  }
  return 0;
}
