// The tray's three images, built into the program as GResources: where each
// is found, and the name under which a tray host finds it on disk. The tray
// icon and the status window's shield show the same images.
#pragma once

#include "client/shell/tray_state.h"

namespace corvex {

// The embedded PNG of a tray image, as a GResource path.
const char* tray_image_resource(TrayIconKind kind);
// The name under which the tray host finds that image in the icon directory.
const char* tray_image_name(TrayIconKind kind);

}  // namespace corvex
