#include "client/shell/tray_images.h"

namespace corvex {

const char* tray_image_resource(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::Working:
      return "/org/corvex/Tray/tray-working.png";
    case TrayIconKind::Connected:
      return "/org/corvex/Tray/tray-connected.png";
    case TrayIconKind::Disconnected:
      break;
  }
  return "/org/corvex/Tray/tray-disconnected.png";
}

const char* tray_image_name(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::Working:
      return "corvex-tray-working";
    case TrayIconKind::Connected:
      return "corvex-tray-connected";
    case TrayIconKind::Disconnected:
      break;
  }
  return "corvex-tray-disconnected";
}

}  // namespace corvex
