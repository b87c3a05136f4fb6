// NVUpdater: the program. Its main block is NVUpdaterMain (Program.cpp).

#include "Program.h"

int main(int argc, char** argv) {
    return NVUpdaterMain(argc, argv);
}
