#include "client/tunnel/captive_portal.h"

#include <utility>

#include "client/common/detached.h"
#include "client/common/log.h"
#include "client/shell/browser.h"
#include "client/shell/tray.h"
#include "client/tunnel/system_events.h"

namespace corvex {

CaptivePortal::ProbeSays CaptivePortal::judge(const Result<http::Response>& answer) {
  // No answer (a time-out, a refused connection, a name that does not
  // resolve) may be the probe's own server being down: it tells nothing.
  if (!answer) return ProbeSays::kNothing;
  // A portal answers with its redirect, its page (200), or an error page of
  // its own; only an open network passes the probe's empty 204 through.
  return answer->status == 204 ? ProbeSays::kOpen : ProbeSays::kPortal;
}

CaptivePortal::ProbeSays CaptivePortal::ask_probe(const std::string& url, const CancelToken* stop) {
  http::Request request;
  request.method = http::Method::kGet;
  request.url = url;
  request.timeout = kProbeLimit;
  request.follow_https_redirects = false;
  request.cancel = stop;
  return judge(http::send(request));
}

CaptivePortal::Sensing CaptivePortal::Sensing::from(
    const config::OrganisationConfig& organisation) {
  return Sensing{
      .assist = organisation.policy.portal_policy() == config::PortalPolicy::kAssist,
      .probe = organisation.network.portal_probe,
  };
}

CaptivePortal::Sensing CaptivePortal::Sensing::read() {
  return from(config::read_organisation_config());
}

bool CaptivePortal::seen(const Sensing& sensing, const NetworkWatch* network,
                         const CancelToken* stop) {
  if (!sensing.assist) return false;
  if (network && network->connectivity() == NetworkWatch::Connectivity::kPortal) return true;
  return sensing.probe && ask_probe(*sensing.probe, stop) == ProbeSays::kPortal;
}

std::string CaptivePortal::page(const Sensing& sensing) {
  return sensing.probe.value_or(kFallbackPage);
}

void CaptivePortal::open_page(const Sensing& sensing) {
  if (const Status opened = Browser::open(page(sensing)); !opened)
    log_error("无法打开网络登录页: " + opened.error());
}

bool CaptivePortal::await_open(const ShellHandle& shell, SystemEvents& system,
                               const CancelToken& stop, bool chosen, Told& told,
                               Notifier::NoticeId* notice) {
  const auto network = system.network();
  Sensing sensing = Sensing::read();
  if (!seen(sensing, network.get(), &stop)) {
    TrayController::note_network(shell, NetworkState::kOk);
    return !stop.cancelled();
  }
  log_info("此网络需要先登录(网络登录页),等网络放行后再连接");
  TrayController::show(shell, TrayStatus::kCaptivePortal);
  TrayController::note_network(shell, NetworkState::kPortal);
  if (!told.portal.exchange(true)) Notifier::captive_portal(notice);
  if (chosen) open_page(sensing);

  bool looked = true;  // the look above counts as the first
  const bool open = system.wait_until(
      stop,
      [&] {
        // "连接" chosen meanwhile: look again now, and open the page if the
        // portal is still there.
        const bool clicked = system.take_attempt_request();
        if (std::exchange(looked, false) && !clicked) return false;
        // A network that went away behind the portal (leaving the hotel) is
        // looked at again once one is back: without one, the portal's
        // absence tells nothing. The user's "连接" goes ahead all the same.
        if (!clicked && !system.network_usable()) return false;
        sensing = Sensing::read();
        if (!seen(sensing, network.get(), &stop)) return true;
        if (clicked) open_page(sensing);
        return false;
      },
      kRecheckInterval);
  if (!open) return false;
  log_info("网络已放行,开始连接");
  TrayController::note_network(shell, NetworkState::kOk);
  TrayController::show_look(shell, TrayStates::kWorkingLook);
  return true;
}

NetworkWatch::Subscription CaptivePortal::follow_between_flows(
    const ShellHandle& shell, const std::shared_ptr<NetworkWatch>& network) {
  // What the monitor said last, on the UI thread only: the monitor reports
  // every route it hears of, and only a network that has just become open
  // (usable again, or another connectivity) is worth a look.
  struct Last {
    bool usable;
    NetworkWatch::Connectivity connectivity;
  };
  auto last = std::make_shared<Last>(Last{network->usable(), network->connectivity()});
  auto looking = std::make_shared<std::atomic<bool>>(false);
  return network->listen(
      [shell, last, looking, watch = std::weak_ptr<NetworkWatch>(network)](bool usable) {
        const auto monitor = watch.lock();
        if (!monitor) return;
        const auto connectivity = monitor->connectivity();
        const bool gio_portal = connectivity == NetworkWatch::Connectivity::kPortal;
        TrayController::note_network_change(shell, usable, gio_portal);
        const bool opened =
            usable && !gio_portal && (!last->usable || last->connectivity != connectivity);
        *last = Last{usable, connectivity};
        if (!opened) return;
        // A flow looks for itself, before its attempt and while it waits.
        const auto state = shell.tray_state();
        if (!state || state->flags->flow_active()) return;
        if (looking->exchange(true)) return;  // one look at a time
        start_detached(
            [shell, looking] {
              const struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag.store(false); }
              } done{*looking};
              const Sensing sensing = Sensing::read();
              if (!sensing.assist || !sensing.probe) return;
              if (ask_probe(*sensing.probe) == ProbeSays::kPortal)
                TrayController::note_network(shell, NetworkState::kPortal);
            },
            "网络登录页检查失败: ");
      });
}

}  // namespace corvex
