/*
 * Builds relay URLs from a base URL and path segments, and turns the relay's newline-separated
 * JSON bodies into NtfyEvent values. parseLines splits a body and hands each line to parse, which
 * trims it, runs it through parseJSON under the nesting limit, and reads the required id, time and
 * event before the optional topic and message. The field helpers and optionalText decide which
 * JSON types count.
 */
#include "kit/ntfy.h"

#include <limits>

#include "kit/url.h"

namespace torvo {

// Topic and message are written only when set, so an event read with a null or missing one gives
// an object without that key.
nlohmann::json NtfyEvent::toJSON() const {
  nlohmann::json object = {{"id", id}, {"time", time}, {"event", event}};
  if (topic) object["topic"] = *topic;
  if (message) object["message"] = *message;
  return object;
}

namespace Ntfy {
namespace {

// Reads a required field: a missing key, a null or a value of another JSON type gives nothing, and
// parse then refuses the whole line.
template <class T>
std::optional<T> field(const nlohmann::json& object, const char* key);

template <>
std::optional<std::string> field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parser stores integers written without a minus sign as unsigned, so both kinds are taken; an
// unsigned value above the int64 maximum, a float such as 1.5 or a non-number gives nothing.
template <>
std::optional<std::int64_t> field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// An optional text field: absent when missing or null, a failure when of another type.
bool optionalText(const nlohmann::json& object, const char* key,
                  std::optional<std::string>& out) {
  // Unlike field, a null counts as absent here, while a number or object under the key fails the
  // event.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Builds the document of one line with nlohmann's own builder (the one json::parse uses) and
// stops the parse at the first array or object that would sit deeper than maxNesting, so a
// too-deep line costs no more than its first maxNesting levels.
class NestingLimitedBuilder {
 public:
  using json = nlohmann::json;

  // With false the builder throws no exceptions, so a syntax error makes sax_parse return false.
  explicit NestingLimitedBuilder(json& result) : builder_(result, false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t elements) {
    return enter() && builder_.start_object(elements);
  }
  bool key(json::string_t& value) { return builder_.key(value); }
  // Each close undoes the count of its start, so depth_ is the nesting of the value being read.
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  // Counts before comparing: the event object is level 1, and the seventeenth nested open returns
  // false, which ends the parse before anything deeper is built.
  bool enter() { return ++depth_ <= maxNesting; }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t depth_ = 0;
};

// The JSON value of `text`, or nothing when it is not JSON or nested deeper than maxNesting.
std::optional<nlohmann::json> parseJSON(std::string_view text) {
  nlohmann::json result;
  NestingLimitedBuilder builder(result);
  // A strict parse: bytes after the value fail it too.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return result;
}

}  // namespace

std::string appendPath(std::string_view relay, const std::vector<std::string>& segments) {
  std::string base(relay.substr(0, relay.find_first_of("?#")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& segment : segments) {
    base += '/';
    base += encodePathSegment(segment);
  }
  return base;
}

std::string topicURL(std::string_view relay, std::string_view topic) {
  return appendPath(relay, {std::string(topic)});
}

std::string pollURL(std::string_view relay, std::string_view topic, const NtfySince& since) {
  return appendPath(relay, {std::string(topic), "json"}) +
         "?poll=1&since=" + encodeQueryValue(since.value());
}

std::string streamURL(std::string_view relay, std::string_view topic,
                      const std::optional<NtfySince>& since) {
  auto url = appendPath(relay, {std::string(topic), "json"});
  if (since) url += "?since=" + encodeQueryValue(since->value());
  return url;
}

std::string encodePathSegment(std::string_view text) {
  // The two sets differ: only the path set holds '&', '=' and '+', only the query set holds '/'
  // and '?'.
  return PercentEncoding::encode(text, "!$&'()*+,;=:@");
}

std::string encodeQueryValue(std::string_view text) {
  return PercentEncoding::encode(text, "!$'()*,;:@/?");
}

std::optional<NtfyEvent> parse(std::string_view line) {
  const auto trimmed = UnicodeText::trimmed(line);
  if (trimmed.empty()) return std::nullopt;
  const auto parsed = parseJSON(trimmed);
  // Valid JSON that is not an object, such as an array or a number, gives nothing.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& object = *parsed;
  NtfyEvent event;
  auto id = field<std::string>(object, "id");
  auto time = field<std::int64_t>(object, "time");
  auto kind = field<std::string>(object, "event");
  // Other keys in the object are ignored, and the id limit counts bytes, not characters.
  if (!id || !time || !kind || id->size() > maxEventIDBytes) return std::nullopt;
  event.id = std::move(*id);
  event.time = *time;
  event.event = std::move(*kind);
  if (!optionalText(object, "topic", event.topic) ||
      !optionalText(object, "message", event.message)) {
    return std::nullopt;
  }
  return event;
}

std::vector<NtfyEvent> parseLines(std::string_view text) {
  std::vector<NtfyEvent> events;
  // Every parsed event is kept in body order, opens and keepalives included; nothing here filters
  // by isMessage.
  for (const std::string_view line : UnicodeText::lines(text)) {
    if (auto event = parse(line)) events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace Ntfy
}  // namespace torvo
