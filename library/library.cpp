#include "library/library.h"

#include "core/startup.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/readers.h"

namespace pagora {

void library_init() {
    images_init();
    init_cache_dirs();
    if (UNRAR_AVAILABLE) set_rar_extractor(UNRAR_PATH);
}

}  // namespace pagora
