// The launch benchmark's trivial program: says the two lines the application says at launch, then
// waits to be ended, with nothing but the C library loaded.
#include <unistd.h>

int main(void) {
    static const char lines[] = "Velnor main: starting\nVelnor main: launched\n";
    if (write(STDERR_FILENO, lines, sizeof lines - 1) < 0)
        return 1;
    pause();
    return 0;
}
