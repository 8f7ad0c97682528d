// The company network's beacon for tests: TLS servers on loopback with
// certificates made for the test alone (two, for a rotation), behind one
// loopback port that counts every connection made to it, so that a test can
// tell whether and when the client asked. What answers there can be switched
// between the two certificates, silence (the connection is taken and never
// answered: the client's time limit ends it) and a refusal (nobody listens).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/http_tls_server.h"

namespace corvex::test {

class BeaconStandIn {
 public:
  enum class Answer { kFirstCertificate, kSecondCertificate, kSilence, kRefusal };

  BeaconStandIn();
  ~BeaconStandIn();
  BeaconStandIn(const BeaconStandIn&) = delete;
  BeaconStandIn& operator=(const BeaconStandIn&) = delete;

  // "127.0.0.1:PORT", as [trusted-network] beacon takes it.
  const std::string& address() const { return address_; }
  // The SHA-256 digests of the two certificates, as beacon-cert takes them.
  std::string first_digest() const { return first_.certificate_digest(); }
  std::string second_digest() const { return second_.certificate_digest(); }

  void answer(Answer answer);
  // Connections accepted so far (a refusal accepts none).
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void relay(UniqueFd client, std::string target_port);

  TlsServer first_;
  TlsServer second_;
  UniqueFd listener_;
  UniqueFd stop_;  // an eventfd: readable once the stand-in is going
  std::string address_;
  std::atomic<int> connections_{0};
  std::atomic<Answer> answer_{Answer::kFirstCertificate};
  std::mutex mutex_;            // guards the two below
  std::vector<UniqueFd> held_;  // silent connections, kept until the end
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace corvex::test
