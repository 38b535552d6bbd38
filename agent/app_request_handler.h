// AppRequestHandler: turns each request of the desktop app into its answer: the status, pairing
// codes and devices, a Wake or an End from the computer, the check-in interval, a check-in now,
// setup apply and undo, and the login items. It acts on the agent that owns it (its files, its
// power hold and schedule, its check-ins) and keeps the caches of the slow reads of the system:
// the setup status, and the login items, which are read on a thread of their own.
// Owned by the Agent, which forwards Agent::handle here; runs on the agent's thread. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "app_socket/ipc.h"
#include "model/setup_records.h"
#include "setup/system_settings.h"

namespace torvo {

class Agent;

class AppRequestHandler {
 public:
  // `agent` owns the handler; `sys` must outlive it.
  AppRequestHandler(Agent& agent, SystemSettings& sys) : agent_(agent), sys_(sys) {}
  AppRequestHandler(const AppRequestHandler&) = delete;
  AppRequestHandler& operator=(const AppRequestHandler&) = delete;

  // Never throws: failures are `refused` answers. Any request but those that only look
  // resumes an agent halted by an undo.
  asio::awaitable<AppResponse> handle(AppRequest request);
  // The status the app shows at `now`.
  AgentStatus status(std::int64_t now);

 private:
  // Every request but the login-items read, which is the one that waits.
  AppResponse respond(const AppRequest& request, std::int64_t now);
  AppResponse checkInNow();
  AppResponse setCheckIn(std::int64_t minutes, std::int64_t now);
  AppResponse addDevice(std::int64_t now);
  AppResponse cancelPairing(const std::string& kid);
  AppResponse removeDevice(const std::string& kid);
  AppResponse resetPairing();
  AppResponse wakeNow(std::int64_t hours, std::int64_t now);
  AppResponse endWake(std::int64_t now);
  asio::awaitable<AppResponse> loginItems(std::int64_t now);
  AppResponse applySetup(const SetupChoices& choices, std::int64_t now);
  AppResponse noteUserChange(const UserChange& change, std::int64_t now);
  AppResponse undoSetup();
  // The setup status, read again once the cached one is 121 seconds old.
  SetupStatus setupStatus(std::int64_t now);

  Agent& agent_;
  SystemSettings& sys_;
  std::optional<std::pair<std::int64_t, SetupStatus>> setupCache_;
  std::optional<std::pair<std::int64_t, std::optional<std::vector<LoginItem>>>> loginItemsCache_;
  // Runs the blocking login-items read off the agent's thread.
  asio::thread_pool blocking_{1};
};

}  // namespace torvo
