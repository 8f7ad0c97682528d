/*
 * Two parallel switches map an icon kind to its embedded path and to its on-disk name, so a new
 * kind needs a case in both.
 */
#include "client/shell/tray_images.h"

namespace corvex {

const char* tray_image_resource(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::kWorking:
      return "/org/corvex/Tray/tray-working.png";
    case TrayIconKind::kConnected:
      return "/org/corvex/Tray/tray-connected.png";
    case TrayIconKind::kDisconnected:
      // Shares the final return, so a value outside the enumeration also gets the disconnected
      // image.
      break;
  }
  return "/org/corvex/Tray/tray-disconnected.png";
}

const char* tray_image_name(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::kWorking:
      return "corvex-tray-working";
    case TrayIconKind::kConnected:
      return "corvex-tray-connected";
    case TrayIconKind::kDisconnected:
      break;
  }
  return "corvex-tray-disconnected";
}

}  // namespace corvex
