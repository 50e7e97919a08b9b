// main.cpp: the update installer's entry point. On Windows it is a GUI
// program without a window of its own, whose arguments the runtime splits
// from the command line.
#include "updater.h"

#ifdef _WIN32

#include <windows.h>

#include <stdlib.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return updater_run(__argc, __argv);
}

#else

int main(int argc, char** argv)
{
    return updater_run(argc, argv);
}

#endif
