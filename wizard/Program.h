#pragma once

// The program's main block: everything main does, from the command line to
// the exit code. main only calls it, so its tests run the program's own end.
int NVUpdaterMain(int argc, char** argv);
