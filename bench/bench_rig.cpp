/*
 * Sets up a full agent against a local relay for benchmarks: a scratch data folder with a devices
 * file of paired phones, an in-process relay server, and a phone-side client that publishes sealed
 * commands to the same topic. Every relay the agent builds is wrapped, so the time of its last
 * successful publish and the number of publishes land in the rig's fields. checkIn runs one agent
 * check-in on the rig's io_context and returns once the context has no more work.
 */
#include "bench/bench_rig.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent/command_line.h"
#include "agent/relay.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "kit/crypto.h"
#include "kit/envelope.h"
#include "kit/pairing.h"
#include "model/model_store.h"
#include "platform/linux/power_linux_platform.h"

namespace torvo::bench {
namespace {

// One day in seconds, used to date the pairings in the past.
constexpr std::int64_t dayAgo = 86400;

// start() returns the port the relay listens on.
std::string startRelay(RelayServer& relay) {
  return "http://127.0.0.1:" + std::to_string(relay.start());
}

// The agent's relay with a note of when each publish finished: the end of the last one is
// where a check-in's work for the phones is done.
class TimedRelay : public RelayTransport {
 public:
  TimedRelay(std::unique_ptr<RelayTransport> inner, BenchRig::TimePoint& last, std::size_t& count)
      : inner_(std::move(inner)), last_(last), count_(count) {}

  // Only a publish whose result tests true moves the time and the count; a failed publish leaves
  // both alone.
  asio::awaitable<PublishResult> publish(std::string text) override {
    auto sending = inner_->publish(std::move(text));
    auto id = co_await std::move(sending);
    if (id) {
      last_ = std::chrono::steady_clock::now();
      ++count_;
    }
    co_return id;
  }
  // Polls and health checks pass through untimed.
  asio::awaitable<PollResult> poll(NtfySince since) override {
    return inner_->poll(std::move(since));
  }
  asio::awaitable<RelayHealth> health(double wait) override { return inner_->health(wait); }

 private:
  std::unique_ptr<RelayTransport> inner_;
  // References into the rig, which must outlive every relay built by makeRelay.
  BenchRig::TimePoint& last_;
  std::size_t& count_;
};

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X in place, so pattern becomes the created path.
  std::string pattern = (std::filesystem::temp_directory_path() / "torvo-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error-code overload ignores a failed removal instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

BenchRig::BenchRig(int phones)
    : relay_(RelayServer::Options{}),
      relayURL_(startRelay(relay_)),
      topic_(Pairing::randomString(24)),
      phoneClient_(relayURL_, topic_, std::make_shared<HttpSession>()),
      log_(AgentPaths::simulate(scratch_.path()).log(), false),
      power_(&log_, PowerSource{80, false, true}, std::string("Bench"), std::nullopt,
             LinuxPowerPlatform()),
      settings_(log_, true) {
  // The same simulated paths as log_ above, so agent, model store and log share one scratch tree.
  const AgentPaths paths = AgentPaths::simulate(scratch_.path());
  const std::int64_t now = systemNow();
  DevicesFile devices(relayURL_, topic_);
  for (int i = 0; i < phones; ++i) {
    // Each phone gets a random 10-character id and a 32-byte key, and the same pair goes into
    // devices.json, so the agent can open what the phone seals.
    phones_.push_back({Pairing::randomString(10), Crypto::randomBytes(32)});
    // Both times lie a day in the past, one second apart.
    devices.devices.push_back(PairedDevice{phones_.back().kid, phones_.back().key,
                                           "Phone " + std::to_string(i), now - dayAgo,
                                           now - dayAgo + 1});
  }
  // The data folder must exist before saveDevices writes into it.
  FileStore(paths.ownerUID).ensureDirectory(paths.dataDir, 0755);
  if (!ModelStore(paths, log_).saveDevices(devices)) throw std::runtime_error("cannot write devices.json");

  // Every relay the agent builds, for any relay address and topic, is wrapped in TimedRelay.
  auto makeRelay = [this](const std::string& relay, const std::string& topic) {
    auto real = std::make_unique<NtfyRelay>(relay, topic, workers_, sessions_.forRelay(relay));
    return std::unique_ptr<RelayTransport>(
        std::make_unique<TimedRelay>(std::move(real), lastPublish_, publishes_));
  };
  agent_ = std::make_unique<Agent>(io_.get_executor(), paths, power_, settings_, log_,
                                   AgentOptions{true, 30, 2, relayURL_, Calendar{"UTC"}},
                                   makeRelay, [] { return systemNow(); });
}

BenchRig::~BenchRig() {
  // The agent goes first, while the relay server its transports talk to is still running.
  agent_.reset();
  relay_.stop();
}

void BenchRig::publishFromPhone(std::size_t index, const Message& message) {
  const Phone& phone = phones_.at(index);
  // Sealed with the phone's own key and id, as a paired phone would do.
  const auto sealed = Envelope::seal(message, phone.key, phone.kid);
  if (!sealed) throw std::runtime_error("a phone message did not seal");
  HttpCancel cancel;
  // Published straight to the relay, not through the agent.
  phoneClient_.publish(*sealed, cancel);
}

Message BenchRig::statusCommand() {
  return Command{CommandKind::status, std::nullopt, Crypto::randomUUID(), systemNow(), "Bench phone"};
}

Message BenchRig::wakeCommand(std::int64_t hours) {
  return Command{CommandKind::wake, hours, Crypto::randomUUID(), systemNow(), "Bench phone"};
}

void BenchRig::checkIn(Trigger trigger) {
  // The completion handler rethrows, so a failed check-in escapes from io_.run() below.
  asio::co_spawn(io_, agent_->checkIn(trigger), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  // Once run() has returned, io_ stays stopped; restart lets this run, and the next checkIn, go
  // again.
  io_.restart();
  io_.run();
}

}  // namespace torvo::bench
