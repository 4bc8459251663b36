// The console window does not exist yet: say so rather than pretend to work.
#include <cstdio>

int main() {
    std::fputs("tiltcal: the console window is not built yet; run scripts/test for what exists.\n",
               stderr);
    return 2;
}
