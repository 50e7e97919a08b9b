// updater.h: the update installer, callable from a program's main or from
// tests. It replaces an installed file by a downloaded update after the user
// confirms, keeping the old file under a backup name.
#ifndef BX_UPDATER_UPDATER_H
#define BX_UPDATER_UPDATER_H

// Runs the installer on argv[1] (the installed file), argv[2] (the downloaded
// update) and argv[3] (the backup name), talking to the user through message
// boxes. Returns the program's exit code: 1 when there are not exactly three
// arguments, 0 otherwise (installed, cancelled or failed).
int updater_run(int argc, char** argv);

#endif  // BX_UPDATER_UPDATER_H
