#include "desktop/ui_thread.h"

#include "core/background.h"
#include "core/log_queue.h"

namespace pagora::desktop {

void log_callback_failure(const std::exception* e) {
    _log_queue.put("[ERROR] " + (e ? describe(*e) : std::string("不明なエラー")));
}

void UiChannel::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    QMetaObject::invokeMethod(target_, guarded([fn = std::move(fn)] { fn(); }), Qt::QueuedConnection);
}

void UiChannel::detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

}  // namespace pagora::desktop
