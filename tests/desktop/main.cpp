// The window's tests: each widget's test class in turn, in one program on Qt's offscreen
// platform. Test function names given as arguments run in the classes that have them, and the
// other classes are left out.
#include <QApplication>
#include <QMetaMethod>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop_fixture.h"

namespace {

// Whether the class has a test function of that name ("name" or "name:data tag").
bool has_function(const QObject& tests, const char* arg) {
    QByteArray name(arg);
    if (const int colon = name.indexOf(':'); colon >= 0) name.truncate(colon);
    const QMetaObject* meta = tests.metaObject();
    for (int i = 0; i < meta->methodCount(); ++i)
        if (meta->method(i).name() == name) return true;
    return false;
}

// Qt Test's -functions for every class (Qt Test itself ends the program after the first).
void print_functions(const QObject& tests) {
    const QMetaObject* meta = tests.metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.methodType() != QMetaMethod::Slot || m.access() != QMetaMethod::Private || m.parameterCount() != 0)
            continue;
        if (m.name() == "init" || m.name() == "cleanup") continue;
        std::printf("%s::%s()\n", meta->className(), m.name().constData());
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    std::vector<std::unique_ptr<QObject>> classes;
    for (auto make : {pagora::testing::app_tests, pagora::testing::main_panel_tests, pagora::testing::log_view_tests,
                      pagora::testing::server_control_tests, pagora::testing::device_dialog_tests,
                      pagora::testing::tray_tests, pagora::testing::single_instance_tests})
        classes.push_back(make());

    if (std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "-functions") == 0; })) {
        for (const auto& tests : classes) print_functions(*tests);
        return 0;
    }

    // Arguments that name a test function of some class go to the classes that have it, and
    // select them; the other arguments (Qt Test's options) go to every class.
    auto is_name = [&](const char* arg) {
        return std::any_of(classes.begin(), classes.end(), [&](const auto& c) { return has_function(*c, arg); });
    };
    const bool selected = std::any_of(argv + 1, argv + argc, is_name);
    int failed = 0;
    for (const auto& tests : classes) {
        std::vector<char*> args = {argv[0]};
        bool named = false;
        for (int i = 1; i < argc; ++i) {
            if (!is_name(argv[i])) {
                args.push_back(argv[i]);
            } else if (has_function(*tests, argv[i])) {
                args.push_back(argv[i]);
                named = true;
            }
        }
        if (selected && !named) continue;
        failed += QTest::qExec(tests.get(), static_cast<int>(args.size()), args.data());
    }
    return std::min(failed, 127);
}
