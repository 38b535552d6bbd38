// BeforeSleep: holds the sleep delay lock while the machine is up and, when the system announces
// a sleep, lets the agent end a running Wake and tell the phones before it gives the lock up,
// within the delay the system grants; after the resume it takes the lock again.
// Lives on the agent's thread: construct it, start it and pass it the announcements there.
#pragma once

#include <string>

#include <asio.hpp>

#include "agent/agent.h"
#include "base/agent_log.h"
#include "power/sleep_delay.h"

namespace torvo {

class BeforeSleep {
 public:
  // Everything given must outlive the object.
  BeforeSleep(asio::any_io_executor executor, Agent& agent, SleepDelay& delay, AgentLog& log);

  // Takes the lock, and reads how long the system waits for it.
  void start();
  // The system's announcement: about to sleep (true), or just resumed (false).
  void onPrepareForSleep(bool goingToSleep);

  // The seconds the agent may spend before a sleep that waits at most `longestDelay`: a fifth of
  // it, and at most a second, is left over for giving the lock up in time.
  static double limit(double longestDelay);

 private:
  asio::awaitable<void> prepare();
  void take();

  asio::any_io_executor executor_;
  Agent& agent_;
  SleepDelay& delay_;
  AgentLog& log_;
  // The seconds a preparation may take, read whenever the lock is taken: asking the system at
  // the announcement would spend part of the very delay it grants.
  double limit_ = 0;
  bool preparing_ = false;
  // The resume came before the preparation was over: the lock is taken again after it.
  bool resumedMeanwhile_ = false;
  std::string lastFailure_;
};

}  // namespace torvo
