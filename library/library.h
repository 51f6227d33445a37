// The book library's start-up step.
#pragma once

namespace pagora {

// Fixes the library's program-wide settings: starts the image library and MuPDF, fixes
// the cache folders from the user's home folder, and gives the RAR reader its extractor
// when start-up found one (UNRAR_AVAILABLE, UNRAR_PATH). Call once, after startup_core().
void library_init();

}  // namespace pagora
