// Captive portals (a hotel's or an airport's sign-in page): whether the
// network answers every request itself, and the connect flow's wait behind
// one.
//
// Two sources, asked only when a connect attempt is about to start, after a
// change of the network and every kRecheckInterval while a portal is seen
// (so nothing runs while the network is open):
//   - GIO's connectivity (with NetworkManager, its own connectivity check),
//     which the network watch follows;
//   - the organisation's probe ([network] portal-probe), a plain-http URL
//     that answers 204 on an open network. It is asked without following
//     redirects, for at most kProbeLimit; any other answer means a portal,
//     and no answer in time says nothing either way (its server may be
//     down), so the flow goes on as without a probe.
// Either saying portal is a portal. With [policy] captive-portal = off
// nothing is asked.
//
// Nothing here touches the toolkit: the page is handed to the user's
// browser through GIO (Browser), the tray is changed through its posting
// operations.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/http.h"
#include "client/shell/notifier.h"
#include "client/shell/shell.h"
#include "client/tunnel/network_watch.h"
#include "config/organisation_config.h"

namespace corvex {

class SystemEvents;

class CaptivePortal {
 public:
  static constexpr std::chrono::seconds kProbeLimit{2};
  static constexpr std::chrono::seconds kRecheckInterval{5};
  // The page opened where no probe is set: a plain-http address, whose
  // answer the portal replaces with its redirect to the sign-in page.
  static constexpr char kFallbackPage[] = "http://neverssl.com/";

  enum class ProbeSays { kOpen, kPortal, kNothing };
  // What the probe's answer (or the failure to get one) says.
  static ProbeSays judge(const Result<http::Response>& answer);
  // Asks the probe at `url` (GET, no redirects followed, kProbeLimit).
  static ProbeSays ask_probe(const std::string& url, const CancelToken* stop = nullptr);

  // What the organisation's files say of portals: whether to look for one,
  // and the probe, if any.
  struct Sensing {
    bool assist = true;
    std::optional<std::string> probe;
    static Sensing from(const config::OrganisationConfig& organisation);
    static Sensing read();  // from /etc/corvex, at each use
  };

  // Whether a portal is seen now: GIO's verdict (`network` may be null),
  // then the probe when GIO saw none. Always false without `assist`.
  static bool seen(const Sensing& sensing, const NetworkWatch* network,
                   const CancelToken* stop = nullptr);

  // The page to open: the probe's URL, or kFallbackPage.
  static std::string page(const Sensing& sensing);
  // Hands the page to the default browser; a failure is logged.
  static void open_page(const Sensing& sensing);

  // What a connect flow remembers across its attempts: whether the user was
  // told of the portal (one notice per portal, until the network is open
  // again), so that the tunnel's coming up can replace that notice.
  struct Told {
    std::atomic<bool> portal{false};
  };

  // The connect flow, before an attempt: while a portal is seen it shows
  // "● 此网络需要先登录" (连接 on), tells the user once, and waits, looking
  // again after every change of the network, every kRecheckInterval, and at
  // every "连接", which opens the page while the portal is still there.
  // `chosen`: the attempt is the user's own "连接"; the page opens at once.
  // Returns at once when no portal is seen; false when a stop was asked for.
  static bool await_open(const ShellHandle& shell, SystemEvents& system, const CancelToken& stop,
                         bool chosen, Told& told, Notifier::NoticeId* notice);

  // Between connect flows: every change the network watch reports goes to
  // `--status --json` (TrayController::note_network_change), and while no
  // flow runs, a network that has just become open by GIO's word (usable
  // again, or another connectivity) has the probe, when one is set, asked
  // once on a thread of its own (one at a time), so that a portal shows
  // there too. Nothing runs without such a change. Create on the UI
  // thread; the subscription ends it.
  static NetworkWatch::Subscription follow_between_flows(
      const ShellHandle& shell, const std::shared_ptr<NetworkWatch>& network);
};

}  // namespace corvex
