// What every tool that writes does first: finish or take back what a stopped run left in
// the current directory. The exit code is 0 or the error code of the step that failed.
#include "linefile.h"

int main() {
    return FinishInterruptedWork();
}
