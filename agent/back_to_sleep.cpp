#include "agent/back_to_sleep.h"

#include "agent/engine.h"

namespace torvo {
namespace {

constexpr auto power = AgentLog::Category::power;

// Why a login session suggests that someone may be using the machine, if it does. A session
// on a seat counts while its idle hint is false (a desktop that never sets the hint therefore
// always counts, which errs on the side of staying up); any session counts that began, or
// whose idle hint changed, since the resume (a login, an ssh connection, a key on the lock
// screen). Background sessions are jobs, not people.
std::optional<std::string> presence(const UserSession& session, std::int64_t resumedAt) {
  if (session.sessionClass == "background") return std::nullopt;
  const std::string name = "session " + session.id;
  if (session.started >= resumedAt) return name + " began since the resume";
  if (session.idleSince >= resumedAt) return name + " was used since the resume";
  if (session.sessionClass == "user" && !session.seat.empty() && !session.idleHint) {
    return name + " on " + session.seat + " is not idle";
  }
  return std::nullopt;
}

}  // namespace

WakeCause judgeCause(const Resume& resume, std::optional<std::int64_t> scheduledWake) {
  if (!scheduledWake) return WakeCause::other;
  const std::int64_t offset = resume.at - *scheduledWake;
  if (offset < -Agent::earlyWakeSeconds || offset > BackToSleep::lateWakeSeconds) {
    return WakeCause::other;
  }
  // Without counts that grew, the time alone decides.
  if (!resume.woke.empty() && !resume.clockWoke) return WakeCause::other;
  return WakeCause::alarm;
}

std::optional<std::string> reasonToStay(const SleepFacts& facts) {
  const std::string stays = "stays awake: ";
  if (!facts.enabled) return stays + "--no-return-to-sleep";
  if (facts.cause != WakeCause::alarm) return stays + "woken by something else";
  if (facts.wakeRuns) return stays + "a Wake runs";
  if (!facts.nextWake || *facts.nextWake < facts.now + BackToSleep::minimumSleepSeconds) {
    return stays + "no alarm armed to wake it for the next check-in";
  }
  if (!facts.sessions) return stays + "couldn't list the login sessions (" + facts.sessions.error() + ")";
  for (const UserSession& session : *facts.sessions) {
    if (const auto why = presence(session, facts.resumedAt)) {
      return stays + "someone may be using it (" + *why + ")";
    }
  }
  if (!facts.locks) return stays + "couldn't list the sleep locks (" + facts.locks.error() + ")";
  if (!facts.locks->empty()) {
    const SleepLock& lock = facts.locks->front();
    return stays + lock.who + " holds a sleep lock (" + lock.why + ")";
  }
  return std::nullopt;
}

BackToSleep::BackToSleep(Agent& agent, PowerControl& power, SleepPlatform& platform,
                         AgentLog& log, Agent::Clock clock, bool enabled)
    : agent_(agent),
      power_(power),
      platform_(platform),
      log_(log),
      clock_(std::move(clock)),
      enabled_(enabled) {}

asio::awaitable<void> BackToSleep::afterResume(Resume resume) {
  const WakeCause cause = judgeCause(resume, agent_.state().scheduledWake);
  std::string line = cause == WakeCause::alarm ? "woken by its alarm" : "woken by something else";
  if (!resume.woke.empty()) {
    line += " (";
    for (std::size_t i = 0; i < resume.woke.size(); ++i) line += (i ? ", " : "") + resume.woke[i];
    line += ")";
  }
  log_.info(power, line);
  co_await agent_.checkIn(Trigger::systemWake);
  decide(cause, resume.at);
}

void BackToSleep::decide(WakeCause cause, std::int64_t resumedAt) {
  SleepFacts facts;
  facts.enabled = enabled_;
  facts.cause = cause;
  facts.now = clock_();
  facts.resumedAt = resumedAt;
  const auto& awakeUntil = agent_.state().awakeUntil;
  facts.wakeRuns = awakeUntil && facts.now < *awakeUntil;
  facts.nextWake = power_.nextWake();
  // The system is asked only when nothing cheaper has decided already.
  if (enabled_ && cause == WakeCause::alarm && !facts.wakeRuns) {
    facts.sessions = platform_.sessions();
    if (facts.sessions) facts.locks = platform_.sleepLocks();
  }
  if (const auto reason = reasonToStay(facts)) {
    say(*reason);
    return;
  }
  log_.info(power, "back to sleep until the next check-in at " +
                       agent_.options().calendar.clock(*facts.nextWake));
  if (const auto suspended = platform_.suspend(); !suspended) {
    say("couldn't suspend again (" + suspended.error() + ")", true);
  } else {
    lastLine_.clear();
  }
}

void BackToSleep::say(const std::string& line, bool error) {
  if (line == lastLine_) {
    log_.debug(power, line);
    return;
  }
  lastLine_ = line;
  if (error) {
    log_.error(power, line);
  } else {
    log_.info(power, line);
  }
}

}  // namespace torvo
