// Leaks one block: built with AddressSanitizer at configure time, this program reports
// the leak where the leak check works. Elsewhere LeakSanitizer fails with an error of its
// own (it stops the program's threads through ptrace, which some containers forbid).
#include <cstdlib>

void* volatile kept;

int main() {
    kept = std::malloc(64);
    kept = nullptr;
    return 0;
}
