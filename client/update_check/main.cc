// corvex-update-check: one automatic update check for the tray, whose
// result it prints as one line (client/update/check_program.h). Reads OLV_DL
// like the tray; takes no options.
#include <unistd.h>

#include <exception>

#include "base/io.h"
#include "client/update/check_program.h"
#include "client/update/updater.h"

namespace {

corvex::UpdateCheckResult check() {
  try {
    return corvex::Updater().check_latest();
  } catch (const std::exception& e) {
    return corvex::CheckFailed{e.what()};
  }
}

}  // namespace

int main() {
  return corvex::write_all(STDOUT_FILENO, corvex::encode_check_result(check())) == 0 ? 0 : 1;
}
