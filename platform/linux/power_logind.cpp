/*
 * Wraps systemd-logind's D-Bus interface with sd-bus. Each public function opens its own system
 * bus connection through openSystemBus, makes one or more method or property calls on logind's
 * manager, seat or session objects, and reads the typed reply. The RAII wrappers Bus, Message and
 * Error free the connection, replies and error on every return path. Failures come back as the
 * negative errno values sd-bus returns, except in suspend, which turns them into text. sessions is
 * the most involved: one ListSessions call, then one GetAll per session, parsed by
 * readSessionProperties and readVariant.
 */
#include "platform/linux/power_logind.h"

#include <fcntl.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace torvo::Logind {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
// SuspendWithFlags: inhibitor locks refuse the request even when the caller is root.
constexpr std::uint64_t rootCheckInhibitors = 1;
// 5,000,000 µs is 5 s, applied by openSystemBus as the connection's method-call timeout.
constexpr std::uint64_t callLimitMicroseconds = 5'000'000;

// sd_bus_flush_close_unref sends any queued outgoing messages before closing the connection and
// dropping the reference.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees an sd_bus_error when the call is done with it.
struct Error {
  // Starting as SD_BUS_ERROR_NULL makes the free in the destructor harmless for an error that was
  // never set. Copying is deleted so the error's name and message are not freed twice.
  sd_bus_error value = SD_BUS_ERROR_NULL;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&value); }
};

std::expected<Bus, int> openSystemBus() {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  if (r < 0) return std::unexpected(r);
  Bus bus(raw);
  // The timeout covers every call on this connection, sd_bus_get_property and
  // sd_bus_get_property_trivial included.
  sd_bus_set_method_call_timeout(bus.get(), callLimitMicroseconds);
  return bus;
}

// The answer of an object that is no longer there: sd-bus services (logind) reply UnknownObject;
// libdbus-based ones, UnknownMethod for the Properties call the path cannot take.
bool objectIsGone(const sd_bus_error& error) {
  // Only sessions uses this check, to tell a session that ended apart from one whose properties
  // cannot be read.
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
}

// Reads one property of a GetAll answer, positioned before its variant, into `field` when the
// variant holds `type`; skips it otherwise.
template <typename Field>
int readVariant(sd_bus_message* m, const char* type, Field& field) {
  char kind = 0;
  const char* contents = nullptr;
  // Peeking does not consume the value. For a variant, `contents` is its inner signature, such as
  // "b".
  int r = sd_bus_message_peek_type(m, &kind, &contents);
  if (r < 0) return r;
  // A property of another type, such as IdleHint sent as "s", is skipped whole and returns
  // success, so the field keeps its default.
  if (kind != SD_BUS_TYPE_VARIANT || std::string_view(contents) != type) {
    return sd_bus_message_skip(m, "v");
  }
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, type);
  if (r < 0) return r;
  // The string pointer refers to the message's own storage, so it is copied into the std::string
  // here, before the reply is freed.
  if constexpr (std::is_same_v<Field, std::string>) {
    const char* text = nullptr;
    r = sd_bus_message_read_basic(m, type[0], &text);
    if (r >= 0) field = text;
  } else if constexpr (std::is_same_v<Field, bool>) {
    // sd-bus reads a "b" value into an int, never into a bool, hence the intermediate.
    int flag = 0;
    r = sd_bus_message_read_basic(m, type[0], &flag);
    if (r >= 0) field = flag != 0;
  } else {
    // Reached only for other field types, such as the std::uint64_t fields read with "t".
    r = sd_bus_message_read_basic(m, type[0], &field);
  }
  if (r < 0) return r;
  // Leaving the variant puts the caller at the end of the dictionary entry.
  return sd_bus_message_exit_container(m);
}

// Fills the fields of `session` that the GetAll answer `m` (a{sv}) holds.
int readSessionProperties(sd_bus_message* m, Session& session) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  // Entering the entry returns 1 for each entry, 0 once the array is used up and a negative value
  // on error. The error case is caught after the loop.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &name);
    if (r < 0) return r;
    const std::string_view property = name;
    if (property == "Class") {
      r = readVariant(m, "s", session.sessionClass);
    } else if (property == "IdleHint") {
      r = readVariant(m, "b", session.idleHint);
    } else if (property == "IdleSinceHint") {
      r = readVariant(m, "t", session.idleSinceMicros);
    } else if (property == "Timestamp") {
      r = readVariant(m, "t", session.startedMicros);
    } else {
      // Properties not listed above are skipped as a variant, so parsing continues past them.
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

std::expected<int, int> inhibit(const std::string& what, const std::string& who,
                                const std::string& why, const std::string& mode) {
  auto bus = openSystemBus();
  if (!bus) return std::unexpected(bus.error());
  Error error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), service, managerPath, managerInterface, "Inhibit",
                             &error.value, &raw, "ssss", what.c_str(), who.c_str(), why.c_str(),
                             mode.c_str());
  if (r < 0) return std::unexpected(r);
  const Message reply(raw);
  int fd = -1;
  // "h" is a Unix file descriptor that travels in the reply and belongs to the message.
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0) return std::unexpected(r);
  // The message owns its descriptor; the lock lives on in a copy of our own.
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // errno is negated to match the sd-bus convention of negative error codes.
  if (held < 0) return std::unexpected(-errno);
  return held;
}

std::expected<std::uint64_t, int> inhibitDelayMaxMicros() {
  auto bus = openSystemBus();
  if (!bus) return std::unexpected(bus.error());
  Error error;
  std::uint64_t micros = 0;
  const int r = sd_bus_get_property_trivial(bus->get(), service, managerPath, managerInterface,
                                            "InhibitDelayMaxUSec", &error.value, 't', &micros);
  if (r < 0) return std::unexpected(r);
  return micros;
}

int markConsoleActive() {
  auto bus = openSystemBus();
  if (!bus) return bus.error();
  Error error;
  sd_bus_message* raw = nullptr;
  // Fails when logind has no seat0, as the tests show with the mock.
  int r = sd_bus_call_method(bus->get(), service, managerPath, managerInterface, "GetSeat",
                             &error.value, &raw, "s", "seat0");
  if (r < 0) return r;
  const Message seatReply(raw);
  const char* seatPath = nullptr;
  r = sd_bus_message_read(seatReply.get(), "o", &seatPath);
  if (r < 0) return r;

  // `raw` is reset because it is reused for the second reply.
  raw = nullptr;
  r = sd_bus_get_property(bus->get(), service, seatPath, "org.freedesktop.login1.Seat",
                          "ActiveSession", &error.value, &raw, "(so)");
  if (r < 0) return r;
  const Message sessionReply(raw);
  const char* sessionID = nullptr;
  const char* sessionPath = nullptr;
  r = sd_bus_message_read(sessionReply.get(), "(so)", &sessionID, &sessionPath);
  if (r < 0) return r;
  // logind reports an empty ActiveSession with the path "/", which becomes -ENOENT.
  if (sessionPath == nullptr || std::string(sessionPath) == "/") return -ENOENT;

  // The 0 is passed as an int, which is what sd-bus reads for "b". No reply is kept.
  r = sd_bus_call_method(bus->get(), service, sessionPath, "org.freedesktop.login1.Session",
                         "SetIdleHint", &error.value, nullptr, "b", 0);
  // Positive sd-bus results are folded into 0.
  return r < 0 ? r : 0;
}

std::expected<std::vector<Session>, int> sessions() {
  auto bus = openSystemBus();
  if (!bus) return std::unexpected(bus.error());
  Error error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), service, managerPath, managerInterface, "ListSessions",
                             &error.value, &raw, nullptr);
  if (r < 0) return std::unexpected(r);
  const Message list(raw);

  // The id, seat and path are copied out because the pointers refer to the list reply. All entries
  // are collected before any GetAll call is made.
  struct Listed {
    Session session;
    std::string path;
  };
  std::vector<Listed> listed;
  r = sd_bus_message_enter_container(list.get(), SD_BUS_TYPE_ARRAY, "(susso)");
  if (r < 0) return std::unexpected(r);
  for (;;) {
    const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    std::uint32_t uid = 0;
    // A return of 0 means the array has no more entries. The uid and user are read but not kept.
    r = sd_bus_message_read(list.get(), "(susso)", &id, &uid, &user, &seat, &path);
    if (r < 0) return std::unexpected(r);
    if (r == 0) break;
    listed.push_back({Session{.id = id, .seat = seat}, path});
  }

  std::vector<Session> result;
  result.reserve(listed.size());
  for (Listed& entry : listed) {
    // Each session gets its own Error, so the name that objectIsGone checks belongs to that
    // session's call.
    Error propertiesError;
    raw = nullptr;
    r = sd_bus_call_method(bus->get(), service, entry.path.c_str(), propertiesInterface, "GetAll",
                           &propertiesError.value, &raw, "s", sessionInterface);
    if (r < 0 && objectIsGone(propertiesError.value)) continue;  // it ended meanwhile
    if (r < 0) return std::unexpected(r);
    const Message properties(raw);
    // Fields missing from the answer keep the defaults given when the entry was listed.
    r = readSessionProperties(properties.get(), entry.session);
    if (r < 0) return std::unexpected(r);
    result.push_back(std::move(entry.session));
  }
  return result;
}

std::expected<std::vector<Inhibitor>, int> inhibitors() {
  auto bus = openSystemBus();
  if (!bus) return std::unexpected(bus.error());
  Error error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), service, managerPath, managerInterface, "ListInhibitors",
                             &error.value, &raw, nullptr);
  if (r < 0) return std::unexpected(r);
  const Message reply(raw);
  r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(ssssuu)");
  if (r < 0) return std::unexpected(r);
  std::vector<Inhibitor> result;
  for (;;) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    std::uint32_t uid = 0, pid = 0;
    // Unlike sessions, the uid and pid are kept in each record.
    r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r < 0) return std::unexpected(r);
    if (r == 0) break;
    result.push_back({what, who, why, mode, uid, pid});
  }
  return result;
}

std::expected<void, std::string> suspend() {
  auto bus = openSystemBus();
  // The negative sd-bus code is turned into errno text. A socket path with nothing behind it gives
  // ENOENT's text, as the tests show.
  if (!bus) return std::unexpected(std::system_category().message(-bus.error()));
  Error error;
  const int r = sd_bus_call_method(bus->get(), service, managerPath, managerInterface,
                                   "SuspendWithFlags", &error.value, nullptr, "t",
                                   rootCheckInhibitors);
  if (r >= 0) return {};
  // An unset error means sd-bus failed locally, not logind, so the errno text of `r` is used.
  if (!sd_bus_error_is_set(&error.value)) {
    return std::unexpected(std::system_category().message(-r));
  }
  std::string text = error.value.name;
  // The ": <message>" part is added only when logind sent a message that is not empty.
  if (error.value.message != nullptr && *error.value.message != '\0') {
    text += ": ";
    text += error.value.message;
  }
  return std::unexpected(std::move(text));
}

}  // namespace torvo::Logind
