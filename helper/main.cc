// corvex-helper: the root service that runs openfortivpn for the tray client.
#include <signal.h>

#include "helper/helper_server.h"

int main() {
  // A client that goes away must make our write fail, not end the helper.
  ::signal(SIGPIPE, SIG_IGN);
  return corvex::helper::HelperServer::run();
}
