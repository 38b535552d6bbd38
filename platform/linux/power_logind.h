// Logind: the calls to systemd-logind on the system bus that the Linux power platform needs.
// Each call opens its own bus connection (honouring $DBUS_SYSTEM_BUS_ADDRESS) and closes it,
// with a 5-second limit per method call; a missing bus or logind is an error value, never an
// exception. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace torvo::Logind {

// Takes an inhibitor lock (Inhibit(what, who, why, mode)). The returned file descriptor is
// the caller's and holds the lock until it is closed. Error: a negative errno value.
std::expected<int, int> inhibit(const std::string& what, const std::string& who,
                                const std::string& why, const std::string& mode);

// logind's InhibitDelayMaxUSec: the longest it waits for delay locks before a sleep goes on,
// in microseconds. Error: a negative errno value.
std::expected<std::uint64_t, int> inhibitDelayMaxMicros();

// Marks the active session of seat0, the console, as not idle (SetIdleHint(false)).
// Returns 0, or a negative errno value (-ENOENT when no session is active there).
int markConsoleActive();

// One login session as logind describes it (ListSessions, then the session object's properties).
struct Session {
  std::string id;
  std::string seat;          // "" for a session on no seat (ssh, cron)
  std::string sessionClass;  // property "Class": "user", "greeter", "lock-screen", "background", …
  bool idleHint = false;     // property "IdleHint"
  // Property "IdleSinceHint": realtime µs of the last idle-hint change, 0 unknown.
  std::uint64_t idleSinceMicros = 0;
  // Property "Timestamp": realtime µs the session began, 0 unknown.
  std::uint64_t startedMicros = 0;

  bool operator==(const Session&) const = default;
};

// The current sessions, in logind's order. The properties of each are read in one GetAll; one
// missing from the answer or of an unexpected type leaves its field at the default, and a session
// that ended between the list and that read is left out. Error: a negative errno value (also when
// a session's properties cannot be read for another reason, so that no caller takes an unreadable
// session for an idle one).
std::expected<std::vector<Session>, int> sessions();

// One inhibitor lock (ListInhibitors: a(ssssuu) what, who, why, mode, uid, pid).
struct Inhibitor {
  std::string what, who, why, mode;
  std::uint32_t uid = 0, pid = 0;

  bool operator==(const Inhibitor&) const = default;
};

// The inhibitor locks logind holds, of every program. Error: a negative errno value.
std::expected<std::vector<Inhibitor>, int> inhibitors();

// Asks logind to suspend now: SuspendWithFlags(1), 1 being "root-check-inhibitors", so that block
// locks of other programs refuse a root caller too. logind answers once the suspend is queued.
// Error: a D-Bus error as "<name>: <message>" (logind's refusal, such as
// "org.freedesktop.DBus.Error.AccessDenied: Access denied to root due to active block inhibitor",
// or the bus's own when logind is missing or the 5 seconds run out), or the errno's text when
// no bus could be reached.
std::expected<void, std::string> suspend();

}  // namespace torvo::Logind
